// The cast session against scripted TVs on the test bed: the TVs live in a sibling network
// namespace and really fetch what our media server serves (kept to a file and read back with
// ffprobe); the commands start, watch, steer and stop the cast, and the races between starts,
// stops and seeks leave one consistent session behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "cast/cast.h"
#include "fake_renderer.h"
#include "lan_bed.h"
#include "platform/thread.h"
#include "test_util.h"

using namespace std::chrono_literals;
using casttest::Call;
using casttest::FakeRenderer;
using casttest::Reply;

namespace {

template <class E>
std::string error_of(const E& r) {
  return r ? std::string() : r.error();
}

std::string make_clip(const testutil::TempDir& dir, const std::string& name, const std::string& args) {
  std::string out = dir / name;
  std::string cmd = "ffmpeg -hide_banner -loglevel error -y " + args + " '" + out + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return out;
}

const std::string kVideo = "-f lavfi -i testsrc2=size=320x240:rate=25:duration=20 -f lavfi -i sine=duration=20 ";

// "codec_name,codec_type" of each stream of a file, in order.
std::string streams_of(const std::string& path) {
  std::string cmd = "ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 '" + path + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    // MPEG-TS lists its streams once more under its program: keep each line once.
    while (std::fgets(buf, sizeof buf, p))
      if (std::string line = buf; line != "\n" && out.find(line) == std::string::npos) out += line;
    ::pclose(p);
  }
  return out;
}

cast::Renderer renderer_of(FakeRenderer& tv, const std::string& ip, const std::string& id, const std::string& name) {
  cast::Renderer r;
  r.id = id;
  r.name = name;
  r.control_url = tv.url();
  r.rendering_url = tv.rendering_url();
  r.model = "Bed Fake TV";
  r.ip = *net::parse_ip(ip);
  return r;
}

template <class F>
bool eventually(F f, int tenths = 300) {
  for (int i = 0; i < tenths; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

// The status line of a GET made from inside a namespace (the TV's side of the LAN).
std::string status_line_from(const std::string& ns, const std::string& url) {
  auto host_at = url.find("://") + 3;
  auto path_at = url.find('/', host_at);
  std::string hostport = url.substr(host_at, path_at - host_at);
  auto colon = hostport.find(':');
  int s = -1;
  casttest::in_netns(ns, [&] { s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(hostport.substr(colon + 1))));
  ::inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &sa.sin_addr);
  std::string line;
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    line = std::string("connect ") + std::strerror(errno);
  else {
    std::string req = "HEAD " + url.substr(path_at) + " HTTP/1.1\r\nHost: " + hostport + "\r\n\r\n";
    (void)::send(s, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[512];
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n > 0) line.assign(buf, static_cast<std::size_t>(n));
    else line = "recv " + std::to_string(n) + " " + std::strerror(errno);
    line = line.substr(0, line.find("\r\n"));
  }
  ::close(s);
  return line;
}

// One TV namespace with a scripted renderer on 10.231.<n>.2 and clips to cast.
struct Bed {
  lanbed::Tv tv;
  testutil::TempDir dir;
  Bed(int n) : tv(n) {}
};

cast::CastSrc file_src(const std::string& path, std::string title = "Clip") {
  cast::CastSrc s;
  s.path = path;
  s.title = std::move(title);
  return s;
}

}  // namespace

