// The commands media_url and url_stream, called the way the dispatcher calls them.
//
// url_stream needs a "public" web server: main() moves this test into a network namespace
// of its own whose loopback also carries 203.0.113.10, so no traffic leaves the machine.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "server/server.h"
#include "testutil.h"

namespace {

using namespace srvtest;

// Empty once enter_namespace succeeds; otherwise it holds the reason, which REQUIRE_NAMESPACE
// prints when skipping. Before main runs setup it is not empty, so url_stream tests skip.
std::string g_netns_error = "not set up";

std::string enter_namespace() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // Recursive private propagation keeps the /etc/hosts bind mount below from reaching the parent
  // mount namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mount private: ") + std::strerror(errno);
  // The loopback of a fresh network namespace starts down, so it is brought up before the address
  // is added.
  if (sh("ip link set lo up && ip addr add 203.0.113.10/32 dev lo") != 0) return "ip: could not configure lo";
  // LAN-looking names ("media.lan", "nas") that resolve to the public stand-in.
  char hosts[] = "/tmp/ovs-hosts-XXXXXX";
  int fd = ::mkstemp(hosts);
  if (fd < 0) return "mkstemp failed";
  std::string text = "127.0.0.1 localhost\n::1 localhost\n203.0.113.10 media.lan nas\n";
  // A short write counts as failure, so a partial hosts file is never mounted.
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  // The bind mount refers to the file itself, so unlinking the temporary path afterwards leaves
  // /etc/hosts readable.
  bool bound = written && ::mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  ::unlink(hosts);
  if (!bound) return "bind /etc/hosts failed";
  return "";
}

// One server and shell app for the whole binary. call builds an Invoke whose body is the JSON
// arguments and runs the command through lib::run_with_args, which yields JSON text or an error
// string.
struct App {
  shell::App app;
  std::shared_ptr<server::Server> srv;
  App() {
    auto s = server::start();
    if (s) srv = *s;
    app.manage(srv);
  }
  template <class R>
  shell::Answer call(shell::Answer (*fn)(shell::Invoke&, const R&), const shell::json& args) {
    shell::Invoke inv;
    inv.command = "test";
    inv.body = args;
    inv.app = app;
    return lib::run_with_args(fn, inv);
  }
};

App& app() {
  // Built on first use, inside a test, which comes after main has entered the namespace, so the
  // server lives there too.
  static App a;
  return a;
}

// The token is the URL's last path segment, the key server::lookup expects.
std::string token_of(const std::string& url) { return url.substr(url.rfind('/') + 1); }

TEST(MediaUrl, RegistersAndServes) {
  std::string v = video_fixture(3);
  auto a = app().call(server::cmd_media_url, {{"path", v}, {"mode", "direct"}, {"start", 0}});
  ASSERT_TRUE(a) << a.error();
  std::string url = shell::json::parse(*a).get<std::string>();
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:" + std::to_string(app().srv->port) + "/m/"));
  auto r = get(url, {"Range: bytes=0-9"});
  // A byte range of 0-9 must come back as a partial answer with exactly the first ten bytes.
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, slurp(v).substr(0, 10));
}

TEST(MediaUrl, ArgumentsAreStoredAsTheRegistryRules) {
  std::string v = video_fixture(3);
  struct Case {
    shell::json args;
    std::string mode;
    double start;
    std::optional<std::uint32_t> audio;
    std::uint32_t max_h, fps;
    bool boost;
  } cases[] = {
      {{{"path", v}, {"mode", "Direct"}, {"start", 0}}, "transcode", 0, {}, 0, 0, false},
      {{{"path", v}, {"mode", ""}, {"start", -3}}, "transcode", 0, {}, 0, 0, false},
      {{{"path", v}, {"mode", "safehdr"}, {"start", 12.5}, {"audio", 1}, {"maxH", 720}, {"fps", 30}, {"boost", true}},
       "safehdr",
       12.5,
       1u,
       720,
       30,
       true},
      {{{"path", v}, {"mode", "remux"}, {"start", 1}, {"audio", nullptr}, {"maxH", nullptr}, {"boost", false}},
       "remux",
       1,
       {},
       0,
       0,
       false},
  };
  for (const auto& c : cases) {
    auto a = app().call(server::cmd_media_url, c.args);
    ASSERT_TRUE(a) << a.error();
    auto e = server::lookup(*app().srv->map, token_of(shell::json::parse(*a).get<std::string>()));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->mode, c.mode) << c.args.dump();
    EXPECT_EQ(e->path, v);
    EXPECT_EQ(e->start, c.start);
    EXPECT_EQ(e->audio, c.audio);
    EXPECT_EQ(e->max_h, c.max_h);
    EXPECT_EQ(e->fps, c.fps);
    EXPECT_EQ(e->boost, c.boost);
  }
}

