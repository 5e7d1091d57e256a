// The guard proxy over real sockets, inside a private network namespace whose
// "public" upstreams live on 203.0.113.x. Also the checking resolver and the probe.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <random>

#include "guardproxy/guardproxy.h"
#include "platform/base64.h"
#include "rig.h"

namespace {

struct Guard {
  std::string base, pw;
  uint16_t port = 0;
};

Guard guard() {
  auto g = guardproxy::get();
  EXPECT_TRUE(g);
  Guard out{g->base_url, g->password, 0};
  out.port = static_cast<uint16_t>(std::stoi(out.base.substr(out.base.rfind(':') + 1)));
  return out;
}

// "GET <path route of url> HTTP/1.1" with extra header lines.
std::string get_req(const std::string& url, const std::string& headers = "", const std::string& method = "GET",
                    bool lan = false) {
  Guard g = guard();
  auto u = net::parse_url(url);
  EXPECT_TRUE(u) << url;
  auto path = guardproxy::guarded_url(g.base, g.pw, *u, lan);
  EXPECT_TRUE(path) << url;
  return method + " " + path->substr(g.base.size()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

rig::Answer through(const std::string& url, const std::string& headers = "", const std::string& method = "GET",
                    bool lan = false) {
  return rig::exchange(guard().port, get_req(url, headers, method, lan));
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 r(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(r());
  return s;
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig::in_namespace()) GTEST_SKIP() << "no private network namespace: " << rig::namespace_error();
  }
};

TEST_F(GuardTest, RelaysExactHeadAndFiltersHeaders) {
  rig::Server up("203.0.113.10", [](const rig::SeenRequest&, int fd) {
    rig::reply(fd, 200,
               "Content-Type: text/plain\r\nSet-Cookie: a=1\r\nLocation: /x\r\nContent-Encoding: gzip\r\n"
               "X-Other: 1\r\nAccept-Ranges: Bytes\r\n",
               "hello");
  });
  ASSERT_TRUE(up.ok());
  auto a = through(up.url() + "/file?q=1",
                   "Range: bytes=0-\r\nX-Custom: v\r\nConnection: keep-alive\r\nIcy-MetaData: 1\r\n"
                   "Proxy-Connection: x\r\nTE: trailers\r\nNoColonLine\r\n");
  EXPECT_EQ(a.raw,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccept-Ranges: bytes\r\nConnection: close\r\n"
            "Cache-Control: no-store\r\nContent-Length: 5\r\n\r\nhello");
  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.target, "/file?q=1");
  EXPECT_EQ(r.header("Host"), "203.0.113.10:" + std::to_string(up.port()));
  EXPECT_EQ(r.header("Accept-Encoding"), "identity");
  EXPECT_EQ(r.header("User-Agent"), "Lavf");
  EXPECT_EQ(r.header("Range"), "bytes=0-");
  EXPECT_EQ(r.header("X-Custom"), "v");
  EXPECT_FALSE(r.has("Icy-MetaData"));
  EXPECT_FALSE(r.has("Proxy-Connection"));
  EXPECT_FALSE(r.has("TE"));
  EXPECT_NE(r.header("Connection"), "keep-alive");
}

TEST_F(GuardTest, Ipv6UpstreamAndAnyLoopbackClient) {
  rig::Server up("2001:db8::10", [](const rig::SeenRequest& r, int fd) { rig::reply(fd, 200, "", "v6 " + r.target); });
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(through(up.url() + "/a?b=1").body, "v6 /a?b=1");
  EXPECT_EQ(through("http://v6.test:" + std::to_string(up.port()) + "/n").body, "v6 /n");
  // A client on another 127/8 address is served as well.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &src.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(guard().port);
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  rig::send_all(fd, get_req(up.url() + "/from2"));
  EXPECT_EQ(rig::read_answer(fd).body, "v6 /from2");
}

TEST_F(GuardTest, BodyWithoutPlainLengthIsChunkedAndSniffedBytesReplayed) {
  // Short bodies, and long ones that are gathered into large pieces written by a second
  // thread or (with a plain length) moved socket to socket: every byte arrives once and
  // in order. An upstream that ends before its length ends the answer there.
  const std::string small = random_bytes(300000, 7), large = random_bytes(12 << 20, 8);
  const std::string large_length = "Content-Length: " + std::to_string(large.size()) + "\r\n";
  struct Case {
    const std::string* body;
    std::string length_header;
    bool chunked;
  } cases[] = {{&small, "", true},
               {&small, "Content-Length: +300000\r\n", true},
               {&small, "Content-Length: 300000\r\n", false},
               {&large, "", true},
               {&large, large_length, false},
               {&large, "Content-Length: " + std::to_string(large.size() + 4096) + "\r\n", false}};
  for (const auto& c : cases) {
    const std::string& big = *c.body;
    rig::Server up("203.0.113.10", [&](const rig::SeenRequest&, int fd) {
      rig::send_all(fd,
                    "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n" + c.length_header + "Connection: close\r\n\r\n");
      for (size_t i = 0; i < big.size(); i += 1000) rig::send_all(fd, big.substr(i, 1000));
    });
    auto a = through(up.url() + "/big.ts");
    SCOPED_TRACE(c.length_header + " " + std::to_string(big.size()));
    EXPECT_EQ(a.status, 200);
    if (c.chunked) {
      EXPECT_EQ(a.header("Transfer-Encoding"), "chunked");
      EXPECT_EQ(a.header("Content-Length"), "");
      bool complete = false;
      EXPECT_EQ(rig::dechunk(a.body, &complete), big);
      EXPECT_TRUE(complete);
    } else {
      EXPECT_EQ(a.header("Content-Length"), c.length_header.substr(16, c.length_header.size() - 18));
      EXPECT_EQ(a.body, big);
    }
  }
}

TEST_F(GuardTest, StatusesAndHead) {
  rig::Server up("203.0.113.10", [](const rig::SeenRequest& r, int fd) {
    if (r.target == "/missing") return rig::reply(fd, 404, "Content-Type: text/html\r\n", "nope");
    rig::reply(fd, 200, "", "0123456789");
  });
  auto a = through(up.url() + "/missing");
  EXPECT_EQ(a.raw,
            "HTTP/1.1 404 X\r\nContent-Type: text/html\r\nConnection: close\r\nCache-Control: no-store\r\n"
            "Content-Length: 4\r\n\r\nnope");
  auto h = through(up.url() + "/x", "", "HEAD");
  EXPECT_EQ(h.raw,
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n"
            "Cache-Control: no-store\r\nContent-Length: 10\r\n\r\n");
  EXPECT_EQ(up.requests().back().method, "HEAD");
}

TEST_F(GuardTest, OwnAnswers) {
  Guard g = guard();
  rig::Server up("203.0.113.10", [](const rig::SeenRequest&, int fd) { rig::reply(fd, 200, "", "ok"); });
  const std::string creds = "Proxy-Authorization: Basic " + platform::base64_encode("qn:" + g.pw) + "\r\n";
  const std::string abs = up.url() + "/abs";
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"get " + get_req(up.url()).substr(4), 405},
      {"POST " + abs + " HTTP/1.1\r\n\r\n", 405},  // method before credentials
      {"DELETE /g/" + g.pw + "/http/203.0.113.10/ HTTP/1.1\r\n\r\n", 405},
      {"GET " + abs + " HTTP/1.1\r\n\r\n", 407},
      {"GET " + abs + " HTTP/1.1\r\nProxy-Authorization: Basic " + platform::base64_encode("qn:wrong") + "\r\n\r\n",
       407},
      {"GET " + abs + " HTTP/1.1\r\n" + creds + "\r\n", 200},
      {"GET " + abs + " HTTP/1.1\r\nproxy-authorization: bAsIc   " + platform::base64_encode("qn:" + g.pw) +
           "  \r\n\r\n",
       200},
      {"GET https://203.0.113.10/ HTTP/1.1\r\n" + creds + "\r\n", 404},
      {"GET /g/" + std::string(32, '0') + "/http/203.0.113.10/ HTTP/1.1\r\n\r\n", 404},
      {"GET /g/" + g.pw + "/gopher/203.0.113.10/ HTTP/1.1\r\n\r\n", 404},
      {"GET /g/" + g.pw + "/http//x HTTP/1.1\r\n\r\n", 404},
      {"GET /g/" + g.pw + "/http/a@203.0.113.10/ HTTP/1.1\r\n\r\n", 404},
      {"GET " + g.base + " HTTP/1.1\r\n\r\n", 404},
      {"GET /blocked HTTP/1.1\r\n\r\n", 404},
      {"GET " + g.base + get_req(up.url() + "/p").substr(4), 200},
  };
  for (const auto& c : cases) {
    auto a = rig::exchange(g.port, c.request);
    EXPECT_EQ(a.status, c.status) << c.request;
    if (c.status != 200) {
      std::string extra = c.status == 407 ? "Proxy-Authenticate: Basic realm=\"guard\"\r\n" : "";
      EXPECT_EQ(a.raw, "HTTP/1.1 " + std::to_string(c.status) + " X\r\n" + extra +
                           "Content-Length: 0\r\nConnection: close\r\n\r\n")
          << c.request;
    }
  }
}

