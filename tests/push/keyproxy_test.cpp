// The key proxy against real peers: ffmpeg publishing through it to nginx's RTMP module, and
// RTMPS through stunnel with a test certificate authority.
#include "push/keyproxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "push/roots.h"
#include "push/targets.h"
#include "rig.h"

namespace {

using namespace std::chrono_literals;

std::string random_key(std::string_view prefix) {
  auto ph = rtmpkey::placeholder(16, {});
  return std::string(prefix) + (ph ? *ph : "fallbackkey0001");
}

push::TlsSources tls_ok() {
  return {[] { return true; }, [] { return true; }};
}

// Waits until the proxy reports an end (an error or a publish) or the relay is gone.
void wait_for(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
}

struct RelayRun {
  int code = -1;
  std::string log;      // the relay's standard error
  std::string cmdline;  // as another process reads it while the relay runs
};

// Runs the relay as the push starts it in proxy mode, reading its command line from /proc while
// it runs.
RelayRun run_relay(const std::string& flv, const push::KeyProxyConfig& c, int port) {
  auto cmd = platform::make_command("ffmpeg", pushrig::proxy_relay_args(flv, c.app, c.playpath, c.tc_url, port));
  cmd.err = platform::Stdio::Pipe;
  cmd.out = platform::Stdio::Null;
  RelayRun r;
  auto child = platform::spawn(cmd);
  if (!child) return r;
  // Read once the child runs ffmpeg (right after the start it may still be the spawner's copy).
  for (int i = 0; i < 500 && r.cmdline.find("-rtmp_playpath") == std::string::npos; ++i) {
    r.cmdline = pushrig::cmdline_of(child->pid);
    if (r.cmdline.find("-rtmp_playpath") == std::string::npos) std::this_thread::sleep_for(10ms);
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(child->err.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.log.append(buf, static_cast<std::size_t>(n));
  }
  auto code = platform::wait(*child);
  r.code = code ? *code : -1;
  return r;
}

class KeyProxyE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    flv_dir = new testutil::TempDir();
    ASSERT_TRUE(pushrig::make_flv(*flv_dir / "clip.flv", 2));
  }
  static void TearDownTestSuite() { delete flv_dir; }
  static std::string flv() { return *flv_dir / "clip.flv"; }
  static testutil::TempDir* flv_dir;
};
testutil::TempDir* KeyProxyE2E::flv_dir = nullptr;

// The stream key reaches nginx only through the proxy: nginx's on_publish hook (which refuses
// every other name) logs the real key, application and tcUrl, while the relay's command line
// and its log hold only the placeholders. Once with the key as the playpath, once with the key
// reaching into the application.
TEST_F(KeyProxyE2E, PublishesTheRealKeyToNginx) {
  struct Case {
    const char* what;
    bool key_in_app;
  } cases[] = {{"key as playpath", false}, {"key reaches into the application", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string key = random_key("sk_");
    pushrig::Nginx nginx;
    ASSERT_TRUE(nginx.start(key));
    std::string base = "rtmp://127.0.0.1:" + std::to_string(nginx.rtmp_port);
    push::TargetIn in =
        c.key_in_app ? push::TargetIn{"d1", base, "live/" + key} : push::TargetIn{"d1", base + "/live", key};
    std::vector<std::string> mask;
    auto t = push::prepare_target(in, mask, tls_ok());
    ASSERT_TRUE(t && t->proxy && !t->direct);
    const auto& cfg = *t->proxy;
    ASSERT_EQ(cfg.pairs.size(), c.key_in_app ? 3u : 1u);
    if (c.key_in_app) {
      EXPECT_NE(cfg.app, "live");
    }

    auto proxy = rtmpkey::start_proxy(cfg);
    ASSERT_TRUE(proxy) << proxy.error();
    RelayRun r = run_relay(flv(), cfg, (*proxy)->port());
    wait_for([&] { return (*proxy)->published() || !(*proxy)->error().empty(); });

    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_TRUE((*proxy)->published());
    EXPECT_EQ((*proxy)->error(), "");
    std::string log = nginx.access_log();
    EXPECT_NE(log.find("name=" + key + "&"), std::string::npos) << log;
    EXPECT_NE(log.find("app=live&"), std::string::npos) << log;
    EXPECT_NE(log.find("tcurl=" + base + "/live&"), std::string::npos) << log;
    EXPECT_NE(log.find("\" 200 "), std::string::npos) << log;
    EXPECT_NE(nginx.recording(key), "");
    // No other process could see the key.
    EXPECT_EQ(r.cmdline.find(key), std::string::npos) << r.cmdline;
    EXPECT_NE(r.cmdline.find(cfg.playpath), std::string::npos) << r.cmdline;
    EXPECT_EQ(r.log.find(key), std::string::npos) << r.log;
  }
}

// RTMPS: the proxy speaks TLS to stunnel (in front of nginx), checking the server's certificate
// against the test root alone, by DNS name with SNI and by IP address.
TEST_F(KeyProxyE2E, PublishesOverTls) {
  pushrig::TestCa ca;
  ASSERT_TRUE(ca.make());
  auto config = rtmpkey::build_tls_config(std::vector<std::string>{ca.ca_der});
  ASSERT_TRUE(config) << config.error();
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    std::string key = random_key("tls_");
    pushrig::Nginx nginx;
    ASSERT_TRUE(nginx.start(key));
    pushrig::Stunnel tunnel;
    ASSERT_TRUE(tunnel.start(ca, nginx.rtmp_port));
    std::vector<std::string> mask;
    auto t = push::prepare_target({"d2", "rtmps://" + host + ":" + std::to_string(tunnel.port) + "/live", key}, mask,
                                  tls_ok());
    ASSERT_TRUE(t && t->proxy);
    auto cfg = *t->proxy;
    EXPECT_TRUE(cfg.tls);
    cfg.tls_config = *config;
    auto proxy = rtmpkey::start_proxy(cfg);
    ASSERT_TRUE(proxy) << proxy.error();
    RelayRun r = run_relay(flv(), cfg, (*proxy)->port());
    wait_for([&] { return (*proxy)->published() || !(*proxy)->error().empty(); });
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_TRUE((*proxy)->published());
    EXPECT_EQ((*proxy)->error(), "");
    EXPECT_NE(nginx.access_log().find("name=" + key + "&"), std::string::npos) << nginx.access_log();
    EXPECT_EQ(r.cmdline.find(key), std::string::npos) << r.cmdline;
    EXPECT_NE(r.cmdline.find(cfg.playpath), std::string::npos) << r.cmdline;
  }
}

