// Live conversions with the real ffmpeg, checked with ffprobe on the received bytes; and the
// lifetime of every ffmpeg child (/proc) across hang-ups, pauses and HEAD.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/server.h"
#include "testutil.h"

namespace {

using namespace srvtest;

// Server shared by every Convert test in the process. SetUpTestSuite creates it only when it is
// still empty and nothing resets it, so registrations from earlier tests stay in it.
std::shared_ptr<server::Server> g_srv;

// Runs live conversions against one shared server. Suite setup lets the encoder trials finish
// first. Each test's teardown then needs both the ffmpeg child count and the live-conversion count
// to reach zero, so a leaked process fails the test that caused it.
class Convert : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The request helpers report libcurl result codes, so libcurl's global state is set up before
    // any of them runs.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (!g_srv) {
      auto s = server::start();
      ASSERT_TRUE(s) << s.error();
      g_srv = *s;
    }
    // The encoder checks run ffmpeg trials once per process: get them done before any test
    // counts ffmpeg children or waits for a first answer.
    (void)server::current_caps();
    // The trial runs started by current_caps are themselves ffmpeg children. Waiting for the count
    // to drop to zero here keeps the first test from counting them as its own.
    ASSERT_EQ(wait_no_ffmpeg(20000), 0u);
  }
  void TearDown() override {
    // wait_no_ffmpeg returns how many ffmpeg children remain after its wait, so any nonzero result
    // fails the test.
    EXPECT_EQ(wait_no_ffmpeg(), 0u) << "an ffmpeg child outlived its response";
    // Polled with eventually instead of read once, so bookkeeping that settles just after the
    // child exits still passes.
    EXPECT_TRUE(eventually([] { return server::live_conversions() == 0; }));
  }
  // Registers a file with the shared server and returns its URL. A failed registration is recorded
  // as a test failure and yields an empty string, so the request that follows fails instead of the
  // test aborting.
  static std::string reg(const std::string& path, const std::string& mode, double start = 0,
                         std::optional<std::uint32_t> audio = std::nullopt, std::uint32_t max_h = 0,
                         std::uint32_t fps = 0, bool boost = false) {
    auto u = server::register_file(*g_srv, path, mode, start, audio, max_h, fps, boost);
    EXPECT_TRUE(u) << u.error();
    return u.value_or("");
  }
};

// Decodes a chunked body; false when it is malformed or unfinished.
bool dechunk(std::string_view in, std::string& out) {
  // Each pass reads one chunk: a hexadecimal size line, that many data bytes, then CRLF. For
  // example, "5\r\nhello\r\n0\r\n\r\n" appends "hello" and returns true at the zero-size chunk.
  for (;;) {
    auto eol = in.find("\r\n");
    if (eol == std::string_view::npos) return false;
    std::size_t n = std::stoul(std::string(in.substr(0, eol)), nullptr, 16);
    in.remove_prefix(eol + 2);
    // A zero-size chunk ends the body. The result is true only when the closing blank line follows
    // at once, so trailers or a cut-off tail count as unfinished.
    if (n == 0) return in.starts_with("\r\n");
    // The chunk needs n data bytes plus its trailing CRLF; anything shorter means the stream was
    // cut.
    if (in.size() < n + 2) return false;
    out.append(in.substr(0, n));
    in.remove_prefix(n + 2);
  }
}

// Safe modes always expect VP8. Every other mode follows the probed h264 encoder: "libvpx" means
// VP8 output, and any other encoder means h264.
std::string expected_video_codec(const std::string& mode) {
  if (mode == "safe" || mode == "safehdr") return "vp8";
  std::string enc = server::current_caps().h264_encoder;
  if (enc == "libvpx") return "vp8";
  return "h264";
}