TEST_F(GuardTest, RedirectChains) {
  rig::Server loop("127.0.0.1", [](const rig::SeenRequest&, int fd) { rig::reply(fd, 200, "", "loopback!"); });
  rig::Server lan("192.168.77.1", [](const rig::SeenRequest&, int fd) { rig::reply(fd, 200, "", "lan!"); });
  const std::string loop_url = loop.url(), lan_url = lan.url();
  rig::Server up("203.0.113.10", [&](const rig::SeenRequest& r, int fd) {
    const std::string& t = r.target;
    if (t.starts_with("/hop/")) {
      int n = std::stoi(t.substr(5));
      if (n == 0) return rig::reply(fd, 200, "", "arrived");
      return rig::reply(fd, 302, "Location: /hop/" + std::to_string(n - 1) + "\r\n", "");
    }
    if (t == "/to-ftp") return rig::reply(fd, 301, "Location: ftp://203.0.113.10/x\r\n", "");
    if (t == "/to-drm") return rig::reply(fd, 302, "Location: https://www.netflix.com/\r\n", "");
    if (t == "/no-location") return rig::reply(fd, 304, "", "");
    if (t == "/to-loop") return rig::reply(fd, 302, "Location: " + loop_url + "/secret\r\n", "");
    if (t == "/to-loop-name")
      return rig::reply(fd, 302, "Location: http://loop.test:" + std::to_string(loop.port()) + "/\r\n", "");
    if (t == "/to-lan") return rig::reply(fd, 302, "Location: " + lan_url + "/router\r\n", "");
    if (t == "/to-userinfo") return rig::reply(fd, 302, "Location: http://admin:admin@203.0.113.20/\r\n", "");
    if (t == "/bad-location") return rig::reply(fd, 302, "Location: http://[zz/\r\n", "");
    rig::reply(fd, 404, "", "");
  });
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/hop/5", 200},   {"/hop/6", 508},        {"/to-ftp", 403}, {"/to-drm", 403},      {"/no-location", 502},
      {"/to-loop", 502}, {"/to-loop-name", 502}, {"/to-lan", 502}, {"/to-userinfo", 403}, {"/bad-location", 502},
  };
  for (const auto& c : cases) {
    auto a = through(up.url() + c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(a.body, "arrived");
    }
  }
  EXPECT_EQ(loop.connections(), 0);
  EXPECT_EQ(lan.connections(), 0);
  // A stream the user opened on the LAN may use LAN addresses, never loopback.
  auto direct_lan = through(lan.url() + "/x", "", "GET", true);
  EXPECT_EQ(direct_lan.body, "lan!");
  auto lan_to_loop = through(up.url() + "/to-loop", "", "GET", true);
  EXPECT_EQ(lan_to_loop.status, 502);
  EXPECT_EQ(loop.connections(), 0);
  // The public route refuses a LAN address given directly as well.
  EXPECT_EQ(through(lan.url() + "/x").status, 502);
  EXPECT_EQ(lan.connections(), 1);
}