// A server whose certificate chains to none of our roots fails the handshake with a "tls: "
// text naming the certificate problem; masked, the error holds no secret.
TEST_F(KeyProxyE2E, WrongRootFailsWithTheCertificateProblem) {
  pushrig::TestCa ca, other;
  ASSERT_TRUE(ca.make());
  ASSERT_TRUE(other.make("Some Other Root"));
  auto config = rtmpkey::build_tls_config(std::vector<std::string>{other.ca_der});
  ASSERT_TRUE(config);
  std::string key = random_key("wr_");
  pushrig::Nginx nginx;
  ASSERT_TRUE(nginx.start(key));
  pushrig::Stunnel tunnel;
  ASSERT_TRUE(tunnel.start(ca, nginx.rtmp_port));
  std::vector<std::string> mask;
  auto t =
      push::prepare_target({"d3", "rtmps://localhost:" + std::to_string(tunnel.port) + "/live", key}, mask, tls_ok());
  ASSERT_TRUE(t && t->proxy);
  auto cfg = *t->proxy;
  cfg.tls_config = *config;
  auto proxy = rtmpkey::start_proxy(cfg);
  ASSERT_TRUE(proxy);
  RelayRun r = run_relay(flv(), cfg, (*proxy)->port());
  wait_for([&] { return !(*proxy)->error().empty(); });
  EXPECT_NE(r.code, 0);
  std::string err = (*proxy)->error();
  EXPECT_TRUE(err.starts_with("tls: ")) << err;
  EXPECT_NE(err.find("certificate"), std::string::npos) << err;
  EXPECT_FALSE((*proxy)->published());
  std::string shown = push::mask_secrets(err + " " + t->url, mask);
  EXPECT_EQ(shown.find(key), std::string::npos) << shown;
  EXPECT_EQ(nginx.access_log().find(key), std::string::npos);
}

// A plain TCP server that keeps what it receives (the upstream of the proxy tests below).
struct Sink {
  platform::UniqueFd listener;
  int port = 0;
  std::string received;
  std::thread t;
  Sink() {
    listener = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener.fd, 4);
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    t = std::thread([this] {
      int c = ::accept(listener.fd, nullptr, nullptr);
      if (c < 0) return;
      ::send(c, "hello", 5, MSG_NOSIGNAL);
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) received.append(buf, static_cast<std::size_t>(n));
      ::close(c);
    });
  }
  ~Sink() {
    ::shutdown(listener.fd, SHUT_RDWR);
    if (t.joinable()) t.join();
  }
};

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

push::KeyProxyConfig plain_config(int port) {
  push::KeyProxyConfig c;
  c.host = "127.0.0.1";
  c.port = static_cast<std::uint16_t>(port);
  c.pairs = {{"Placeholder01", "RealValue0001"}};
  return c;
}