TEST_F(Convert, EveryModeProducesPlayableOutput) {
  std::string v = video_fixture(3);
  std::string hdr = hdr_fixture();
  std::string audio = two_audio_fixture();
  ASSERT_FALSE(v.empty());
  ASSERT_FALSE(hdr.empty());
  ASSERT_FALSE(audio.empty());
  // With libvpx as the h264 encoder, the converting rows expect WebM with Opus audio instead of
  // MP4 with AAC. Remux, safe and audio rows keep fixed expectations.
  bool vp8 = server::current_caps().h264_encoder == "libvpx";
  // One row per registration. An empty vcodec means audio-only output, and a zero height or
  // channel count skips that check. The audio rows choose the track: unset gives the first track
  // (1 channel), 1u the second (2 channels).
  struct Case {
    std::string name, path, mode;
    std::optional<std::uint32_t> audio;
    std::uint32_t max_h, fps;
    std::string vcodec;  // "" : no video expected
    std::string acodec;
    int height;    // 0: not checked
    int channels;  // 0: not checked
    std::string type;
  } cases[] = {
      {"remux", v, "remux", {}, 0, 0, "h264", "aac", 240, 0, "video/mp4"},
      {"transcode",
       v,
       "transcode",
       {},
       0,
       30,
       expected_video_codec("transcode"),
       vp8 ? "opus" : "aac",
       240,
       0,
       vp8 ? "video/webm" : "video/mp4"},
      {"transcode-boost",
       v,
       "transcode",
       {},
       0,
       0,
       expected_video_codec("transcode"),
       vp8 ? "opus" : "aac",
       240,
       0,
       vp8 ? "video/webm" : "video/mp4"},
      {"tonemap",
       hdr,
       "tonemap",
       {},
       480,
       0,
       expected_video_codec("tonemap"),
       vp8 ? "opus" : "aac",
       360,
       0,
       vp8 ? "video/webm" : "video/mp4"},
      {"safe", v, "safe", {}, 0, 0, "vp8", "opus", 240, 0, "video/webm"},
      {"safehdr", hdr, "safehdr", {}, 2160, 0, "vp8", "opus", 360, 0, "video/webm"},
      {"audio-first", audio, "remux", {}, 0, 0, "", "aac", 0, 1, "video/mp4"},
      {"audio-second", audio, "remux", 1u, 0, 0, "", "aac", 0, 2, "video/mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the row whose name ends in "boost" sets the boost flag. Only the plain transcode row
    // asks for 30 fps, and only the HDR rows set a height cap.
    std::string url = reg(c.path, c.mode, 0, c.audio, c.max_h, c.fps, c.name.ends_with("boost"));
    // The Range starting at byte 100 is sent on purpose. Converted output must ignore it and start
    // at 0. The Origin header checks that an allowed origin is echoed back.
    auto r = get(url, {"Origin: ovs://localhost", "Range: bytes=100-"});
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);  // a Range is ignored: converted output always starts at 0
    EXPECT_EQ(r.h("content-type"), c.type);
    EXPECT_EQ(r.h("cache-control"), "no-store");
    EXPECT_EQ(r.h("access-control-allow-origin"), "ovs://localhost");
    EXPECT_EQ(r.h("transfer-encoding"), "chunked");
    // A conversion's length is unknown while it is produced, so no byte ranges or Content-Length
    // are offered and the body is chunked.
    EXPECT_FALSE(r.has("accept-ranges"));
    EXPECT_FALSE(r.has("content-length"));
    // The probe file's suffix follows the content type the server announced.
    auto probe = probe_bytes(r.body, c.name + (c.type == "video/webm" ? ".webm" : ".mp4"));
    auto vs = stream_of(probe, "video");
    auto as = stream_of(probe, "audio");
    if (c.vcodec.empty()) {
      EXPECT_FALSE(vs);
    } else {
      ASSERT_TRUE(vs) << probe.dump();
      EXPECT_EQ((*vs)["codec_name"], c.vcodec);
      // Remux copies the source video stream, so only re-encoding modes must produce yuv420p.
      if (c.mode != "remux") {
        EXPECT_EQ((*vs)["pix_fmt"], "yuv420p");
      }
      // The tonemap row (cap 480) and the safehdr row (cap 2160) both expect height 360 from the
      // HDR fixture.
      if (c.height) {
        EXPECT_EQ((*vs)["height"], c.height);
      }
    }
    ASSERT_TRUE(as) << probe.dump();
    EXPECT_EQ((*as)["codec_name"], c.acodec);
    if (c.channels) {
      EXPECT_EQ((*as)["channels"], c.channels);
    }
    // Each case's ffmpeg must be gone before the next case starts, so a leftover child is pinned
    // to the case that left it.
    EXPECT_EQ(wait_no_ffmpeg(), 0u);
  }
}

TEST_F(Convert, StartSeeksIntoTheFile) {
  std::string v = video_fixture(3);
  // A start of 2.0 s into the 3-second fixture should leave about one second of media.
  auto r = get(reg(v, "remux", 2.0));
  ASSERT_EQ(r.status, 200);
  auto probe = probe_bytes(r.body, "seek.mp4");
  ASSERT_TRUE(probe.contains("format"));
  // The duration comes back as a string. A missing value falls back to "0", which fails the lower
  // bound.
  double d = std::stod(probe["format"].value("duration", "0"));
  EXPECT_GT(d, 0.5);
  EXPECT_LT(d, 1.6);  // about one second of the three is left
}