// A direct cast end to end through the commands: the answer, the TV's fetch (206 with a range,
// the file's own codecs), the status, every control action and the stop.
TEST(CastSession, DirectCastThroughTheCommands) {
  LANBED_REQUIRE();
  Bed bed(1);
  ASSERT_TRUE(bed.tv.ok());
  std::string clip = make_clip(
      bed.dir, "clip.mp4", kVideo + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -movflags +faststart");
  FakeRenderer::Options opt;
  opt.ip = bed.tv.ip();
  opt.netns = bed.tv.ns();
  opt.fetch_media = true;
  opt.media_file = bed.dir / "fetched.mp4";
  FakeRenderer tv([](const Call& c, int) { return casttest::well_behaved(c); }, opt);

  shell::App app;
  app.manage(std::make_shared<cast::Cast>());
  auto& c = app.state<cast::Cast>();
  c.devices["tv1"] = renderer_of(tv, bed.tv.ip(), "tv1", "Bed TV");
  auto call = [&](auto fn, shell::json args) {
    shell::Invoke inv;
    inv.body = std::move(args);
    inv.app = app;
    return lib::run_with_args(fn, inv);
  };

  // Bad sources answer before anything is touched.
  const std::pair<shell::json, std::string> refused[] = {
      {{{"path", bed.dir / "missing.mp4"}, {"title", "x"}}, "file not found"},
      {{{"path", bed.dir.path}, {"title", "x"}}, "file not found"},
      {{{"path", bed.dir / "notes.txt"}, {"title", "x"}}, "not a media file"},
      {{{"url", "not a url"}, {"title", "x"}}, "invalid url"},
      {{{"url", "ftp://10.0.0.1/a.mp4"}, {"title", "x"}}, "blocked url"},
  };
  testutil::write_file(bed.dir / "notes.txt", "text");
  for (const auto& [src, want] : refused) {
    auto r = call(cast::cmd_cast_start, {{"id", "tv1"}, {"source", src}, {"start", 0}});
    EXPECT_EQ(error_of(r), want) << src.dump();
  }
  EXPECT_EQ(c.generation.load(), 0u);  // none of them got as far as a generation
  auto unknown =
      call(cast::cmd_cast_start, {{"id", "nope"}, {"source", {{"path", clip}, {"title", "x"}}}, {"start", 0}});
  EXPECT_EQ(error_of(unknown), "unknown device");
  EXPECT_EQ(c.generation.load(), 1u);
  auto bad_src = call(cast::cmd_cast_start, {{"id", "tv1"}, {"source", {{"path", clip}}}, {"start", 0}});
  EXPECT_NE(error_of(bad_src).find("invalid args `source` for command `cast_start`"), std::string::npos);

  auto started =
      call(cast::cmd_cast_start,
           {{"id", "tv1"}, {"source", {{"path", clip}, {"title", "A & B <1>"}, {"duration", 99}}}, {"start", 0}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, R"({"name":"Bed TV","mode":"direct","volume":21})");

  // The TV got the DIDL with the escaped title and fetched the file with a range.
  auto set = tv.calls();
  std::string body;
  for (auto& x : set)
    if (x.action == "SetAVTransportURI") body = x.body;
  EXPECT_NE(body.find("A &amp;amp; B &amp;lt;1&amp;gt;"), std::string::npos) << body;
  ASSERT_TRUE(eventually([&] {
    auto f = tv.fetches();
    return !f.empty() && f[0].done;
  }));
  auto fetch = tv.fetches()[0];
  EXPECT_EQ(fetch.head.substr(0, fetch.head.find("\r\n")), "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(fetch.bytes, std::filesystem::file_size(clip));
  EXPECT_EQ(streams_of(bed.dir / "fetched.mp4"), "h264,video\naac,audio\n");

  // Status: the probe's duration wins over the given one; direct positions are the TV's own.
  auto st = shell::json::parse(call(cast::cmd_cast_status, shell::json::object()).value());
  EXPECT_EQ(st["active"], true);
  EXPECT_EQ(st["state"], "PLAYING");
  EXPECT_EQ(st["position"], 10.0);
  EXPECT_NEAR(st["duration"].get<double>(), 20.0, 0.2);
  EXPECT_EQ(st["mode"], "direct");
  EXPECT_EQ(st["encoder"], "");
  EXPECT_GE(st["requests"].get<std::uint64_t>(), 1u);
  EXPECT_EQ(st["endpoint"].get<std::string>().rfind(bed.tv.pc_ip() + ":", 0), 0u);
  EXPECT_EQ(st["model"], "Bed Fake TV");
  std::vector<std::string> keys;
  auto ordered = shell::ordered_json::parse(call(cast::cmd_cast_status, shell::json::object()).value());
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "name", "state", "position", "duration", "mode", "requests",
                                            "endpoint", "model", "encoder"}));

  // Control actions and what reaches the TV.
  struct Ctl {
    std::string action;
    std::optional<double> value;
    std::string error;          // expected error ("" = success)
    std::string sent_action;    // the SOAP action sent
    std::string sent_fragment;  // a fragment of its body
  } controls[] = {
      {"pause", std::nullopt, "", "Pause", "<InstanceID>0</InstanceID>"},
      {"play", std::nullopt, "", "Play", "<Speed>1</Speed>"},
      {"seek", 75.9, "", "Seek", "<Unit>REL_TIME</Unit><Target>00:01:15</Target>"},
      {"volume", 150, "", "SetVolume", "<Channel>Master</Channel><DesiredVolume>100</DesiredVolume>"},
      {"volume", -5, "", "SetVolume", "<DesiredVolume>0</DesiredVolume>"},
      {"volume", 33.5, "", "SetVolume", "<DesiredVolume>34</DesiredVolume>"},
      {"stop", std::nullopt, "unknown action", "", ""},
  };
  for (const auto& k : controls) {
    std::size_t before = tv.calls().size();
    shell::json args = {{"action", k.action}};
    if (k.value) args["value"] = *k.value;
    auto r = call(cast::cmd_cast_control, args);
    EXPECT_EQ(error_of(r), k.error) << k.action;
    auto after = tv.calls();
    if (k.sent_action.empty()) {
      EXPECT_EQ(after.size(), before) << k.action;
      continue;
    }
    ASSERT_EQ(after.size(), before + 1) << k.action;
    EXPECT_EQ(after.back().action, k.sent_action);
    EXPECT_NE(after.back().body.find(k.sent_fragment), std::string::npos) << after.back().body;
  }

  // Stop: the TV hears Stop, the session is gone, its media server no longer answers.
  auto url = "http://" + st["endpoint"].get<std::string>() + "/c/x/media.mp4";
  EXPECT_EQ(call(cast::cmd_cast_stop, shell::json::object()).value(), "null");
  EXPECT_EQ(tv.actions().back(), "Stop");
  EXPECT_FALSE(cast::has_session(c));
  auto idle = shell::json::parse(call(cast::cmd_cast_status, shell::json::object()).value());
  EXPECT_EQ(
      idle.dump(),
      R"({"active":false,"duration":0.0,"encoder":"","endpoint":"","mode":"","model":"","name":"","position":0.0,"requests":0,"state":""})");
  EXPECT_EQ(error_of(call(cast::cmd_cast_control, {{"action", "pause"}})), "not casting");
  EXPECT_EQ(call(cast::cmd_cast_stop, shell::json::object()).value(), "null");  // nothing to stop
  EXPECT_TRUE(eventually([&] { return status_line_from(bed.tv.ns(), url).rfind("connect ", 0) == 0; }));
}

