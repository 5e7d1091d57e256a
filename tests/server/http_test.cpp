// The loopback server over real HTTP: request rules, direct delivery with ranges, limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "server/server.h"
#include "testutil.h"

namespace {

using namespace srvtest;

// Direct-delivery tests over real HTTP, on a server this suite starts for itself and shares as the
// static srv.
class Direct : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The request helpers report libcurl codes, so libcurl's global state is initialised first.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto s = server::start();
    ASSERT_TRUE(s) << s.error();
    srv = *s;
  }
  static std::shared_ptr<server::Server> srv;

  // A file of `size` bytes whose byte i is (i * 7 + 3) & 255.
  static std::string make_file(const std::string& name, std::size_t size) {
    std::string path = fixture_dir() + "/" + name;
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + 3) & 255);
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
    return path;
  }
  // Rebuilds the inclusive byte range first..last of a make_file file, so a body can be compared
  // against any range; pattern(0, 99) is 100 bytes.
  static std::string pattern(std::size_t first, std::size_t last) {
    std::string s;
    for (std::size_t i = first; i <= last; ++i) s.push_back(static_cast<char>((i * 7 + 3) & 255));
    return s;
  }
  // Registers with no start offset, audio choice, height cap or fps. The mode defaults to direct.
  std::string reg(const std::string& path, const std::string& mode = "direct", bool boost = false) {
    auto u = server::register_file(*srv, path, mode, 0, std::nullopt, 0, 0, boost);
    EXPECT_TRUE(u);
    return *u;
  }
};
std::shared_ptr<server::Server> Direct::srv;

TEST_F(Direct, RangeAnswersTable) {
  std::string url = reg(make_file("k1.mp4", 1000));
  struct Case {
    std::optional<std::string> range;
    long status;
    std::string content_range;  // "<none>" when absent
    std::size_t first, last;    // body bytes (when 200/206)
  } cases[] = {
      {std::nullopt, 200, "<none>", 0, 999},
      {"bytes=0-", 206, "bytes 0-999/1000", 0, 999},
      {"bytes=-500", 206, "bytes 500-999/1000", 500, 999},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=5-2", 416, "bytes */1000", 0, 0},
      {"bytes=0-99,200-299", 206, "bytes 0-99/1000", 0, 99},
      {"bytes=0-99999999", 206, "bytes 0-999/1000", 0, 999},
      {"items=0-5", 206, "bytes 0-999/1000", 0, 999},
      {"bytes", 206, "bytes 0-999/1000", 0, 999},
      {"bytes=+5-9", 206, "bytes 5-9/1000", 5, 9},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
      {"bytes=x-", 416, "bytes */1000", 0, 0},
      {"bytes=999-", 206, "bytes 999-999/1000", 999, 999},
  };
  for (const auto& c : cases) {
    std::vector<std::string> h;
    if (c.range) h.push_back("Range: " + *c.range);
    auto r = get(url, h);
    SCOPED_TRACE(c.range ? *c.range : "<no range>");
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.h("content-range"), c.content_range);
    EXPECT_EQ(r.h("access-control-allow-origin"), "http://ovs.localhost");
    // A 416 carries an empty body, and the range and type checks below do not apply to it.
    if (c.status == 416) {
      EXPECT_EQ(r.body, "");
      continue;
    }
    EXPECT_EQ(r.body, pattern(c.first, c.last));
    // Length is inclusive, so "bytes=+5-9" gives 9 - 5 + 1 = 5 bytes.
    EXPECT_EQ(r.h("content-length"), std::to_string(c.last - c.first + 1));
    EXPECT_EQ(r.h("content-type"), "video/mp4");
    EXPECT_EQ(r.h("accept-ranges"), "bytes");
    EXPECT_EQ(r.h("cache-control"), "no-store");
  }
}

