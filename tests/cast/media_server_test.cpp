// The renderer media server: argument and filter tables, then the real server inside a
// private network namespace (the TV at 192.168.77.1, "another machine" at 192.168.77.2, a
// public address at 203.0.113.10), spoken to over raw sockets, with real ffmpeg children
// checked by ffprobe.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cast/media_server.h"
#include "test_util.h"
#include "tools/caps.h"

namespace {

// Holds why the private namespace could not be set up. It is empty only after every step of
// enter_namespace succeeded, and REQUIRE_NAMESPACE fails any test that needs the network while it
// holds text. The initial text is what a test reports if main never called enter_namespace.
std::string g_ns_error = "namespace not set up";

// Runs first in main, before gtest or any test starts a thread, so the server threads and ffmpeg
// children started later all live in this new namespace.
void enter_namespace() {
  if (unshare(CLONE_NEWNET) != 0) {
    g_ns_error = std::string("unshare: ") + strerror(errno);
    return;
  }
  // The three test addresses go on lo as /32 host addresses, so the server and the test sockets
  // reach each other locally. No route leads beyond lo, which StartNeedsALanAddress relies on for
  // 10.9.9.9. The && chain stops at the first failing ip step, and the setup then counts as
  // failed.
  if (std::system("ip link set lo up && ip addr add 192.168.77.1/32 dev lo && ip addr add 192.168.77.2/32 dev lo && "
                  "ip addr add 203.0.113.10/32 dev lo") != 0) {
    g_ns_error = "ip: could not configure lo";
    return;
  }
  // Cleared only here, after every step has succeeded.
  g_ns_error.clear();
}

// Expands to a bare if statement, and FAIL() returns from the test body. Used as a test's first
// statement, it stops the test before any socket is opened.
#define REQUIRE_NAMESPACE() \
  if (!g_ns_error.empty()) FAIL() << "no private network namespace: " << g_ns_error

// Dereferences the parse result without a check, so only well-formed address literals may be
// passed.
net::IpAddr ip(const char* text) { return *net::parse_ip(text); }

int connect_from(const char* from, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialised, so the source port is 0 and the kernel picks one.
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  inet_pton(AF_INET, "192.168.77.1", &dst.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Collects data until at least `max` bytes have arrived, the peer closes, recv fails, or 20
// seconds pass without data. One recv can take up to 64 KiB, so the result may run past `max`:
// read_all(fd, 64) stops after the first recv that brings the total to 64 bytes or more.
std::string read_all(int fd, std::size_t max = std::string::npos) {
  std::string out;
  char buf[65536];
  while (out.size() < max) {
    pollfd p{fd, POLLIN, 0};
    // A timeout ends the read quietly, so a silent server shows up as a short or empty string
    // rather than an error.
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// One request from `from`; the whole answer.
std::string ask(std::uint16_t port, const std::string& request, const char* from = "192.168.77.1") {
  int fd = connect_from(from, port);
  // A marker that cannot be confused with an HTTP answer or with the empty string that means
  // "closed without reply".
  if (fd < 0) return "<no connection>";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Each request uses its own connection, and the answer is read until the server closes it.
  std::string out = read_all(fd);
  ::close(fd);
  return out;
}

std::string path_of(const std::string& url) { return url.substr(url.find('/', 7)); }

// Runs ffmpeg through the shell with the output path in single quotes. A failing command is
// recorded as a test failure, but the path is still returned.
std::string make_clip(const testutil::TempDir& dir, const std::string& name, const std::string& args) {
  std::string out = dir / name;
  std::string cmd = "ffmpeg -hide_banner -loglevel error -y " + args + " '" + out + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return out;
}

// Prints each stream's codec name and the container's format name as bare csv lines, and tests
// search that text for a codec. If the pipe cannot be opened, the result is empty.
std::string ffprobe_codecs(const std::string& path) {
  std::string cmd = "ffprobe -v error -show_entries stream=codec_name -show_entries format=format_name -of csv=p=0 '" +
                    path + "' 2>/dev/null";
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[256];
  while (f && std::fgets(buf, sizeof buf, f)) out += buf;
  if (f) ::pclose(f);
  return out;
}

// Shuts the server down whenever the test scope ends, including an early return from ASSERT, so
// server threads and ffmpeg children do not outlive the test.
struct ServerGuard {
  cast::MediaServer s;
  ~ServerGuard() { cast::shutdown_server(s); }
};

}  // namespace

// The table fixes the LAN rule. The 10/8, 172.16/12, 192.168/16 and 169.254 ranges count as LAN.
// Loopback, public and every plain IPv6 address, even fe80:: and fd00::, do not. An IPv4-mapped
// address is judged by the IPv4 inside it, and canonical_ip unwraps only such mapped addresses.
TEST(CastMediaServer, LanTestAndCanonicalAddress) {
  struct Case {
    const char* ip;
    bool lan;
  } cases[] = {{"10.0.0.1", true},    {"172.16.0.1", true},      {"172.31.255.255", true},  {"172.32.0.1", false},
               {"192.168.1.5", true}, {"169.254.3.4", true},     {"192.169.0.1", false},    {"127.0.0.1", false},
               {"8.8.8.8", false},    {"::ffff:10.1.2.3", true}, {"::ffff:8.8.8.8", false}, {"fe80::1", false},
               {"fd00::1", false}};
  for (const auto& c : cases) EXPECT_EQ(cast::is_lan_ipv4(ip(c.ip)), c.lan) << c.ip;
  EXPECT_EQ(cast::canonical_ip(ip("::ffff:10.1.2.3")), ip("10.1.2.3"));
  EXPECT_EQ(cast::canonical_ip(ip("fe80::1")), ip("fe80::1"));
}

TEST(CastMediaServer, FiltersArgumentsAndTypes) {
  const std::string scale =
      "scale=w='trunc(iw*sar/2)*2':h=ih,setsar=1,scale=w='min(1920,iw)':h='min(1080,ih)':force_original_aspect_ratio="
      "decrease:force_divisible_by=2:flags=bicubic,setsar=1";
  const std::string tone =
      "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,"
      "format=yuv420p,";
  struct F {
    bool tonemap;
    double fps;
    bool mpeg2, zscale;
    std::string want;
  } filters[] = {
      {false, 30000.0 / 1001, true, true, scale + ",format=yuv420p"},
      {false, 29.975, true, true, scale + ",format=yuv420p"},
      {false, 23.5, true, true, scale + ",fps=30,format=yuv420p"},
      {false, 0, true, true, scale + ",fps=30,format=yuv420p"},
      {false, 120, false, true, scale + ",fps=60,format=yuv420p"},
      {false, 60.5, false, true, scale + ",format=yuv420p"},
      {true, 24, false, true, tone + scale},
      {true, 120, false, true, tone + scale + ",fps=60"},
      {true, 24, false, false, scale + ",format=yuv420p"},
  };
  // Per the table, the frame-rate step depends on the rate and on mpeg2. With mpeg2, 30000/1001
  // and 29.975 pass unchanged, while 23.5 and 0 get fps=30. Without it, 120 gets fps=60 and 60.5
  // passes. With zscale the tone chain already ends in yuv420p, so no format step follows the
  // scale. Without zscale, tone mapping is dropped.
  for (const auto& c : filters) EXPECT_EQ(cast::tv_video_filter(c.tonemap, c.fps, c.mpeg2, c.zscale), c.want) << c.fps;

  auto entry = [](cast::Mode m, double start, bool url, std::optional<std::uint32_t> audio = std::nullopt) {
    cast::MediaEntry e;
    e.mode = m;
    e.start = start;
    e.is_url = url;
    e.source = url ? "http://127.0.0.1:9/v.m3u8" : "/m/a b.mkv";
    e.audio = audio;
    return e;
  };
  using V = std::vector<std::string>;
  V head = {"-hide_banner", "-loglevel", "error", "-nostdin"};
  auto join = [](std::initializer_list<V> parts) {
    V out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  V aac = {"-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-ac", "2", "-f", "mpegts", "-"};
  // Remux at 754.25 s prints the start with three decimals as "754.250". The local path gets a
  // file: prefix, and audio track 1 becomes "0:a:1?". Video is copied, and audio is re-encoded to
  // stereo 48 kHz AAC in MPEG-TS on stdout.
  EXPECT_EQ(cast::tv_ffmpeg_args(entry(cast::Mode::remux, 754.25, false, 1), "libx264", "", true),
            join({head,
                  {"-ss", "754.250", "-i", "file:/m/a b.mkv", "-map", "0:V:0?", "-map", "0:a:1?", "-sn", "-dn",
                   "-map_metadata", "-1", "-c:v", "copy"},
                  aac}));
  // Start 0.05 produces no -ss at all. With MP3 available (last argument true), audio mode writes
  // MP3; without it (next case), the same input falls back to the AAC-in-TS tail.
  EXPECT_EQ(cast::tv_ffmpeg_args(entry(cast::Mode::audio, 0.05, false), "libx264", "", true),
            join({head,
                  {"-i", "file:/m/a b.mkv", "-map", "0:a:0?", "-vn", "-sn", "-dn", "-map_metadata", "-1", "-c:a",
                   "libmp3lame", "-b:a", "256k", "-ac", "2", "-f", "mp3", "-"}}));
  EXPECT_EQ(cast::tv_ffmpeg_args(entry(cast::Mode::audio, 0, false), "libx264", "", false),
            join({head, {"-i", "file:/m/a b.mkv", "-map", "0:a:0?", "-vn", "-sn", "-dn", "-map_metadata", "-1"}, aac}));
  auto vargs = tools::video_encoder_args("mpeg2video");
  // Transcode places -hwaccel auto before -i and passes the filter text to -vf unchanged. The
  // encoder's own arguments come next, then a GOP of 50 with MP2 audio for this mpeg2video
  // encoder.
  EXPECT_EQ(cast::tv_ffmpeg_args(entry(cast::Mode::transcode, 3, false), "mpeg2video", "VF", true),
            join({head,
                  {"-ss", "3.000", "-hwaccel", "auto", "-i", "file:/m/a b.mkv", "-map", "0:V:0?", "-map", "0:a:0?",
                   "-sn", "-dn", "-map_metadata", "-1", "-vf", "VF"},
                  vargs,
                  {"-g", "50", "-c:a", "mp2", "-b:a", "256k", "-ar", "48000", "-ac", "2", "-f", "mpegts", "-"}}));
  // A URL source gets a protocol whitelist and reconnect options before -i, and the URL is passed
  // without a prefix. Only the 16 leading and 11 trailing arguments are checked, because the
  // middle depends on the encoder's arguments.
  auto web = cast::tv_ffmpeg_args(entry(cast::Mode::transcode, 0, true), "libx264", "VF", true);
  EXPECT_EQ(V(web.begin(), web.begin() + 16),
            join({head,
                  {"-protocol_whitelist", "http,tcp,hls,crypto,data", "-reconnect", "1", "-reconnect_streamed", "1",
                   "-reconnect_delay_max", "5", "-rw_timeout", "20000000", "-i", "http://127.0.0.1:9/v.m3u8"}}));
  EXPECT_EQ(std::vector<std::string>(web.end() - 11, web.end()), aac);

  struct T {
    std::string source;
    bool url;
    cast::Mode mode;
    bool mp3;
    std::string mime, ext;
  } types[] = {
      {"/a/b.mp3", false, cast::Mode::audio, true, "audio/mpeg", "mp3"},
      {"/a/b.mp3", false, cast::Mode::audio, false, "video/mpeg", "ts"},
      {"/a/b.mkv", false, cast::Mode::remux, true, "video/mpeg", "ts"},
      {"http://x/y.mp4", true, cast::Mode::direct, true, "video/mpeg", "ts"},
      {"/a/b.MP4", false, cast::Mode::direct, true, "video/mp4", "mp4"},
      {"/a/b.m4a", false, cast::Mode::direct, true, "audio/mp4", "m4a"},
      {"/a/b.flac", false, cast::Mode::direct, true, "audio/flac", "flac"},
      {"/a/b.wav", false, cast::Mode::direct, true, "audio/wav", "wav"},
  };
  // The type follows what is sent. URLs and streamed modes give video/mpeg with ts, except audio
  // mode with MP3, which gives audio/mpeg. Direct local files are typed by extension regardless of
  // case, as "b.MP4" shows.
  for (const auto& c : types) {
    auto [mime, ext] = cast::entry_type(c.source, c.url, c.mode, c.mp3);
    EXPECT_EQ(mime, c.mime) << c.source;
    EXPECT_EQ(ext, c.ext) << c.source;
  }
  // Content-Length 0 and Connection: close follow the given headers, and the reason phrase comes
  // from the status code.
  EXPECT_EQ(cast::response_head(416, {{"Content-Range", "bytes */1000"}}, 0),
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\nContent-Length: 0\r\nConnection: "
            "close\r\n\r\n");
}

TEST(CastMediaServer, StartNeedsALanAddress) {
  REQUIRE_NAMESPACE();
  auto s = cast::start_media_server(ip("203.0.113.10"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "not-lan");
  auto unreachable = cast::start_media_server(ip("10.9.9.9"));  // no route in this namespace
  ASSERT_FALSE(unreachable);
  EXPECT_NE(unreachable.error().find("connect"), std::string::npos) << unreachable.error();
}

TEST(CastMediaServer, DirectFileAnswers) {
  REQUIRE_NAMESPACE();
  testutil::TempDir dir;
  std::string bytes;
  // 1000 bytes cycling through a-z, so every range has known content: byte 100 is 'w' because 100
  // % 26 = 22.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
  testutil::write_file(dir / "clip.mp4", bytes);
  auto started = cast::start_media_server(ip("192.168.77.1"));
  ASSERT_TRUE(started) << started.error();
  ServerGuard g{*started};
  auto& s = g.s;
  EXPECT_EQ(s.local_ip, ip("192.168.77.1"));
  auto e = cast::register_media(s, dir / "clip.mp4", false, cast::Mode::direct, 0, std::nullopt, false, 0);
  std::string url = cast::media_url(s, e);
  EXPECT_EQ(url, "http://192.168.77.1:" + std::to_string(s.port) + "/c/" + e.token + "/media.mp4");
  std::string path = path_of(url);
  const std::string common =
      "Content-Type: video/mp4\r\ntransferMode.dlna.org: Streaming\r\ncontentFeatures.dlna.org: "
      "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000\r\nCache-Control: no-store\r\n"
      "Server: Orvellascope DLNADOC/1.50 UPnP/1.0\r\n";
  const std::string whole =
      "HTTP/1.1 200 OK\r\n" + common + "Accept-Ranges: bytes\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n";
  // Five header lines of about 4000 bytes each push the head past 16 KiB. The "many" request
  // carries 70 headers. Both are expected to be dropped without a reply.
  std::string big_head = "GET " + path + " HTTP/1.1\r\nX: " + std::string(4000, 'x') + "\r\n";
  for (int i = 0; i < 4; ++i) big_head += "Y" + std::to_string(i) + ": " + std::string(4000, 'y') + "\r\n";
  std::string many = "GET " + path + " HTTP/1.1\r\n";
  for (int i = 0; i < 70; ++i) many += "H" + std::to_string(i) + ": v\r\n";
  // Only the token segment selects the entry: the last segment, a query string, or its absence do
  // not matter, and HTTP/1.0 is accepted. Malformed requests get the connection closed with no
  // bytes. Wrong and 31-character tokens get 404.
  struct Case {
    std::string name, request, want;
  } cases[] = {
      {"whole file", "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n", whole + bytes},
      {"other last segment", "GET /c/" + e.token + "/other.bin?x=1 HTTP/1.1\r\n\r\n", whole + bytes},
      {"ends at the token", "GET /c/" + e.token + " HTTP/1.0\r\n\r\n", whole + bytes},
      {"range", "GET " + path + " HTTP/1.1\r\nRange: bytes=100-199\r\n\r\n",
       "HTTP/1.1 206 Partial Content\r\n" + common +
           "Accept-Ranges: bytes\r\nContent-Range: bytes 100-199/1000\r\nContent-Length: 100\r\nConnection: "
           "close\r\n\r\n" +
           bytes.substr(100, 100)},
      {"range past the end", "GET " + path + " HTTP/1.1\r\nRange: bytes=2000-\r\n\r\n",
       "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\nContent-Length: 0\r\nConnection: "
       "close\r\n\r\n"},
      {"head", "HEAD " + path + " HTTP/1.1\r\n\r\n", whole},
      {"post", "POST " + path + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"wrong token", "GET /c/" + std::string(32, '0') + "/media.mp4 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"short token", "GET /c/" + e.token.substr(0, 31) + "/media.mp4 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"no version", "GET " + path + "\r\n\r\n", ""},
      {"70 headers", many + "\r\n", ""},
      {"head over 16 KiB", big_head + "\r\n", ""},
      {"bad UTF-8", "GET " + path + " HTTP/1.1\r\nX: \xff\r\n\r\n", ""},
  };
  // Every case above adds one to the counter, answered or dropped alike. A connection from another
  // LAN address is refused silently and is not counted.
  std::uint64_t before = s.requests->load();
  for (const auto& c : cases) EXPECT_EQ(ask(s.port, c.request), c.want) << c.name;
  EXPECT_EQ(s.requests->load(), before + std::size(cases));

  // Another machine of the LAN with the right token: no answer, not counted.
  EXPECT_EQ(ask(s.port, "GET " + path + " HTTP/1.1\r\n\r\n", "192.168.77.2"), "");
  EXPECT_EQ(s.requests->load(), before + std::size(cases));

  // A new entry: the old URL is gone at once.
  auto e2 = cast::register_media(s, dir / "clip.mp4", false, cast::Mode::direct, 0, std::nullopt, false, 0);
  // Registering a new entry marks the previous one dead, so its URL answers 404 at once, while the
  // new URL serves the same file.
  EXPECT_FALSE(e.alive->load());
  EXPECT_TRUE(ask(s.port, "GET " + path + " HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(ask(s.port, "GET " + path_of(cast::media_url(s, e2)) + " HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200"));
}

TEST(CastMediaServer, FifthAnswerGets503AndShutdownEndsTransfers) {
  REQUIRE_NAMESPACE();
  testutil::TempDir dir;
  {
    // 64 MiB, large enough that the held transfers cannot drain into socket buffers and so stay
    // active.
    std::string chunk(1 << 20, 'z');
    int fd = ::open((dir / "big.mp4").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    ::close(fd);
  }
  auto started = cast::start_media_server(ip("192.168.77.1"));
  ASSERT_TRUE(started) << started.error();
  ServerGuard g{*started};
  auto& s = g.s;
  auto e = cast::register_media(s, dir / "big.mp4", false, cast::Mode::direct, 0, std::nullopt, false, 0);
  std::string req = "GET " + path_of(cast::media_url(s, e)) + " HTTP/1.1\r\n\r\n";
  // Four TVs' connections that read the head and then stop reading.
  std::vector<int> held;
  // Each connection reads only about 64 bytes and then stops, so the server's send blocks and the
  // transfer stays counted in active.
  for (int i = 0; i < 4; ++i) {
    int fd = connect_from("192.168.77.1", s.port);
    ASSERT_GE(fd, 0);
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(read_all(fd, 64).starts_with("HTTP/1.1 200 OK"));
    held.push_back(fd);
  }
  while (s.active->load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // With four transfers running, a fifth gets 503 at once.
  EXPECT_EQ(ask(s.port, req), "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // Called explicitly here; the guard calls it again when the scope ends.
  cast::shutdown_server(s);
  EXPECT_FALSE(e.alive->load());
  // The held transfers end (the server stops sending and closes): each socket reaches its end.
  for (int fd : held) {
    std::string rest = read_all(fd);
    // Less than the full 64 MiB arrives, which shows the shutdown cut the transfer short instead
    // of letting it finish.
    EXPECT_LT(rest.size(), 64u << 20);
    ::close(fd);
  }
  while (s.active->load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(CastMediaServer, StreamedEntriesRunOneFfmpegPerGet) {
  REQUIRE_NAMESPACE();
  testutil::TempDir dir;
  // A 4-second 320x240 clip with H.264 video and AAC audio.
  std::string clip = make_clip(dir, "clip.mp4",
                               "-f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -f lavfi -i sine=duration=4 "
                               "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
  auto started = cast::start_media_server(ip("192.168.77.1"));
  ASSERT_TRUE(started) << started.error();
  ServerGuard g{*started};
  auto& s = g.s;

  // The expected codecs follow the tools found at run time: transcode yields mpeg2video only when
  // that is the TV encoder, and audio mode yields MP3 only when libmp3lame exists.
  struct Case {
    cast::Mode mode;
    std::string mime, probe;
  } cases[] = {
      {cast::Mode::remux, "video/mpeg", "h264"},
      {cast::Mode::transcode, "video/mpeg", cast::tv_video_encoder() == "mpeg2video" ? "mpeg2video" : "h264"},
      {cast::Mode::audio, tools::has_libmp3lame() ? "audio/mpeg" : "video/mpeg",
       tools::has_libmp3lame() ? "mp3" : "aac"},
  };
  for (const auto& c : cases) {
    // Start 1.0 s and frame rate 25.
    auto e = cast::register_media(s, clip, false, c.mode, 1.0, std::nullopt, false, 25);
    std::string path = path_of(cast::media_url(s, e));
    // HEAD starts no ffmpeg.
    std::string head = ask(s.port, "HEAD " + path + " HTTP/1.1\r\n\r\n");
    // A streamed HEAD has no Content-Length, since the length is unknown. The empty child list
    // proves it started no ffmpeg.
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: " + c.mime + "\r\n")) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos);
    EXPECT_TRUE(testutil::children_of_self().empty());

    std::string answer = ask(s.port, "GET " + path + " HTTP/1.1\r\n\r\n");
    auto split = answer.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << cast::mode_text(c.mode);
    // Streamed answers advertise different feature flags from direct files, which use OP=01;CI=0.
    EXPECT_NE(answer.find("contentFeatures.dlna.org: DLNA.ORG_OP=00;DLNA.ORG_CI=1;"), std::string::npos);
    std::string body = answer.substr(split + 4);
    testutil::write_file(dir / "got", body);
    std::string probe = ffprobe_codecs(dir / "got");
    EXPECT_NE(probe.find(c.probe), std::string::npos) << cast::mode_text(c.mode) << ": " << probe;
    // Each GET's ffmpeg must have exited and been reaped before the next mode runs.
    EXPECT_TRUE(testutil::wait_no_children().empty());
  }

  // A streamed seek re-registers: the old transfer and its ffmpeg end, the old URL is gone.
  std::string long_clip = make_clip(dir, "long.mp4",
                                    "-f lavfi -i testsrc2=size=640x360:rate=25:duration=120 -c:v libx264 -preset "
                                    "ultrafast -pix_fmt yuv420p");
  // 120 seconds long, so the transcode is still running when the entry is replaced.
  auto e = cast::register_media(s, long_clip, false, cast::Mode::transcode, 0, std::nullopt, false, 25);
  std::string path = path_of(cast::media_url(s, e));
  int fd = connect_from("192.168.77.1", s.port);
  std::string req = "GET " + path + " HTTP/1.1\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // The head plus the start of the stream; exactly one ffmpeg child runs for this GET.
  EXPECT_TRUE(read_all(fd, 100000).starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(testutil::children_of_self().size(), 1u);
  // Re-registering at 30 s acts as a seek: it ends the old transfer and its ffmpeg child.
  auto e2 = cast::register_media(s, long_clip, false, cast::Mode::transcode, 30, std::nullopt, false, 25);
  (void)read_all(fd);  // the old transfer ends
  ::close(fd);
  EXPECT_TRUE(testutil::wait_no_children().empty());
  // The old URL is gone after the seek.
  EXPECT_TRUE(ask(s.port, req).starts_with("HTTP/1.1 404"));
}

int main(int argc, char** argv) {
  // Must come before InitGoogleTest, so no thread exists yet when unshare runs.
  enter_namespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