// Each mode serves what it promises: the TV's fetch is read back with ffprobe.
TEST(CastSession, StreamedModesServeTheirCodecs) {
  LANBED_REQUIRE();
  Bed bed(2);
  ASSERT_TRUE(bed.tv.ok());
  struct Case {
    std::string name, args;
    bool compat;
    double start;
    std::string mode, streams;
  } cases[] = {
      {"ac3.mkv", kVideo + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a ac3", false, 5, "remux",
       "h264,video\naac,audio\n"},
      {"hevc10.mkv",
       kVideo + "-c:v libx265 -preset ultrafast -pix_fmt yuv420p10le -x265-params log-level=none -c:a aac", false, 0,
       "transcode", "h264,video\naac,audio\n"},
      {"compat.mp4", kVideo + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac", true, 0, "transcode",
       "h264,video\naac,audio\n"},
      {"song.ogg", "-f lavfi -i sine=duration=20 -c:a libvorbis", false, 3, "audio", "mp3,audio\n"},
  };
  for (const auto& k : cases) {
    std::string clip = make_clip(bed.dir, k.name, k.args);
    FakeRenderer::Options opt;
    opt.ip = bed.tv.ip();
    opt.netns = bed.tv.ns();
    opt.fetch_media = true;
    opt.media_file = bed.dir / (k.name + ".fetched");
    FakeRenderer tv([](const Call& c, int) { return casttest::well_behaved(c); }, opt);
    cast::Cast c;
    c.devices["tv"] = renderer_of(tv, bed.tv.ip(), "tv", "TV");
    auto r = cast::start_blocking(c, "tv", file_src(clip), k.start, k.compat);
    ASSERT_TRUE(r) << k.name << ": " << r.error();
    EXPECT_EQ(cast::mode_text(r->mode), k.mode) << k.name;
    // The served stream starts at the offset: the status adds it to the TV's position (10 s).
    auto st = cast::status_blocking(c);
    EXPECT_EQ(st.position, 10 + k.start) << k.name;
    EXPECT_NE(st.encoder, "") << k.name;
    ASSERT_TRUE(eventually(
        [&] {
          auto f = tv.fetches();
          return !f.empty() && f[0].done;
        },
        900))
        << k.name;
    auto head = tv.fetches()[0].head;
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 200 OK") << k.name;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << k.name;
    EXPECT_EQ(streams_of(opt.media_file), k.streams) << k.name;
    cast::stop_session(c, false);
  }
  EXPECT_TRUE(testutil::wait_no_children(20).empty());
}