TEST_F(Direct, EmptyFileNeverHasARange) {
  std::string url = reg(make_file("empty.webm", 0));
  auto r = get(url);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.h("content-length"), "0");
  EXPECT_EQ(r.h("access-control-allow-origin"), "http://ovs.localhost");
  EXPECT_EQ(r.body, "");
  for (std::string range : {"bytes=0-", "bytes=-5", "items=1-2", "bytes=0-0"}) {
    r = get(url, {"Range: " + range});
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(r.h("content-range"), "bytes */0") << range;
    EXPECT_EQ(r.h("access-control-allow-origin"), "http://ovs.localhost");
  }
}

TEST_F(Direct, HostRule) {
  std::string url = reg(make_file("host.mp3", 10));
  // tail starts at the port, so tail.substr(0, tail.find('/')) is the server's own port number.
  std::string tail = url.substr(std::string("http://127.0.0.1:").size());
  struct Case {
    std::string host_header;
    long status;
  } cases[] = {
      {"Host: localhost:" + tail.substr(0, tail.find('/')), 403},
      {"Host:", 403},  // no Host header at all
      {"Host: 127.0.0.1", 403},
      {"Host: 127.0.0.10:80", 403},
      {"Host: 127.0.0.1:", 200},  // the port is not compared
      {"Host: 127.0.0.1:1", 200},
  };
  for (const auto& c : cases) {
    auto r = get(url, {c.host_header, "Origin: ovs://localhost"});
    EXPECT_EQ(r.status, c.status) << c.host_header;
    // A refused request gets neither a cross-origin header nor a body. A served one echoes the
    // allowed origin and gets the .mp3 file's audio/mpeg type.
    if (c.status == 403) {
      EXPECT_FALSE(r.has("access-control-allow-origin")) << c.host_header;
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(r.h("access-control-allow-origin"), "ovs://localhost");
      EXPECT_EQ(r.h("content-type"), "audio/mpeg");
    }
  }
}

TEST_F(Direct, TargetsTokensAndOrigins) {
  std::string url = reg(make_file("t.mkv", 10));
  std::string base = "http://127.0.0.1:" + std::to_string(srv->port);
  // The token is the URL's last path segment.
  std::string token = url.substr(url.rfind('/') + 1);
  struct Case {
    std::string target;
    long status;
  } cases[] = {
      {"/m/" + token, 200},
      {"/m/" + token + "?x=1", 200},
      {"/m/" + token + "/", 404},
      {"/M/" + token, 404},
      {"/m/", 404},
      {"/", 404},
      {"/m/" + server::random_token(), 404},
      {"/m/%2e%2e/" + token, 404},
  };
  for (const auto& c : cases) {
    auto r = get(base + c.target, {"Origin: https://evil.example"});
    EXPECT_EQ(r.status, c.status) << c.target;
    // An origin outside the allowed three is never echoed. The default value is sent even on 404.
    EXPECT_EQ(r.h("access-control-allow-origin"), "http://ovs.localhost") << c.target;
  }
  for (std::string o : {"ovs://localhost", "http://ovs.localhost", "https://ovs.localhost"})
    EXPECT_EQ(get(url, {"Origin: " + o}).h("access-control-allow-origin"), o);
  // any method is served the same way
  auto r = fetch(Req{url, {}, "PROPFIND"});
  // PROPFIND gets the full 10-byte body, just as GET does.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 10u);
  r = fetch(Req{url, {}, "HEAD"});
  EXPECT_EQ(r.status, 200);
  // HEAD reports the real length with no body.
  EXPECT_EQ(r.h("content-length"), "10");
}