// A watcher thread samples the ffmpeg child count in a tight loop for the whole HEAD request and
// keeps the largest value seen. A single nonzero sample fails the test.
TEST_F(Convert, HeadStartsNoFfmpeg) {
  std::string url = reg(video_fixture(3), "transcode");
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> seen{0};
  std::thread watch([&] {
    while (!stop) seen = std::max(seen.load(), ffmpeg_children().size());
  });
  auto r = fetch(Req{url, {}, "HEAD"});
  // stop is set only after fetch returns, so sampling covers the full request.
  stop = true;
  watch.join();
  EXPECT_EQ(r.status, 200);
  // HEAD still reports a content type, worked out without running ffmpeg.
  EXPECT_FALSE(r.h("content-type").empty());
  EXPECT_EQ(seen.load(), 0u);
}

// HTTP/1.0 has no chunked framing, so the converted body can only end by the server closing the
// connection. The head must carry neither chunked encoding nor a Content-Length.
TEST_F(Convert, Http10ClientGetsTheStreamUntilTheConnectionEnds) {
  std::string url = reg(video_fixture(3), "remux");
  int fd = connect_to(g_srv->port);
  send_text(fd, "GET " + url.substr(url.find("/m/")) + " HTTP/1.0\r\nHost: 127.0.0.1:1\r\n\r\n");
  std::string all = read_all(fd, 20000);
  ::close(fd);
  auto p = all.find("\r\n\r\n");
  ASSERT_NE(p, std::string::npos);
  std::string head = all.substr(0, p);
  EXPECT_TRUE(head.starts_with("HTTP/1.0 200")) << head;
  EXPECT_EQ(head.find("chunked"), std::string::npos);
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  // The media starts four bytes after the blank line's CR, just past the CRLFCRLF.
  auto probe = probe_bytes(all.substr(p + 4), "http10.mp4");
  auto vs = stream_of(probe, "video");
  ASSERT_TRUE(vs) << probe.dump();
  EXPECT_EQ((*vs)["codec_name"], "h264");
}

// A server pointed at a nonexistent ffmpeg still registers the file. The request then gets 500
// with an empty body. With no Origin sent, the default allow-origin value is returned.
TEST_F(Convert, MissingFfmpegAnswers500) {
  server::Options o;
  o.ffmpeg = "/nonexistent/ffmpeg";
  auto s = server::start(o);
  ASSERT_TRUE(s);
  auto url = server::register_file(**s, video_fixture(3), "remux", 0, {}, 0, 0, false);
  auto r = get(*url);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.h("access-control-allow-origin"), "http://ovs.localhost");
  EXPECT_EQ(r.body, "");
}

// A web source that answers its head and then sends nothing: ffmpeg waits silently.
struct SilentSource {
  // Listening socket on loopback. Binding to port 0 lets the kernel choose the port, which
  // getsockname reads back into port.
  int fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread t;
  // Accepted connections stay open until destruction, so the client sees a source that is
  // connected but silent.
  std::vector<int> conns;
  SilentSource() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    t = std::thread([this] {
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The 50 ms poll timeout bounds how long the destructor waits for the thread. stop is
        // checked only when no connection is pending.
        if (::poll(&p, 1, 50) <= 0) {
          if (stop) return;
          continue;
        }
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        // A large Content-Length is announced and no body byte ever follows, so the reader waits
        // for data.
        send_text(c, "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: 100000000\r\n\r\n");
        // Only the accept thread pushes to conns; the destructor reads it after join.
        conns.push_back(c);
      }
    });
  }
  // stop is seen on the thread's next idle poll. Joining before closing keeps the thread from
  // using fd after it is closed.
  ~SilentSource() {
    stop = true;
    t.join();
    for (int c : conns) ::close(c);
    ::close(fd);
  }
};