// A streamed seek registers the media anew: the TV gets the new URL, the old one answers 404
// and the old stream's connection ends.
TEST(CastSession, StreamedSeekRestartsTheStream) {
  LANBED_REQUIRE();
  Bed bed(3);
  ASSERT_TRUE(bed.tv.ok());
  std::string clip = make_clip(bed.dir, "long.mkv",
                               "-f lavfi -i testsrc2=size=320x240:rate=25:duration=120 -f lavfi -i sine=duration=120 "
                               "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a ac3");
  FakeRenderer::Options opt;
  opt.ip = bed.tv.ip();
  opt.netns = bed.tv.ns();
  opt.fetch_media = true;
  opt.stop_reading = true;  // the first stream stays open until the seek ends it
  FakeRenderer tv([](const Call& c, int) { return casttest::well_behaved(c); }, opt);
  cast::Cast c;
  c.devices["tv"] = renderer_of(tv, bed.tv.ip(), "tv", "TV");
  auto r = cast::start_blocking(c, "tv", file_src(clip), 0, false);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->mode, cast::Mode::remux);
  ASSERT_TRUE(eventually([&] { return !tv.fetches().empty() && tv.fetches()[0].bytes >= 65536; }));
  std::string first_uri;
  for (auto& x : tv.calls())
    if (x.action == "SetAVTransportURI") first_uri = casttest::arg_of(x.body, "CurrentURI");
  auto seek = cast::control_blocking(c, "seek", 60);
  ASSERT_TRUE(seek) << seek.error();
  std::string second_uri;
  for (auto& x : tv.calls())
    if (x.action == "SetAVTransportURI") second_uri = casttest::arg_of(x.body, "CurrentURI");
  EXPECT_NE(first_uri, second_uri);
  EXPECT_EQ(first_uri.substr(0, first_uri.find("/c/")), second_uri.substr(0, second_uri.find("/c/")));  // same server
  // The old stream ends although the TV stopped reading it: its ffmpeg is gone, the new
  // stream's runs (the socket itself may wait in the kernel until the TV reads or gives up).
  EXPECT_TRUE(eventually([&] { return testutil::children_of_self().size() == 1; }))
      << testutil::children_of_self().size();
  EXPECT_EQ(status_line_from(bed.tv.ns(), first_uri), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line_from(bed.tv.ns(), second_uri), "HTTP/1.1 200 OK");
  EXPECT_EQ(cast::status_blocking(c).position, 70);
  ASSERT_TRUE(eventually([&] { return tv.fetches().size() == 2 && tv.fetches()[1].bytes >= 65536; }));
  cast::stop_session(c, false);
  // The stop ends the new stream too, though the TV is not reading it.
  EXPECT_TRUE(testutil::wait_no_children(20).empty());
}