TEST_F(GuardTest, CredentialsStrippedAcrossOriginsAndCookieJar) {
  rig::Server other("203.0.113.20", [](const rig::SeenRequest&, int fd) { rig::reply(fd, 200, "", "other"); });
  const std::string other_url = other.url();
  rig::Server up("203.0.113.10", [&](const rig::SeenRequest& r, int fd) {
    if (r.target == "/same") return rig::reply(fd, 302, "Set-Cookie: jar1=v1; Path=/\r\nLocation: /final\r\n", "");
    if (r.target == "/cross") return rig::reply(fd, 302, "Location: " + other_url + "/there\r\n", "");
    if (r.target == "/del") return rig::reply(fd, 200, "Set-Cookie: jar1=x; Max-Age=0\r\n", "deleted");
    rig::reply(fd, 200, "", "final");
  });
  auto a = through(up.url() + "/same", "Cookie: c=1\r\nAuthorization: Bearer t\r\n");
  EXPECT_EQ(a.body, "final");
  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("Cookie"), "c=1; jar1=v1");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer t");
  // A later connection to the same origin gets the jar's cookie.
  through(up.url() + "/later");
  EXPECT_EQ(up.requests().back().header("Cookie"), "jar1=v1");
  // Cross-origin: the client's Cookie and Authorization are dropped.
  auto b = through(up.url() + "/cross", "Cookie: c=1\r\nAuthorization: Bearer t\r\n");
  EXPECT_EQ(b.body, "other");
  auto o = other.requests();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_FALSE(o[0].has("Cookie"));
  EXPECT_FALSE(o[0].has("Authorization"));
  // Deleted with max-age=0: no longer sent.
  through(up.url() + "/del");
  through(up.url() + "/after");
  EXPECT_FALSE(up.requests().back().has("Cookie"));
}