TEST_F(Direct, DeletedTruncatedAndEvictedFiles) {
  std::string path = make_file("gone.mp4", 5000);
  std::string url = reg(path);
  EXPECT_EQ(get(url).body.size(), 5000u);
  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  auto r = get(url);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, pattern(0, 99));
  r = get(url, {"Range: bytes=200-"});
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.h("content-range"), "bytes */100");
  ::unlink(path.c_str());
  r = get(url);
  // Once the file is deleted, the answer is 404 without a cross-origin header.
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(r.has("access-control-allow-origin"));  // file cannot be opened: no cross-origin header

  // an evicted token stays dead
  std::string keep = make_file("evict.mp4", 10);
  std::string first = reg(keep);
  // kMaxEntries further registrations, even with empty source lists, push the first token out. Its
  // answer is then 404 with the cross-origin header, unlike a deleted file.
  for (std::size_t i = 0; i < server::kMaxEntries; ++i) (void)server::register_stream(*srv, {}, "remux", 0, {});
  r = get(first);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.h("access-control-allow-origin"), "http://ovs.localhost");
}

TEST_F(Direct, FileShrinkingDuringTheAnswerEndsTheConnection) {
  // After a first 4096 bytes of a 64 MiB answer arrive, the file is cut to 1 MiB. The connection
  // must close with fewer than 64 MiB sent in total.
  std::string path = make_file("shrink.mp4", 64 << 20);
  std::string url = reg(path);
  int fd = connect_to(srv->port);
  ASSERT_GE(fd, 0);
  send_text(fd, "GET " + url.substr(url.find("/m/")) + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
  char buf[4096];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  ASSERT_EQ(::truncate(path.c_str(), 1 << 20), 0);
  std::string rest = read_all(fd, 10000);
  ::close(fd);
  EXPECT_LT(rest.size(), static_cast<std::size_t>(64 << 20));  // short body, connection closed
}

// Three clients drop out after 100000 bytes of a 32 MiB answer. The server must then still serve a
// suffix range.
TEST_F(Direct, PlayerLeavingMidBodyLeavesTheServerServing) {
  std::string path = make_file("leave.mp4", 32 << 20);
  std::string url = reg(path);
  for (int i = 0; i < 3; ++i) {
    auto r = fetch(Req{url, {}, "GET", 100000});  // stop reading early: the connection is dropped
    EXPECT_EQ(r.status, 200);
  }
  auto r = get(url, {"Range: bytes=-10"});
  EXPECT_EQ(r.status, 206);
  // 32 << 20 is 33554432, so the last ten bytes are 33554422 to 33554431.
  EXPECT_EQ(r.body, pattern((32 << 20) - 10, (32 << 20) - 1));
  ::unlink(path.c_str());
}

TEST_F(Direct, KeepAliveServesSeveralRangesOnOneConnection) {
  std::string url = reg(make_file("ka.mp4", 4096));
  std::string target = url.substr(url.find("/m/"));
  int fd = connect_to(srv->port);
  ASSERT_GE(fd, 0);
  // two requests pipelined, then one more
  send_text(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:9\r\nRange: bytes=0-9\r\n\r\nGET " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1:9\r\nRange: bytes=10-19\r\n\r\n");
  std::string got;
  EXPECT_TRUE(eventually([&] {
    char buf[8192];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    // Reading continues until the second range's bytes, pattern(10, 19), have arrived.
    return got.find(pattern(10, 19)) != std::string::npos;
  }));
  EXPECT_NE(got.find("Content-Range: bytes 0-9/4096"), std::string::npos);
  EXPECT_NE(got.find("Content-Range: bytes 10-19/4096"), std::string::npos);
  // HTTP/1.0 with no keep-alive header makes the server close after this answer. read_all can
  // therefore read to the end, and the suffix "-3" of 4096 bytes is 4093 to 4095.
  send_text(fd, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:9\r\nRange: bytes=-3\r\n\r\n");
  std::string last = read_all(fd);  // HTTP/1.0 without keep-alive: closed after the answer
  ::close(fd);
  EXPECT_NE(last.find("206"), std::string::npos);
  EXPECT_TRUE(last.ends_with(pattern(4093, 4095)));
}

TEST_F(Direct, BadAndOversizedRequests) {
  int fd = connect_to(srv->port);
  // A line that is not a request gets 400.
  send_text(fd, "NOT A REQUEST\r\n\r\n");
  EXPECT_TRUE(read_all(fd).starts_with("HTTP/1.1 400"));
  ::close(fd);

  fd = connect_to(srv->port);
  // A head with a 100000-byte header value gets 413.
  send_text(fd, "GET /m/x HTTP/1.1\r\nHost: 127.0.0.1:1\r\nX: " + std::string(100000, 'a') + "\r\n\r\n");
  EXPECT_TRUE(read_all(fd).starts_with("HTTP/1.1 413"));
  ::close(fd);

  fd = connect_to(srv->port);
  // A POST to an unknown token gets 404 once its 5-byte body has been read.
  send_text(fd, "POST /m/x HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_TRUE(read_all(fd, 500).starts_with("HTTP/1.1 404"));  // a small body is read and ignored
  ::close(fd);
}

// Heads nginx refuses are refused alike (the codes are nginx's, checked against it): a
// folded header line, two Host headers, and a Transfer-Encoding nginx does not take.
TEST_F(Direct, HeadsThatNginxRefuses) {
  std::string url = reg(make_file("heads.mp4", 1000));
  std::string target = url.substr(url.find("/m/"));
  // Connection: close on every row lets read_all return as soon as the server has answered.
  std::string host = "Host: 127.0.0.1:" + std::to_string(srv->port) + "\r\nConnection: close\r\n";
  struct Case {
    std::string head;
    const char* status;
  } cases[] = {
      {"GET " + target + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200"},
      {"GET " + target + " HTTP/1.1\r\n" + host + "X-A: 1\r\n  folded\r\n\r\n", "HTTP/1.1 400"},
      {"GET " + target + " HTTP/1.1\r\n" + host + "X-A: 1\r\n\tfolded\r\n\r\n", "HTTP/1.1 400"},
      {"GET " + target + " HTTP/1.1\r\n" + host + "Host: 127.0.0.1:1\r\n\r\n", "HTTP/1.1 400"},
      {"GET " + target + " HTTP/1.1\r\n" + host + "Host: other\r\n\r\n", "HTTP/1.1 400"},
      {"GET " + target + " HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501"},
      {"GET " + target + " HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 501"},
      {"GET " + target + " HTTP/1.0\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"GET " + target + " HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"GET " + target + " HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"GET " + target + " HTTP/1.1\r\n" + host + "Transfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n", "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    int fd = connect_to(srv->port);
    send_text(fd, c.head);
    std::string got = read_all(fd, 2000);
    ::close(fd);
    // Only the status line is compared, and a failure shows the request and the first line
    // received.
    EXPECT_TRUE(got.starts_with(c.status)) << c.head << "\n--> " << got.substr(0, got.find('\r'));
  }
}

// A 256 KiB file is fetched by 49 and then 256 concurrent clients, each on its own registration
// and thread. Refusals (a 503, or a connection curl saw closed or reset) are counted separately
// and must stay at zero.
TEST_F(Direct, ConcurrentStreams) {
  std::string path = make_file("conc.mp4", 256 << 10);
  std::string body = slurp(path);
  for (int n : {49, 256}) {
    std::vector<std::string> urls;
    for (int i = 0; i < n; ++i) urls.push_back(reg(path));
    std::vector<Reply> replies(static_cast<std::size_t>(n));
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i)
      ts.emplace_back([&, i] { replies[static_cast<std::size_t>(i)] = get(urls[static_cast<std::size_t>(i)]); });
    for (auto& t : ts) t.join();
    int ok = 0, busy = 0;
    for (const auto& r : replies) {
      if (r.status == 200 && r.body == body) ++ok;
      else if (r.status == 503 || (r.status == 0 && (r.code == CURLE_GOT_NOTHING || r.code == CURLE_RECV_ERROR ||
                                                     r.code == CURLE_SEND_ERROR)))
        ++busy;  // refused: over the connection cap
      else ADD_FAILURE() << "status " << r.status << " curl " << r.code << " body " << r.body.size();
    }
    EXPECT_EQ(ok, n);  // far below the connection cap: nobody is refused
    EXPECT_EQ(busy, 0);
  }
  // Every connection must be released once all clients have finished.
  EXPECT_TRUE(eventually([&] { return server::http::live_connections(*srv->listener) == 0; }));
}

// Limits are checked on a server of their own with small numbers.
struct SmallServer {
  std::shared_ptr<server::Server> srv;
  std::string url, path;
  explicit SmallServer(std::size_t cap, std::chrono::milliseconds head = std::chrono::milliseconds(300)) {
    server::Options o;
    o.limits.max_connections = cap;
    o.limits.head_timeout = head;
    // The keep-alive wait between requests is set long (30000 ms) so it never masks the head
    // deadline under test.
    o.limits.idle_timeout = std::chrono::milliseconds(30000);
    auto s = server::start(o);
    EXPECT_TRUE(s) << s.error();
    srv = *s;
    path = fixture_dir() + "/cap.mp4";
    std::ofstream(path) << "0123456789";
    url = *server::register_file(*srv, path, "direct", 0, {}, 0, 0, false);
  }
  int live() const { return server::http::live_connections(*srv->listener); }
  std::string target() const { return url.substr(url.find("/m/")); }
};

// Connections that never send a whole head (idle holders, slowloris) cannot shut out a
// real player: they wait without a thread, newcomers push them out at the cap, and an
// unfinished head is answered 408 and closed at its deadline.
TEST(Limits, IdleAndTricklingConnectionsDoNotShutOutAPlayer) {
  // Cap 8 with a 5000 ms head deadline. Four connections send nothing and four send half a head,
  // filling every slot before any player arrives.
  SmallServer s(8, std::chrono::milliseconds(5000));
  int baseline_threads = thread_count();
  std::vector<int> holders;
  for (int i = 0; i < 4; ++i) holders.push_back(connect_to(s.srv->port));  // idle
  for (int i = 0; i < 4; ++i) {                                            // trickling
    int fd = connect_to(s.srv->port);
    send_text(fd, "GET " + s.target() + " HTTP/1.1\r\nHo");
    holders.push_back(fd);
  }
  // All eight holders must be counted as live before players come.
  ASSERT_TRUE(eventually([&] { return s.live() == 8; }));
  // waiting connections hold no threads: at most the few idle accepting threads remain
  EXPECT_TRUE(eventually([&] { return thread_count() <= baseline_threads + 4; })) << thread_count();
  // every slot is held, yet players get their answers, again and again
  for (int i = 0; i < 6; ++i) {
    auto r = get(s.url);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "0123456789");
  }
  EXPECT_LE(s.live(), 8);
  // the trickling heads went first; what is left of them gets 408 at the deadline
  int answered_408 = 0, closed_quietly = 0;
  for (int fd : holders) {
    // Each holder is either answered 408 at its deadline or was pushed out and closed with no
    // reply. 15000 leaves room for the 5000 ms deadline.
    std::string a = read_all(fd, 15000);
    if (a.starts_with("HTTP/1.1 408")) ++answered_408;
    else if (a.empty()) ++closed_quietly;
    else ADD_FAILURE() << a;
    ::close(fd);
  }
  // All eight holders end one of these two ways; any other reply already failed above.
  EXPECT_EQ(answered_408 + closed_quietly, 8);
  EXPECT_TRUE(eventually([&] { return s.live() == 0; }));
}

TEST(Limits, HeadDeadlinesAndIdleKeepAlive) {
  // Cap 16 with a 300 ms head deadline.
  SmallServer s(16, std::chrono::milliseconds(300));
  // a head that never completes is answered 408 and closed, on a new connection...
  int slow = connect_to(s.srv->port);
  send_text(slow, "GET " + s.target() + " HTTP/1.1\r\nHo");
  EXPECT_TRUE(read_all(slow, 5000).starts_with("HTTP/1.1 408"));
  ::close(slow);
  // ...and on a kept-alive one after a first answer
  int kept = connect_to(s.srv->port);
  send_text(kept, "GET " + s.target() + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
  char buf[4096];
  ASSERT_GT(::recv(kept, buf, sizeof buf, 0), 0);
  // The 600 ms gap is twice the head deadline. The connection survives it because the wait between
  // requests uses the 30000 ms idle timeout instead.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // idle: the keep-alive wait is long
  send_text(kept, "GET " + s.target() + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
  std::string second;
  ASSERT_TRUE(eventually([&] {
    // MSG_DONTWAIT keeps each eventually pass from blocking while the answer is gathered.
    ssize_t n = ::recv(kept, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) second.append(buf, static_cast<std::size_t>(n));
    return second.find("0123456789") != std::string::npos;
  }));
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200")) << second;
  // Half a head on the kept-alive connection falls under the head deadline again and gets 408.
  send_text(kept, "GET " + s.target() + " HTTP/1.1\r\nHo");
  EXPECT_TRUE(read_all(kept, 5000).starts_with("HTTP/1.1 408"));
  ::close(kept);
  // a connection that sends nothing at all is closed at the head deadline too
  int silent = connect_to(s.srv->port);
  // A connection that never sends a byte is closed at the deadline with an empty reply, not 408.
  EXPECT_EQ(read_all(silent, 5000), "");
  ::close(silent);
  EXPECT_TRUE(eventually([&] { return s.live() == 0; }));
}

// Only when every connection is busy answering does a newcomer get 503.
TEST(Limits, BusyConnectionsAtTheCapRefuseNewcomers) {
  // Cap of two connections against a 64 MiB file.
  SmallServer s(2);
  std::string big = fixture_dir() + "/cap-big.mp4";
  {
    std::ofstream f(big, std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) f << block;
  }
  auto url = *server::register_file(*s.srv, big, "direct", 0, {}, 0, 0, false);
  std::vector<int> streams;
  for (int i = 0; i < 2; ++i) {
    int fd = connect_to(s.srv->port);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    send_text(fd, "GET " + url.substr(url.find("/m/")) + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
    char b[64];
    ASSERT_GT(::recv(fd, b, sizeof b, 0), 0);  // the stream is running (and stalls on our window)
    streams.push_back(fd);
  }
  // Both slots hold running answers with nothing to push out, so a third client gets 503.
  EXPECT_EQ(get(s.url).status, 503);
  ::close(streams.back());
  streams.pop_back();
  // Freeing one slot lets the next player be served.
  ASSERT_TRUE(eventually([&] { return s.live() == 1; }));
  EXPECT_EQ(get(s.url).status, 200);
  for (int fd : streams) ::close(fd);
  EXPECT_TRUE(eventually([&] { return s.live() == 0; }));
  // idle worker threads retire after ten seconds
}

// 256 players each holding a running stream, and one more arriving: all are served, and
// the threads go back to the baseline afterwards.
TEST(Limits, TwoHundredFiftySixPlayersAndOneMore) {
  // Default limits, with 256 players each stalled on a 16 MiB answer through a 4096-byte receive
  // buffer.
  server::Options o;
  auto made = server::start(o);
  ASSERT_TRUE(made) << made.error();
  auto srv = *made;
  std::string big = fixture_dir() + "/players.mp4";
  {
    std::ofstream f(big, std::ios::binary);
    std::string block(1 << 20, 'p');
    for (int i = 0; i < 16; ++i) f << block;
  }
  auto url = *server::register_file(*srv, big, "direct", 0, {}, 0, 0, false);
  std::string head = "GET " + url.substr(url.find("/m/")) + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n";
  int baseline_threads = thread_count();
  std::vector<int> players;
  for (int i = 0; i < 256; ++i) {
    int fd = connect_to(srv->port);
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    send_text(fd, head);
    players.push_back(fd);
  }
  int served = 0;
  for (int fd : players) {
    std::string got;
    // The result of eventually is ignored on purpose: a player that gets nothing is simply not
    // counted. "HTTP/1.1 200" is exactly 12 bytes.
    eventually([&] {
      char b[64];
      ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
      if (n > 0) got.append(b, static_cast<std::size_t>(n));
      return got.size() >= 12;
    });
    served += got.starts_with("HTTP/1.1 200");
  }
  EXPECT_EQ(served, 256);
  // One more client, beyond the 256 held streams, still gets its 10-byte range.
  auto r = fetch(Req{url, {"Range: bytes=0-9"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "pppppppppp");
  for (int fd : players) ::close(fd);
  EXPECT_TRUE(eventually([&] { return server::http::live_connections(*srv->listener) == 0; }, 10000));
  // After every player closes, worker threads must drop back to the count taken before the players
  // connected.
  EXPECT_TRUE(eventually([&] { return thread_count() <= baseline_threads; }, 30000));
}

// Another user's process on this machine gets nothing: the connection is closed unread.
TEST(Limits, OtherUsersAreNotServed) {
  // Running a client as another user needs root, so the test is skipped otherwise.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  SmallServer s(16);
  // curl as "nobody": an empty reply (52) or a reset (56), never an answer
  std::string out = fixture_dir() + "/other-user.txt";
  // curl runs as uid and gid 65534. Exit code 52 (empty reply) or 56 (receive failure), with
  // http_code printed as "000", means no answer was sent.
  int rc =
      sh("setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -o /dev/null -w '%{http_code}' --noproxy '*' '" +
         s.url + "' > '" + out + "'");
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_TRUE(WEXITSTATUS(rc) == 52 || WEXITSTATUS(rc) == 56) << WEXITSTATUS(rc);
  EXPECT_EQ(slurp(out), "000");
  EXPECT_EQ(get(s.url).status, 200);  // our own user is served
}

TEST(Limits, BindFailureText) {
  server::Options o;
  // Binding to an address this machine does not have makes start fail, and its error text must
  // begin with "bind loopback".
  o.bind = "203.0.113.7:0";  // not an address of this machine
  auto s = server::start(o);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("bind loopback")) << s.error();
}

// A boosted direct answer reads ahead from the requested offset to the end of the file. When
// several read-aheads start, only the newest keeps going, and at most three run at once.
TEST_F(Direct, BoostedReadAheadWarmsToTheEndAndOnlyTheNewestKeepsReading) {
  std::string path = make_file("boost.mp4", 24 << 20);
  auto before = server::read_ahead_bytes();
  // The range starts at 8388608, which is 8 MiB into a 24 MiB file.
  auto r = get(reg(path, "direct", true), {"Range: bytes=8388608-8388617"});
  EXPECT_EQ(r.status, 206);
  ASSERT_TRUE(eventually([] { return server::READ_AHEAD_RUNNING.load() == 0; }, 20000));
  // Read-ahead covers 24 MiB - 8 MiB = 16 MiB = 16777216 bytes, exactly the part from the
  // requested offset to the end.
  EXPECT_EQ(server::read_ahead_bytes() - before, static_cast<std::uint64_t>(16 << 20));

  // four in a row: at most three threads; the older ones stop at their next step
  std::string big = make_file("boost-big.mp4", 96 << 20);
  before = server::read_ahead_bytes();
  for (int i = 0; i < 4; ++i) {
    // Each of the four calls asks for the whole 96 MiB file, and the running count must never pass
    // three.
    server::spawn_read_ahead(big, 0, 96 << 20);
    EXPECT_LE(server::READ_AHEAD_RUNNING.load(), 3);
  }
  ASSERT_TRUE(eventually([] { return server::READ_AHEAD_RUNNING.load() == 0; }, 20000));
  // Older threads stop after their next step, so the total read stays within two steps for each of
  // at most three threads.
  EXPECT_LE(server::read_ahead_bytes() - before, 3u * 2u * server::kReadAheadStep);
  ::unlink(big.c_str());
}

}  // namespace