// A TV that hangs up in the middle of a direct transfer (a reset, not a close) costs the
// program nothing: the transfer ends and the next request is served whole.
TEST(CastSession, TvHangingUpMidTransfer) {
  LANBED_REQUIRE();
  Bed bed(10);
  ASSERT_TRUE(bed.tv.ok());
  ::signal(SIGPIPE, SIG_DFL);  // the server must not rely on someone else ignoring it
  const std::string big = bed.dir / "big.mp4";
  ASSERT_EQ(std::system(("head -c 33554432 /dev/urandom > '" + big + "'").c_str()), 0);
  auto server = cast::start_media_server(*net::parse_ip(bed.tv.ip()));
  ASSERT_TRUE(server) << server.error();
  auto entry = cast::register_media(*server, big, false, cast::Mode::direct, 0, std::nullopt, false, 0);
  const std::string url = cast::media_url(*server, entry);
  auto get = [&](bool hang_up) {
    int s = -1;
    casttest::in_netns(bed.tv.ns(), [&] { s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server->port);
    ::inet_pton(AF_INET, bed.tv.pc_ip().c_str(), &sa.sin_addr);
    std::uint64_t got = 0;
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      std::string req = "GET " + url.substr(url.find("/c/")) + " HTTP/1.1\r\nHost: x\r\n\r\n";
      (void)::send(s, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[65536];
      for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) {
        got += static_cast<std::uint64_t>(n);
        if (hang_up && got >= 1 << 20) {
          linger l{1, 0};
          ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          break;
        }
      }
    }
    ::close(s);
    return got;
  };
  for (int i = 0; i < 3; ++i) EXPECT_GE(get(true), 1u << 20);
  EXPECT_GT(get(false), 33554432u);  // the whole file and its head
  cast::shutdown_server(*server);
}