TEST(GuardCookieJar, Limits) {
  auto u = *net::parse_url("http://jar.example:81/");
  std::vector<std::string> many;
  for (int i = 0; i < 31; ++i) many.push_back("n" + std::to_string(i) + "=v");
  guardproxy::store_set_cookies(u, many);
  auto all = *guardproxy::jar_cookies_for(u);
  EXPECT_NE(all.find("n29=v"), std::string::npos);
  EXPECT_EQ(all.find("n30=v"), std::string::npos);
  guardproxy::store_set_cookies(u, {"n0=", "n1=v; max-age=-1", " bad\r=x", "=x", std::string(257, 'a') + "=x",
                                    "n2=" + std::string(4097, 'v'), "n3 = new ; Secure"});
  all = *guardproxy::jar_cookies_for(u);
  EXPECT_EQ(all.find("n0="), std::string::npos);
  EXPECT_EQ(all.find("n1="), std::string::npos);
  EXPECT_NE(all.find("n2=v"), std::string::npos);
  EXPECT_TRUE(all.ends_with("n3=new"));
  // Same key for an explicit default port and none.
  EXPECT_EQ(guardproxy::origin_key(*net::parse_url("http://a.com:80/")), "a.com:80");
  EXPECT_EQ(guardproxy::origin_key(*net::parse_url("https://[::1]/")), "[::1]:443");
  // The 65th origin empties the jar first.
  for (int i = 0; i < 64; ++i)
    guardproxy::store_set_cookies(*net::parse_url("http://o" + std::to_string(i) + ".example/"), {"k=v"});
  EXPECT_FALSE(guardproxy::jar_cookies_for(u));
  EXPECT_TRUE(guardproxy::jar_cookies_for(*net::parse_url("http://o63.example/")));
}