// Two clients of one stream URL each run their own ffmpeg against a silent source. Closing one
// client must end exactly one child, without waiting for ffmpeg's own source timeout.
TEST_F(Convert, HangUpWhileFfmpegIsSilentEndsItAndTwoRequestsRunTwo) {
  SilentSource src;
  std::string url = server::register_stream(
      *g_srv, {{"http://127.0.0.1:" + std::to_string(src.port) + "/live.ts", {{"X-Test", "1"}}, false}}, "remux", 0,
      {});
  std::string target = url.substr(url.find("/m/"));
  int a = connect_to(g_srv->port), b = connect_to(g_srv->port);
  for (int fd : {a, b}) send_text(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
  // The source never sends media, so each connection receives only the response head. It is read
  // in 20 ms polls until the blank line shows up.
  for (int fd : {a, b}) {
    std::string head;
    ASSERT_TRUE(eventually(
        [&] {
          char buf[1024];
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 20) > 0) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) head.append(buf, static_cast<std::size_t>(n));
          }
          return head.find("\r\n\r\n") != std::string::npos;
        },
        20000));
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
  }
  // Two children mean each request started its own conversion instead of sharing one.
  ASSERT_TRUE(eventually([] { return ffmpeg_children().size() == 2; }, 20000));
  ::close(a);
  // ffmpeg would wait 20 s for its source by itself; the hang-up ends it at once
  EXPECT_TRUE(eventually([] { return ffmpeg_children().size() == 1; }, 3000));
  ::close(b);
  EXPECT_TRUE(eventually([] { return ffmpeg_children().empty(); }, 3000));
}

TEST_F(Convert, DisconnectMidConversionKillsFfmpeg) {
  std::string v = video_fixture(20);
  // As in the direct-file test, the fourth Req field makes fetch stop reading early and drop the
  // connection. The 20-second source keeps ffmpeg busy when that happens.
  auto r = fetch(Req{reg(v, "transcode"), {}, "GET", 2000});
  EXPECT_EQ(r.status, 200);
  EXPECT_GE(r.body.size(), 2000u);
  // TearDown checks that no ffmpeg is left
}

// A player that stops reading for a long time (paused) and then goes on gets the rest.
TEST_F(Convert, PausedClientResumesDirectAndConverted) {
  int pause_s = 60;
  // OVS_SERVER_PAUSE_S overrides the 60-second pause; atoi turns a non-numeric value into 0.
  if (const char* e = std::getenv("OVS_SERVER_PAUSE_S")) pause_s = std::atoi(e);
  std::string big = fixture_dir() + "/pause.mp4";
  {
    // 48 << 20 is 50331648 bytes, the exact body size checked at the end.
    std::string data(48 << 20, 'p');
    std::ofstream(big, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  // A near-lossless CRF of 8 at 1280x720 for 20 seconds gives the remux run a large output to
  // block on.
  std::string v = make_fixture("v20-big.mp4",
                               "-f lavfi -i testsrc2=size=1280x720:rate=25:duration=20 -f lavfi -i "
                               "sine=duration=20 -c:v libx264 -preset ultrafast -crf 8 -pix_fmt yuv420p -c:a aac "
                               "-shortest");
  ASSERT_FALSE(v.empty());
  struct Run {
    std::string url;
    std::string got;
  } runs[] = {{reg(big, "direct"), ""}, {reg(v, "remux"), ""}};
  std::vector<std::thread> ts;
  for (auto& run : runs)
    ts.emplace_back([&run, pause_s] {
      int fd = connect_to(g_srv->port);
      send_text(fd, "GET " + run.url.substr(run.url.find("/m/")) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:1\r\nConnection: close\r\n\r\n");
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) run.got.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::seconds(pause_s));
      run.got += read_all(fd, 30000);
      ::close(fd);
    });
  // while paused, the conversion is alive (blocked on its output), not killed
  std::this_thread::sleep_for(std::chrono::seconds(std::min(pause_s, 5)));
  // Exactly one child: direct delivery runs no ffmpeg, and the paused remux must still be alive.
  EXPECT_EQ(ffmpeg_children().size(), 1u);
  for (auto& t : ts) t.join();
  ::unlink(big.c_str());

  // Returns the head and stores the body in the out-parameter. With no blank line it returns an
  // empty head and leaves body untouched.
  auto split = [](const std::string& all, std::string& body) {
    auto p = all.find("\r\n\r\n");
    if (p == std::string::npos) return std::string();
    body = all.substr(p + 4);
    return all.substr(0, p);
  };
  std::string body;
  std::string head = split(runs[0].got, body);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_EQ(body.size(), static_cast<std::size_t>(48 << 20));
  head = split(runs[1].got, body);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  std::string media;
  // The converted body must end with a proper zero-size chunk after the pause.
  ASSERT_TRUE(dechunk(body, media)) << "the chunked stream did not end properly";
  auto probe = probe_bytes(media, "paused.mp4");
  ASSERT_TRUE(probe.contains("format")) << probe.dump();
  // More than 19 of the 20 seconds must arrive, so the pause lost no media.
  EXPECT_GT(std::stod(probe["format"].value("duration", "0")), 19.0);
}

}  // namespace