// What the TV answers when a start goes wrong, and that nothing of the start is left behind.
TEST(CastSession, FaultsOfTheTvAnswerTheStart) {
  LANBED_REQUIRE();
  Bed bed(4);
  ASSERT_TRUE(bed.tv.ok());
  std::string clip =
      make_clip(bed.dir, "clip.mp4", kVideo + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac");
  struct Case {
    std::string name;
    std::function<Reply(const Call&, int)> script;
    std::string error;  // "" = plays
    std::vector<std::string> actions;
  } cases[] = {
      {"Set refused twice",
       [](const Call& c, int) -> Reply {
         if (c.action == "SetAVTransportURI") return {casttest::soap_fault("701", "Transition &amp; not available")};
         return casttest::well_behaved(c);
       },
       "upnp 701 Transition & not available",
       {"Stop", "SetAVTransportURI", "SetAVTransportURI"}},
      {"metadata refused",
       [](const Call& c, int n) -> Reply {
         if (c.action == "SetAVTransportURI" && n == 1) return {casttest::soap_fault("714", "Illegal MIME-type")};
         return casttest::well_behaved(c);
       },
       "",
       {"Stop", "SetAVTransportURI", "SetAVTransportURI", "Play", "GetVolume"}},
      {"Play fails twice",
       [](const Call& c, int n) -> Reply {
         if (c.action == "Play" && n <= 2) return {casttest::soap_fault("701", "Transition not available")};
         return casttest::well_behaved(c);
       },
       "",
       {"Stop", "SetAVTransportURI", "Play", "Play", "Play", "GetVolume"}},
      {"Play fails always",
       [](const Call& c, int n) -> Reply {
         if (c.action == "Play")
           return {n < 4 ? casttest::soap_fault("701", "first") : casttest::http_answer(404, "Not Found", "<html/>")};
         return casttest::well_behaved(c);
       },
       "http 404",
       {"Stop", "SetAVTransportURI", "Play", "Play", "Play", "Play"}},
      {"redirect counts as success",
       [](const Call& c, int) -> Reply {
         if (c.action == "SetAVTransportURI" || c.action == "Play")
           return {casttest::http_answer(302, "Found", "", "text/html", "Location: http://10.9.9.9/\r\n")};
         return casttest::well_behaved(c);
       },
       "",
       {"Stop", "SetAVTransportURI", "Play", "GetVolume"}},
      {"Set never answered",
       [](const Call& c, int) -> Reply {
         if (c.action == "SetAVTransportURI") return {casttest::soap_ok(c.action), 8000};
         return casttest::well_behaved(c);
       },
       "timeout",
       {"Stop", "SetAVTransportURI", "SetAVTransportURI"}},
  };
  for (auto& k : cases) {
    FakeRenderer::Options opt;
    opt.ip = bed.tv.ip();
    opt.netns = bed.tv.ns();
    FakeRenderer tv(k.script, opt);
    cast::Cast c;
    c.devices["tv"] = renderer_of(tv, bed.tv.ip(), "tv", "TV");
    auto r = cast::start_blocking(c, "tv", file_src(clip), 0, false);
    if (k.error.empty()) {
      EXPECT_TRUE(r) << k.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << k.name;
      if (k.error == "timeout")  // our own limit says "timeout", libcurl's "Operation timed out …"
        EXPECT_TRUE(r.error().find("imeout") != std::string::npos || r.error().find("timed out") != std::string::npos)
            << k.name << ": " << r.error();
      else EXPECT_EQ(r.error(), k.error) << k.name;
      EXPECT_FALSE(cast::has_session(c)) << k.name;
    }
    EXPECT_EQ(tv.actions(), k.actions) << k.name;
    cast::stop_session(c, true);
  }
}

// A start overtaken between the handover and the commit: by a stop (it answers "stopped" and
// stops its TV), by a newer start to the same TV (it leaves the TV to the newer one), or a
// cast moving from one TV to another (the old TV is stopped, the new one plays).
TEST(CastSession, OvertakenStartsAndHandover) {
  LANBED_REQUIRE();
  Bed bed(5);
  ASSERT_TRUE(bed.tv.ok());
  std::string other_ip = bed.tv.add_address(3);
  ASSERT_FALSE(other_ip.empty());
  std::string clip =
      make_clip(bed.dir, "clip.mp4", kVideo + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac");
  FakeRenderer::Options opt;
  opt.ip = bed.tv.ip();
  opt.netns = bed.tv.ns();
  // The first SetAVTransportURI is held 2 s: the start waits between handover and commit.
  FakeRenderer tv(
      [](const Call& c, int n) -> Reply {
        if (c.action == "SetAVTransportURI" && n == 1) return {casttest::soap_ok(c.action), 2000};
        return casttest::well_behaved(c);
      },
      opt);
  auto started_set = [&] { return tv.count("SetAVTransportURI") >= 1; };

  {  // overtaken by a stop
    cast::Cast c;
    c.devices["tv"] = renderer_of(tv, bed.tv.ip(), "tv", "TV");
    std::expected<cast::StartAnswer, std::string> r;
    std::thread t([&] { r = cast::start_blocking(c, "tv", file_src(clip), 0, false); });
    ASSERT_TRUE(eventually(started_set));
    cast::stop_session(c, false);  // nothing active yet: only the generation moves
    t.join();
    EXPECT_EQ(error_of(r), "stopped");
    EXPECT_FALSE(cast::has_session(c));
    // load's Stop, Set, Play, GetVolume, then the Stop of the overtaken start
    EXPECT_EQ(tv.actions(), (std::vector<std::string>{"Stop", "SetAVTransportURI", "Play", "GetVolume", "Stop"}));
  }

  FakeRenderer held(
      [](const Call& c, int n) -> Reply {
        if (c.action == "SetAVTransportURI" && n == 1) return {casttest::soap_ok(c.action), 2000};
        return casttest::well_behaved(c);
      },
      opt);
  {  // overtaken by a newer start to the same TV: no Stop from the older one
    cast::Cast c;
    c.devices["tv"] = renderer_of(held, bed.tv.ip(), "tv", "TV");
    std::expected<cast::StartAnswer, std::string> first;
    std::thread t([&] { first = cast::start_blocking(c, "tv", file_src(clip, "first"), 0, false); });
    ASSERT_TRUE(eventually([&] { return held.count("SetAVTransportURI") >= 1; }));
    auto second = cast::start_blocking(c, "tv", file_src(clip, "second"), 0, false);
    t.join();
    EXPECT_TRUE(second) << second.error();
    EXPECT_EQ(error_of(first), "stopped");
    EXPECT_EQ(held.count("Stop"), 2);  // one per load, none from the overtaken start
    auto st = cast::status_blocking(c);
    EXPECT_TRUE(st.active);

    // Handover: the same TV keeps the media server (same endpoint), another TV gets a new one
    // and the first TV is stopped.
    FakeRenderer::Options o2 = opt;
    o2.ip = other_ip;
    FakeRenderer other([](const Call& c2, int) { return casttest::well_behaved(c2); }, o2);
    c.devices["other"] = renderer_of(other, other_ip, "other", "Other TV");
    auto again = cast::start_blocking(c, "tv", file_src(clip, "again"), 0, false);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(cast::status_blocking(c).endpoint, st.endpoint);
    int stops_before = held.count("Stop");
    auto moved = cast::start_blocking(c, "other", file_src(clip, "moved"), 0, false);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->name, "Other TV");
    EXPECT_EQ(held.count("Stop"), stops_before + 1);
    EXPECT_EQ(other.actions().front(), "Stop");  // its own load's Stop
    auto now = cast::status_blocking(c);
    EXPECT_EQ(now.name, "Other TV");
    EXPECT_EQ(now.endpoint.substr(0, now.endpoint.find(':')), bed.tv.pc_ip());
    cast::stop_session(c, false);
    EXPECT_EQ(other.actions().back(), "Stop");
  }
}

// The seek thread of a direct start: one Seek once the TV plays; none for a start under a
// second; none once the cast that started it has been replaced (a TV still TRANSITIONING).
TEST(CastSession, SeekThreadFollowsItsOwnCast) {
  LANBED_REQUIRE();
  Bed bed(6);
  ASSERT_TRUE(bed.tv.ok());
  std::string clip =
      make_clip(bed.dir, "clip.mp4", kVideo + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac");
  std::atomic<bool> playing{true};
  FakeRenderer::Options opt;
  opt.ip = bed.tv.ip();
  opt.netns = bed.tv.ns();
  FakeRenderer tv(
      [&](const Call& c, int) -> Reply {
        if (c.action == "GetTransportInfo" && !playing)
          return {casttest::soap_ok(c.action, "<CurrentTransportState>TRANSITIONING</CurrentTransportState>")};
        return casttest::well_behaved(c);
      },
      opt);
  cast::Cast c;
  c.devices["tv"] = renderer_of(tv, bed.tv.ip(), "tv", "TV");
  auto seeks = [&] {
    std::vector<std::string> out;
    for (auto& x : tv.calls())
      if (x.action == "Seek") out.push_back(casttest::arg_of(x.body, "Target"));
    return out;
  };
  auto threads_idle = [base = platform::thread_stats().running] {
    return eventually([&] { return platform::thread_stats().running <= base + 1; }, 600);  // the accept thread
  };

  ASSERT_TRUE(cast::start_blocking(c, "tv", file_src(clip), 30, false));
  ASSERT_TRUE(eventually([&] { return !seeks().empty(); }));
  EXPECT_EQ(seeks(), (std::vector<std::string>{"00:00:30"}));

  ASSERT_TRUE(cast::start_blocking(c, "tv", file_src(clip), 0.9, false));
  std::this_thread::sleep_for(1500ms);  // a seek thread would have asked by now
  EXPECT_EQ(seeks().size(), 1u);

  playing = false;
  ASSERT_TRUE(cast::start_blocking(c, "tv", file_src(clip), 45, false));  // its thread waits for PLAYING
  ASSERT_TRUE(cast::start_blocking(c, "tv", file_src(clip), 0, false));   // replaces it
  playing = true;
  cast::stop_session(c, false);
  EXPECT_TRUE(threads_idle());
  EXPECT_EQ(seeks(), (std::vector<std::string>{"00:00:30"}));
}

// Fifty random starts, stops and seeks from four threads: one session or none at the end, and
// no thread, descriptor or ffmpeg left once it is stopped.
TEST(CastSession, StartStopSeekStormLeavesNothingBehind) {
  LANBED_REQUIRE();
  Bed bed(7);
  ASSERT_TRUE(bed.tv.ok());
  std::string direct =
      make_clip(bed.dir, "clip.mp4", kVideo + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac");
  std::string remux =
      make_clip(bed.dir, "clip.mkv", kVideo + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a ac3");
  FakeRenderer::Options opt;
  opt.ip = bed.tv.ip();
  opt.netns = bed.tv.ns();
  opt.fetch_media = true;
  std::mt19937 rng(24);
  FakeRenderer tv(
      [](const Call& c, int n) -> Reply {
        Reply r = casttest::well_behaved(c);
        r.hold_ms = (n * 37) % 200;  // answers come late, in shifting order
        return r;
      },
      opt);
  cast::Cast c;
  c.devices["tv"] = renderer_of(tv, bed.tv.ip(), "tv", "TV");
  // Baselines after one full cast, so the once-per-process checks (encoders) are done.
  ASSERT_TRUE(cast::start_blocking(c, "tv", file_src(remux), 1, false));
  cast::stop_session(c, false);
  ASSERT_TRUE(testutil::wait_no_children(20).empty());
  std::this_thread::sleep_for(500ms);
  auto fds = testutil::count_fds();
  auto running = platform::thread_stats().running;

  std::atomic<int> ops{0};
  std::vector<std::uint32_t> seeds;
  for (int i = 0; i < 4; ++i) seeds.push_back(rng());
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&, seed = seeds[w]] {
      std::mt19937 r(seed);
      while (ops.fetch_add(1) < 50) {
        switch (r() % 4) {
          case 0:
            (void)cast::start_blocking(c, "tv", file_src(direct), r() % 40, false);
            break;
          case 1:
            (void)cast::start_blocking(c, "tv", file_src(remux), r() % 10, false);
            break;
          case 2:
            cast::stop_session(c, r() % 2);
            break;
          default:
            (void)cast::control_blocking(c, "seek", r() % 15);
            break;
        }
      }
    });
  for (auto& t : workers) t.join();
  // Every start either committed or gave up: at most one session, and the status agrees.
  auto st = cast::status_blocking(c);
  EXPECT_EQ(st.active, cast::has_session(c));
  cast::stop_session(c, false);
  EXPECT_FALSE(cast::has_session(c));
  EXPECT_TRUE(testutil::wait_no_children(30).empty());
  EXPECT_TRUE(eventually([&] { return platform::thread_stats().running <= running; }, 600))
      << platform::thread_stats().running << " > " << running;
  EXPECT_TRUE(eventually([&] { return testutil::count_fds() <= fds; }, 100)) << testutil::count_fds() << " > " << fds;
}

int main(int argc, char** argv) {
  lanbed::enter();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