TEST_F(GuardTest, PlaylistsAreRewritten) {
  const std::string hls = "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n#EXTINF:4,\nseg0.ts\n";
  std::string huge = "#EXTM3U\n";
  const std::string filler = "#EXT-X-FILLER:" + std::string(4000, 'f') + "\n#EXTINF:4,\nseg.ts\n";
  while (huge.size() < 9u * 1024 * 1024) huge += filler;
  rig::Server up("203.0.113.10", [&](const rig::SeenRequest& r, int fd) {
    if (r.target == "/a.m3u8")
      return rig::reply(fd, 200, "Content-Type: text/plain\r\nContent-Range: bytes 0-9/20\r\n", hls);
    if (r.target == "/partial.m3u8")
      return rig::reply(
          fd, 206,
          "Content-Range: bytes 0-" + std::to_string(hls.size() - 1) + "/" + std::to_string(hls.size()) + "\r\n", hls);
    if (r.target == "/later.m3u8") return rig::reply(fd, 206, "Content-Range: bytes 5-9/100\r\n", hls.substr(5, 5));
    if (r.target == "/huge.m3u8") return rig::reply(fd, 200, "", huge, false);
    if (r.target == "/redir.mpd") return rig::reply(fd, 302, "Location: /dash/final.mpd\r\n", "");
    if (r.target == "/dash/final.mpd")
      return rig::reply(fd, 200, "Content-Type: application/dash+xml\r\n", "<MPD><BaseURL>seg/</BaseURL></MPD>");
    rig::reply(fd, 404, "", "");
  });
  Guard g = guard();
  const std::string G = g.base + "/g/" + g.pw + "/http/203.0.113.10:" + std::to_string(up.port());
  // 200 with a Content-Range that does not start the resource at 0 stays unchanged.
  auto notall = through(up.url() + "/a.m3u8");
  EXPECT_EQ(notall.body, hls);
  auto full = through(up.url() + "/partial.m3u8");
  const std::string want =
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"" + G + "/key.bin\"\n#EXTINF:4,\n" + G + "/seg0.ts\n";
  EXPECT_EQ(full.raw,
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n"
            "Connection: close\r\nCache-Control: no-store\r\nContent-Length: " +
                std::to_string(want.size()) + "\r\n\r\n" + want);
  auto later = through(up.url() + "/later.m3u8");
  EXPECT_EQ(later.status, 206);
  EXPECT_EQ(later.header("Content-Range"), "bytes 5-9/100");
  EXPECT_EQ(later.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(later.body, hls.substr(5, 5));
  // A playlist over 8 MiB is cut there before rewriting.
  auto h = through(up.url() + "/huge.m3u8");
  EXPECT_EQ(h.status, 200);
  std::string cut = huge.substr(0, 8 * 1024 * 1024);
  EXPECT_EQ(h.body, guardproxy::rewrite_playlist(cut, *net::parse_url(up.url() + "/huge.m3u8"), g.base, g.pw,
                                                 g.base + "/blocked"));
  // DASH behind a redirect: relative parts are anchored at the final folder.
  auto d = through(up.url() + "/redir.mpd");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "<MPD><BaseURL>" + G + "/dash/seg/</BaseURL></MPD>");
}

