// Background threads and loopback peers: the helpers every module starts work and checks
// connections with.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/peer.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace {

// The 32-byte buffer is larger than Linux's 16-byte thread-name limit, NUL included, so the full
// stored name always fits.
std::string own_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace

TEST(Threads, DetachedThreadIsNamedAndRuns) {
  struct Case {
    std::string given, seen;
  };
  // Linux keeps at most 15 characters of a thread name. The long name is therefore expected cut to
  // "a-name-longer-t", its first 15 characters.
  for (const Case& c : {Case{"download", "download"}, Case{"a-name-longer-than-fifteen", "a-name-longer-t"}}) {
    std::promise<std::string> seen;
    auto f = seen.get_future();
    ASSERT_TRUE(platform::spawn_detached(c.given, [&seen] { seen.set_value(own_thread_name()); }));
    // f.get() blocks until the new thread has reported the name it sees for itself.
    EXPECT_EQ(f.get(), c.seen);
  }
}

TEST(Threads, ExceptionsAreCaughtAndCounted) {
  auto before = platform::thread_stats();
  // The unary '+' turns each capture-less lambda into a plain function pointer, so all three share
  // one type and fit in one initializer list.
  for (auto thrower : {+[] { throw std::runtime_error("broken"); }, +[] { throw 42; }, +[] {}}) {
    std::thread t = platform::spawn_joinable("thrower", thrower);
    t.join();  // the process is still here: nothing escaped
  }
  auto after = platform::thread_stats();
  // All three threads count as started. Only the two that throw count as failed: one throws a
  // std::exception, the other an int. After the joins, the running count is back where it began.
  EXPECT_EQ(after.started - before.started, 3u);
  EXPECT_EQ(after.failed - before.failed, 2u);
  EXPECT_EQ(after.running, before.running);
}

TEST(LoopbackPeer, OwnUserOverLoopbackOnly) {
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The zero-initialised port asks the kernel for a free one. getsockname then reads back the
  // chosen port so the client can connect to it.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  platform::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  platform::UniqueFd accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  // The same process dials and accepts, so the peer's uid must be this process's own.
  EXPECT_EQ(platform::loopback_peer_uid(accepted.fd), ::getuid());
  EXPECT_TRUE(platform::peer_is_own_user(accepted.fd));

  // Not a TCP connection: nobody can be told, so nobody is let in.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  platform::UniqueFd a(pair[0]), b(pair[1]);
  // An AF_UNIX pair is not TCP, so no uid comes back and the peer is refused.
  EXPECT_EQ(platform::loopback_peer_uid(a.fd), std::nullopt);
  EXPECT_FALSE(platform::peer_is_own_user(a.fd));
  // An invalid descriptor is refused as well.
  EXPECT_FALSE(platform::peer_is_own_user(-1));
}

TEST(LoopbackPeer, LoopbackAddresses) {
  struct Case {
    const char* text;
    bool loopback;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"127.255.0.9", true}, Case{"::1", true}, Case{"10.0.0.1", false},
                        Case{"::ffff:127.0.0.1", false}, Case{"::", false}}) {
    sockaddr_storage ss{};
    // The presence of a ':' decides whether the text fills a sockaddr_in or a sockaddr_in6.
    if (std::string(c.text).find(':') == std::string::npos) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.text, &in->sin_addr), 1);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.text, &in6->sin6_addr), 1);
    }
    EXPECT_EQ(platform::peer_is_loopback(ss), c.loopback) << c.text;
  }
}