TEST(MediaUrl, Errors) {
  std::string text = fixture_dir() + "/notes.txt";
  std::ofstream(text) << "x";
  std::string folder = fixture_dir() + "/folder.mp4";
  sh("mkdir -p '" + folder + "'");
  struct Case {
    shell::json args;
    std::string error;  // prefix
  } cases[] = {
      {{{"path", text}, {"mode", "direct"}, {"start", 0}}, "not a media file"},
      {{{"path", fixture_dir() + "/missing.mp4"}, {"mode", "direct"}, {"start", 0}}, "file not found"},
      {{{"path", folder}, {"mode", "direct"}, {"start", 0}}, "file not found"},
      {{{"path", "//server/share/a.mp4"}, {"mode", "direct"}, {"start", 0}}, "network path"},
      {{{"path", "\\\\server\\share\\a.mp4"}, {"mode", "direct"}, {"start", 0}}, "network path"},
      {{{"path", video_fixture(3)}, {"mode", "direct"}}, "invalid args `start`"},
      {{{"path", video_fixture(3)}, {"mode", "direct"}, {"start", 0}, {"maxH", -1}}, "invalid args `maxH`"},
  };
  // Failed calls must register nothing, so the entry count is compared before and after.
  auto before = server::entry_count(*app().srv->map);
  for (const auto& c : cases) {
    auto a = app().call(server::cmd_media_url, c.args);
    ASSERT_FALSE(a) << c.args.dump();
    EXPECT_TRUE(a.error().starts_with(c.error)) << a.error();
  }
  EXPECT_EQ(server::entry_count(*app().srv->map), before);
}

// ---------------------------------------------------------------------------
// url_stream against a "public" server in the namespace