// Another user's process that connects first is closed and does not take the one shot; our own
// connection then goes through (bytes both ways). Needs root to act as another user.
TEST(KeyProxy, ForeignPeerDoesNotTakeTheShot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Sink sink;
  auto proxy = rtmpkey::start_proxy(plain_config(sink.port));
  ASSERT_TRUE(proxy);
  int port = (*proxy)->port();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = connect_to(port);
    if (fd < 0) ::_exit(4);
    ::send(fd, "foreign", 7, MSG_NOSIGNAL);
    char byte;
    ::_exit(::recv(fd, &byte, 1, 0) <= 0 ? 0 : 5);  // closed without a byte
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  std::string hs(3073, 'h');
  ::send(fd, hs.data(), hs.size(), MSG_NOSIGNAL);
  char hello[5];
  ASSERT_EQ(::recv(fd, hello, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(hello, 5), "hello");
  ::shutdown(fd, SHUT_WR);
  read_all(fd);
  ::close(fd);
  EXPECT_EQ((*proxy)->error(), "");
}

// The proxy's own failures, each recorded once as its first error.
TEST(KeyProxy, RecordsItsFailures) {
  {  // nobody connects
    auto proxy = rtmpkey::start_proxy(plain_config(1), {.accept = 200ms});
    ASSERT_TRUE(proxy);
    wait_for([&] { return !(*proxy)->error().empty(); });
    EXPECT_EQ((*proxy)->error(), "proxy: no connection");
  }
  {  // the server refuses
    int closed = pushrig::free_port();
    auto proxy = rtmpkey::start_proxy(plain_config(closed));
    ASSERT_TRUE(proxy);
    int fd = connect_to((*proxy)->port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_all(fd), "");  // the relay sees a closed connection
    ::close(fd);
    wait_for([&] { return !(*proxy)->error().empty(); });
    EXPECT_TRUE((*proxy)->error().starts_with("connect: Connection refused")) << (*proxy)->error();
  }
  {  // dropping the handle while waiting ends the proxy quietly
    auto proxy = rtmpkey::start_proxy(plain_config(1));
    ASSERT_TRUE(proxy);
    auto shared = (*proxy)->shared();
    int port = (*proxy)->port();
    proxy->reset();
    wait_for([&] { return shared.use_count() == 1; }, 5s);  // the thread has ended
    EXPECT_LT(connect_to(port), 0);
    EXPECT_EQ(shared->error(), "");
  }
}

// The built-in roots all decode and parse; the configuration is built once.
TEST(KeyProxyRoots, BuiltInTableParses) {
  const auto& roots = rtmpkey::root_certificates();
  EXPECT_EQ(roots.size(), rtmpkey::kRootCertificateCount);
  EXPECT_GT(roots.size(), 100u);
  auto config = rtmpkey::tls_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ((*config)->anchors, roots.size());
  EXPECT_EQ(rtmpkey::tls_config()->get(), config->get());

  auto none = rtmpkey::build_tls_config(std::vector<std::string>{"not a certificate"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "tls: no root certificates");
}

// The PEM file: every certificate back out of it, no rewrite while the text is the same, a
// rewrite (by rename, never through a planted link) when it changes, and a folder others can
// enter is closed first.
TEST(KeyProxyRoots, PemFile) {
  testutil::TempDir dir;
  std::string folder = dir / "push";
  pushrig::TestCa a, b;
  ASSERT_TRUE(a.make("Root A"));
  ASSERT_TRUE(b.make("Root B"));
  std::vector<std::string> roots = {a.ca_der, b.ca_der};

  auto path = push::roots_pem_file_in(folder, roots);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, folder + "/Orvellascope-roots.pem");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string text = testutil::read_file(*path);
  EXPECT_EQ(text, rtmpkey::roots_pem(roots));
  // Lines of 64, the PEM reader gets every DER back.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  std::vector<std::string> back;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    back.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    X509_free(x);
  }
  BIO_free(bio);
  EXPECT_EQ(back, roots);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t eol = text.find('\n', at);
    ASSERT_NE(eol, std::string::npos);
    EXPECT_LE(eol - at, 64u);
    at = eol + 1;
  }

  struct stat first {};
  ASSERT_EQ(::stat(path->c_str(), &first), 0);
  ASSERT_TRUE(push::roots_pem_file_in(folder, roots));
  struct stat again {};
  ASSERT_EQ(::stat(path->c_str(), &again), 0);
  EXPECT_EQ(first.st_ino, again.st_ino);  // same text: not written

  // A link planted at the file's name is replaced, its target left alone.
  std::string victim = dir / "victim";
  testutil::write_file(victim, "untouched");
  ASSERT_EQ(::unlink(path->c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), path->c_str()), 0);
  std::vector<std::string> one = {a.ca_der};
  ASSERT_TRUE(push::roots_pem_file_in(folder, one));
  EXPECT_EQ(testutil::read_file(victim), "untouched");
  struct stat now {};
  ASSERT_EQ(::lstat(path->c_str(), &now), 0);
  EXPECT_TRUE(S_ISREG(now.st_mode));
  EXPECT_EQ(testutil::read_file(*path), rtmpkey::roots_pem(one));

  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_TRUE(push::roots_pem_file_in(folder, roots));
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A file where the folder belongs: nothing.
  testutil::write_file(dir / "notafolder", "x");
  EXPECT_FALSE(push::roots_pem_file_in(dir / "notafolder", roots));
  // Only our file is in the folder (no temporary left behind).
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) files += e.is_regular_file() || e.is_symlink();
  EXPECT_EQ(files, 1u);
}

}  // namespace