TEST_F(GuardTest, MalformedHeads) {
  rig::Server up("203.0.113.10", [](const rig::SeenRequest&, int fd) { rig::reply(fd, 200, "", "ok"); });
  Guard g = guard();
  std::string route = get_req(up.url() + "/x").substr(4);
  route = route.substr(0, route.find(' '));
  // An over-long request line is cut at 8,192 bytes; the rest is read as a header line.
  auto a = rig::exchange(g.port, "GET " + route + "?" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_LT(up.requests().back().target.size(), 8192u);
  EXPECT_GT(up.requests().back().target.size(), 8000u);
  // Invalid UTF-8 in the request line: closed without a byte.
  EXPECT_TRUE(rig::exchange(g.port, "GET /\xff HTTP/1.1\r\n\r\n").closed_silently);
  // Nothing at all: closed without a byte.
  EXPECT_TRUE(rig::exchange(g.port, "", "127.0.0.1", true).closed_silently);
  // Header lines beyond 100 are not read: a late Proxy-Authorization does not count.
  std::string many;
  for (int i = 0; i < 100; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  const std::string creds = "Proxy-Authorization: Basic " + platform::base64_encode("qn:" + g.pw) + "\r\n";
  EXPECT_EQ(rig::exchange(g.port, "GET " + up.url() + "/ HTTP/1.1\r\n" + many + creds + "\r\n").status, 407);
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "X-H" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(rig::exchange(g.port, "GET " + up.url() + "/ HTTP/1.1\r\n" + fifty + creds + "\r\n").status, 200);
  // An over-long header line is cut; its rest is read as a line of its own.
  auto c = rig::exchange(g.port, "GET " + route + " HTTP/1.1\r\nX-Long: " + std::string(20000, 'b') + "\r\n\r\n");
  EXPECT_EQ(c.status, 200);
  // A head that never ends (end of stream) still gets an answer.
  EXPECT_EQ(rig::exchange(g.port, "GET " + route + " HTTP/1.1\r\nX-A: 1\r\n", "127.0.0.1", true).status, 200);
}

TEST_F(GuardTest, ConnectionLimitAndStalledClients) {
  rig::Server up("203.0.113.10", [](const rig::SeenRequest& r, int fd) {
    if (r.target == "/endless" || r.target == "/endless-with-length") {
      rig::send_all(fd, r.target == "/endless" ? "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
                                               : "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n");
      std::string block(65536, 'x');
      while (rig::send_all(fd, block)) {
      }
      return;
    }
    rig::reply(fd, 200, "", "ok");
  });
  Guard g = guard();
  // A client that asks for an endless body and never reads must not hold up others.
  int stalled = rig::connect_to("127.0.0.1", g.port);
  rig::send_all(stalled, get_req(up.url() + "/endless"));
  // 47 more that send half a head and wait.
  std::vector<int> idle;
  for (int i = 0; i < 47; ++i) {
    int fd = rig::connect_to("127.0.0.1", g.port);
    rig::send_all(fd, "GET /g/");
    idle.push_back(fd);
  }
  // Wait until all 48 are counted.
  for (int i = 0; i < 200 && guardproxy::live_connections() < 48; ++i) usleep(20000);
  ASSERT_EQ(guardproxy::live_connections(), 48);
  auto over = rig::exchange(g.port, get_req(up.url() + "/x"));
  EXPECT_EQ(over.raw, "HTTP/1.1 503 X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  close(idle.back());
  idle.pop_back();
  rig::Answer served;
  for (int i = 0; i < 200; ++i) {
    served = rig::exchange(g.port, get_req(up.url() + "/x"));
    if (served.status != 503) break;
    usleep(20000);
  }
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "ok");
  // A client that hangs up mid-body never takes the process down.
  close(stalled);
  for (int fd : idle) close(fd);
  int hang = rig::connect_to("127.0.0.1", g.port);
  rig::send_all(hang, get_req(up.url() + "/endless"));
  // ...also once the body is long enough to be written by a second thread
  std::vector<char> buf(1 << 20);
  for (size_t got = 0; got < (6u << 20);) {
    ssize_t n = recv(hang, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(hang);
  for (int i = 0; i < 200 && guardproxy::live_connections() > 0; ++i) usleep(20000);
  EXPECT_EQ(through(up.url() + "/x").body, "ok");
  // ...and once a body of known length goes socket to socket: the connection and both
  // of its threads end, and the guard serves on.
  hang = rig::connect_to("127.0.0.1", g.port);
  rig::send_all(hang, get_req(up.url() + "/endless-with-length"));
  for (size_t got = 0; got < (6u << 20);) {
    ssize_t n = recv(hang, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(hang);
  for (int i = 0; i < 200 && guardproxy::live_connections() > 0; ++i) usleep(20000);
  EXPECT_EQ(guardproxy::live_connections(), 0);
  EXPECT_EQ(through(up.url() + "/x").body, "ok");
}

TEST_F(GuardTest, OnlyOurOwnUserMayConnect) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  rig::Server up("203.0.113.10", [](const rig::SeenRequest&, int fd) { rig::reply(fd, 200, "", "ok"); });
  auto url = guardproxy::guarded_url_for(up.url() + "/x");
  ASSERT_TRUE(url);
  // curl exits 52 (empty reply) or 56 (reset): the guard closed without a byte.
  auto curl_as = [&](const std::string& prefix) {
    int st = system((prefix + "curl -s -o /dev/null --noproxy '*' '" + *url + "'").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  int other = curl_as("setpriv --reuid=65534 --regid=65534 --clear-groups ");
  EXPECT_TRUE(other == 52 || other == 56) << other;
  EXPECT_EQ(up.connections(), 0);
  EXPECT_EQ(curl_as(""), 0);
  EXPECT_EQ(up.connections(), 1);
  // The proxy variable children get works with a plain http client.
  auto g = guardproxy::get();
  int st =
      system(("http_proxy='" + guardproxy::proxy_url(*g) + "' curl -s -o /dev/null -f '" + up.url() + "/p'").c_str());
  EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
  EXPECT_EQ(up.connections(), 2);
  EXPECT_FALSE(up.requests().back().has("Proxy-Authorization"));
}

// ---------------------------------------------------------------------------
// Resolver and probe

TEST_F(GuardTest, CheckingResolver) {
  ASSERT_TRUE(rig::dns() && rig::dns()->ok());
  struct Case {
    const char* host_port;
    bool allow_lan;
    const char* error;  // nullptr: resolves
  } cases[] = {
      {"public.test:80", false, nullptr},
      {"v6.test:80", false, nullptr},
      {"mixed.test:80", true, "blocked address"},  // one public, one loopback address
      {"loop.test:80", true, "blocked address"},
      {"LocalHost:80", true, "blocked host"},
      {"x.localhost:80", true, "blocked host"},
      {"localhost.:80", true, "blocked address"},  // not caught by name, caught by address
      {"lan.test:80", true, nullptr},
      {"lan.test:80", false, "blocked address"},
      {"[2001:db8::10]:80", false, nullptr},
      {"[::ffff:127.0.0.1]:80", true, "blocked address"},
  };
  for (const auto& c : cases) {
    auto r = guardproxy::resolve_checked(c.allow_lan, c.host_port);
    if (c.error) {
      EXPECT_FALSE(r) << c.host_port;
      if (!r) {
        EXPECT_EQ(r.error(), c.error) << c.host_port;
      }
    } else {
      EXPECT_TRUE(r) << c.host_port << ": " << (r ? "" : r.error());
    }
  }
  EXPECT_FALSE(guardproxy::resolve_checked(true, "nx.test:80"));
  EXPECT_TRUE(guardproxy::is_lan_url("http://publan.test/"));
  EXPECT_FALSE(guardproxy::is_lan_url("http://public.test/"));
  EXPECT_FALSE(guardproxy::url_allowed(*net::parse_url("http://nx.test/")));
  EXPECT_FALSE(guardproxy::url_allowed(*net::parse_url("ftp://public.test/")));
  EXPECT_TRUE(guardproxy::url_allowed(*net::parse_url("http://public.test/")));
}

TEST_F(GuardTest, DnsRebindingNeverReachesLoopback) {
  ASSERT_TRUE(rig::dns() && rig::dns()->ok());
  rig::Server pub("203.0.113.10", [](const rig::SeenRequest&, int fd) { rig::reply(fd, 200, "", "public"); });
  rig::Server loop(
      "127.0.0.1", [](const rig::SeenRequest&, int fd) { rig::reply(fd, 200, "", "loopback"); }, pub.port());
  ASSERT_TRUE(loop.ok());
  int ok = 0;
  for (int i = 0; i < 8; ++i) {
    auto a = through("http://rebind.test:" + std::to_string(pub.port()) + "/x");
    if (a.status == 200) {
      EXPECT_EQ(a.body, "public");
      ++ok;
    } else {
      EXPECT_EQ(a.status, 502);
    }
  }
  auto p = guardproxy::probe_url("http://rebind.test:" + std::to_string(pub.port()) + "/p");
  (void)p;
  EXPECT_GT(rig::dns()->rebind_queries(), 1);
  EXPECT_EQ(loop.connections(), 0);
}

TEST_F(GuardTest, Probe) {
  rig::Server loop("127.0.0.1", [](const rig::SeenRequest&, int fd) { rig::reply(fd, 200, "", ""); });
  const std::string loop_url = loop.url();
  rig::Server up("203.0.113.10", [&](const rig::SeenRequest& r, int fd) {
    const std::string& t = r.target;
    if (t.starts_with("/hop/")) {
      int n = std::stoi(t.substr(5));
      if (n == 0) return rig::reply(fd, 206, "Content-Range: bytes 0-0/10\r\n", "x");
      return rig::reply(fd, 302, "Location: /hop/" + std::to_string(n - 1) + "#f\r\n", "");
    }
    if (t == "/to-loop") return rig::reply(fd, 302, "Location: " + loop_url + "/\r\n", "");
    if (t == "/bad") return rig::reply(fd, 302, "Location: http://[zz\r\n", "");
    if (t == "/304") return rig::reply(fd, 304, "", "");
    rig::reply(fd, 200, "", "");
  });
  const std::string u = up.url();
  EXPECT_EQ(*guardproxy::probe_url(u + "/hop/5"), u + "/hop/0");
  EXPECT_EQ(guardproxy::probe_url(u + "/hop/6").error(), "too many redirects");
  EXPECT_EQ(guardproxy::probe_url(u + "/to-loop").error(), "blocked url");
  EXPECT_EQ(guardproxy::probe_url(u + "/bad").error(), "bad redirect");
  EXPECT_EQ(*guardproxy::probe_url(u + "/304"), u + "/304");
  EXPECT_EQ(guardproxy::probe_url("http://nx.test/").error(), "blocked url");
  EXPECT_EQ(guardproxy::probe_url("no url").error(), "invalid url");
  EXPECT_EQ(guardproxy::probe_url(loop_url).error(), "blocked url");
  // Nobody listens on this port: the probe gives the URL back unchanged.
  EXPECT_EQ(*guardproxy::probe_url("http://203.0.113.20:9/x"), "http://203.0.113.20:9/x");
  EXPECT_EQ(up.requests().front().header("Range"), "bytes=0-0");
  EXPECT_EQ(loop.connections(), 0);
}

}  // namespace