struct Origin {
  int fd = -1;
  std::atomic<bool> stop{false};
  std::thread t;
  std::mutex mu;
  std::vector<std::string> targets;
  std::string media;
  explicit Origin(std::string body) : media(std::move(body)) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    ::inet_pton(AF_INET, "203.0.113.10", &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) return;
    t = std::thread([this] {
      std::vector<std::thread> workers;
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        // The 50 ms poll lets the accept loop see stop; each connection gets its own worker, and
        // all workers are joined before the thread ends.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) workers.emplace_back([this, c] { serve(c); });
      }
      for (auto& w : workers) w.join();
    });
  }
  // Reads until the headers end, the peer closes or 5 s pass with no data, records the request
  // target, and answers by path without its query.
  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    auto sp = req.find(' ');
    // The text between the first and second spaces of the request line, e.g. "GET /v.mp4?n=3
    // HTTP/1.1" gives "/v.mp4?n=3".
    std::string full = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    {
      std::lock_guard lk(mu);
      targets.push_back(full);
    }
    std::string target = full.substr(0, full.find('?'));
    if (target == "/redir") {
      send_text(c, "HTTP/1.1 302 Found\r\nLocation: /v.mp4\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (target == "/tolan") {
      send_text(c,
                "HTTP/1.1 302 Found\r\nLocation: http://media.lan/v.mp4\r\n"
                "Content-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (target == "/tonas") {
      send_text(c,
                "HTTP/1.1 302 Found\r\nLocation: http://nas/v.mp4\r\n"
                "Content-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (target == "/topublic") {
      send_text(c,
                "HTTP/1.1 302 Found\r\nLocation: http://203.0.113.10/v.mp4\r\n"
                "Content-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (target == "/loop") {
      send_text(c, "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (target == "/v.mp4") {
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " + std::to_string(media.size()) +
          "\r\nConnection: close\r\n\r\n";
      send_text(c, head);
      // A HEAD request gets the headers, including the body's length, but no body.
      if (req.rfind("HEAD", 0) != 0) send_text(c, media);
    } else {
      send_text(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }
  // Counts exact matches of the full target, query included, which the cache test relies on.
  std::size_t count(const std::string& target) {
    std::lock_guard lk(mu);
    return static_cast<std::size_t>(std::count(targets.begin(), targets.end(), target));
  }
  // Joining the accept thread also joins its workers; the socket is closed only after that, so no
  // thread is still polling it.
  ~Origin() {
    stop = true;
    if (t.joinable()) t.join();
    ::close(fd);
  }
};

#define REQUIRE_NAMESPACE() \
  if (!g_netns_error.empty()) GTEST_SKIP() << "no private network namespace: " << g_netns_error

// The URL is trimmed and its redirect followed; a remote entry gets mode "remux" instead of
// "tonemap", and start -3 becomes 0. The answer holds "url" then "duration", about 3 s for the
// 3-second clip.
TEST(UrlStream, ResolvesGuardsProbesAndServesThroughTheGuard) {
  REQUIRE_NAMESPACE();
  std::string fast = make_fixture("v3-faststart.mp4",
                                  "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 -f lavfi -i sine=duration=3 "
                                  "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "
                                  "-movflags +faststart");
  ASSERT_FALSE(fast.empty());
  Origin origin(slurp(fast));
  auto a = app().call(server::cmd_url_stream,
                      {{"url", "  http://203.0.113.10/redir \n"}, {"mode", "tonemap"}, {"start", -3}});
  ASSERT_TRUE(a) << a.error();
  auto answer = shell::ordered_json::parse(*a);
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer.begin().key(), "url");
  EXPECT_EQ(std::next(answer.begin()).key(), "duration");
  EXPECT_NEAR(answer["duration"].get<double>(), 3.0, 0.2);
  std::string url = answer["url"];
  auto e = server::lookup(*app().srv->map, token_of(url));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->mode, "remux");  // a remote entry is never tone-mapped
  EXPECT_EQ(e->start, 0);
  ASSERT_TRUE(e->sources);
  ASSERT_EQ(e->sources->size(), 1u);
  EXPECT_TRUE((*e->sources)[0].guarded);
  EXPECT_TRUE((*e->sources)[0].headers.empty());
  // the guarded form of the URL reached after the redirect
  EXPECT_NE((*e->sources)[0].url.find("203.0.113.10/v.mp4"), std::string::npos) << (*e->sources)[0].url;
  EXPECT_EQ((*e->sources)[0].url.find("redir"), std::string::npos);

  // the conversion fetches through the guard and plays
  auto r = get(url);
  ASSERT_EQ(r.status, 200);
  auto probe = probe_bytes(r.body, "remote.mp4");
  auto vs = stream_of(probe, "video");
  ASSERT_TRUE(vs) << probe.dump();
  EXPECT_EQ((*vs)["codec_name"], "h264");
  EXPECT_EQ(wait_no_ffmpeg(), 0u);

  // probe false: the fresh resolution is reused and the duration is 0
  auto redirs = origin.count("/redir");
  a = app().call(server::cmd_url_stream,
                 {{"url", "http://203.0.113.10/redir"}, {"mode", "safe"}, {"start", 1}, {"probe", false}});
  ASSERT_TRUE(a) << a.error();
  answer = shell::ordered_json::parse(*a);
  EXPECT_EQ(answer["duration"].get<double>(), 0.0);
  EXPECT_EQ(origin.count("/redir"), redirs);
  e = server::lookup(*app().srv->map, token_of(answer["url"]));
  EXPECT_EQ(e->mode, "safe");
  EXPECT_EQ(e->start, 1);
  // probe absent: the cache is not read
  a = app().call(server::cmd_url_stream, {{"url", "http://203.0.113.10/redir"}, {"mode", "remux"}, {"start", 0}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_GT(origin.count("/redir"), redirs);
}

// The LAN route (/gl/) comes only from the URL the user opened: a public page that
// redirects to a LAN-looking name (which here resolves to a public address) stays on the
// public route, and a LAN URL that redirects to a public one loses the LAN route.
TEST(UrlStream, OnlyTheOpenedUrlGivesTheLanRoute) {
  REQUIRE_NAMESPACE();
  Origin origin("x");
  struct Case {
    const char* url;
    bool lan;
  } cases[] = {
      {"http://203.0.113.10/v.mp4", false}, {"http://203.0.113.10/tolan", false}, {"http://203.0.113.10/tonas", false},
      {"http://media.lan/v.mp4", true},     {"http://media.lan/redir", true},     {"http://media.lan/topublic", false},
  };
  for (const auto& c : cases) {
    auto a = app().call(server::cmd_url_stream, {{"url", c.url}, {"mode", "remux"}, {"start", 0}, {"probe", true}});
    ASSERT_TRUE(a) << c.url << ": " << a.error();
    auto e = server::lookup(*app().srv->map, token_of(shell::ordered_json::parse(*a)["url"]));
    ASSERT_TRUE(e && e->sources && e->sources->size() == 1u) << c.url;
    const std::string& guarded = (*e->sources)[0].url;
    EXPECT_EQ(guarded.find("/gl/") != std::string::npos, c.lan) << c.url << " -> " << guarded;
    EXPECT_NE(guarded.find("/v.mp4"), std::string::npos) << guarded;
  }
}

TEST(UrlStream, ResolutionCacheKeepsThe32Newest) {
  REQUIRE_NAMESPACE();
  Origin origin("x");
  auto url = [](int i) { return "http://203.0.113.10/v.mp4?n=" + std::to_string(i); };
  auto resolve = [&](int i) {
    auto a = app().call(server::cmd_url_stream, {{"url", url(i)}, {"mode", "remux"}, {"start", 0}, {"probe", false}});
    EXPECT_TRUE(a) << (a ? "" : a.error());
  };
  // 33 distinct URLs are each fetched once; the cache then holds n=1 to n=32.
  for (int i = 0; i < 33; ++i) resolve(i);
  for (int i = 0; i < 33; ++i) EXPECT_EQ(origin.count("/v.mp4?n=" + std::to_string(i)), 1u) << i;
  resolve(32);  // among the newest: answered from the cache
  EXPECT_EQ(origin.count("/v.mp4?n=32"), 1u);
  resolve(1);  // still cached
  EXPECT_EQ(origin.count("/v.mp4?n=1"), 1u);
  resolve(0);  // the oldest was pushed out by the 33rd
  EXPECT_EQ(origin.count("/v.mp4?n=0"), 2u);
}

// Each error text must match exactly: blank or unparsable input, a non-HTTP scheme, a loopback
// address, and a redirect to itself until the limit.
TEST(UrlStream, Errors) {
  REQUIRE_NAMESPACE();
  Origin origin("");
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"", "invalid url"},
      {"   ", "invalid url"},
      {"not a url", "invalid url"},
      {"ftp://203.0.113.10/x", "blocked url"},
      {"http://127.0.0.1:8/x", "blocked url"},
      {"http://203.0.113.10/loop", "too many redirects"},
  };
  auto before = server::entry_count(*app().srv->map);
  for (const auto& c : cases) {
    auto a = app().call(server::cmd_url_stream, {{"url", c.url}, {"mode", "remux"}, {"start", 0}});
    ASSERT_FALSE(a) << c.url;
    EXPECT_EQ(a.error(), c.error) << c.url;
  }
  EXPECT_EQ(server::entry_count(*app().srv->map), before);
}

TEST(UrlStream, UnknownDurationIsZero) {
  REQUIRE_NAMESPACE();
  // A body that is not media still registers an entry; only the duration falls back to 0.
  Origin origin("not media at all");
  auto a = app().call(server::cmd_url_stream, {{"url", "http://203.0.113.10/v.mp4"}, {"mode", "remux"}, {"start", 0}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(shell::ordered_json::parse(*a)["duration"].get<double>(), 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before any test, so the server and every Origin start inside the namespace; a failure
  // only skips the url_stream tests, and the media_url tests still run.
  g_netns_error = enter_namespace();
  if (!g_netns_error.empty()) std::fprintf(stderr, "url_stream tests skipped: %s\n", g_netns_error.c_str());
  // libcurl's global setup runs once, before tests start threads that may use it.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
