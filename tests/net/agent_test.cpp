// The shared HTTP agent against real servers on 127.0.0.1.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "../guardproxy/rig.h"
#include "net/net.h"

namespace {

// Dereferences the parse result, so only URLs that parse_url accepts may be passed.
net::Request get(const std::string& url) {
  net::Request r;
  r.url = *net::parse_url(url);
  return r;
}

TEST(NetAgent, IgnoresEnvironmentProxyAndDecodesNothing) {
  // The proxy answers "via proxy" if ever reached. The upstream claims gzip but sends plain text,
  // so a decoded body would differ.
  rig::Server proxy("127.0.0.1", [](const rig::SeenRequest&, int fd) { rig::reply(fd, 200, "", "via proxy"); });
  rig::Server up("127.0.0.1", [](const rig::SeenRequest&, int fd) {
    rig::reply(fd, 200, "Content-Encoding: gzip\r\n", "not really gzip");
  });
  setenv("http_proxy", proxy.url().c_str(), 1);
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  setenv("ALL_PROXY", proxy.url().c_str(), 1);
  auto r = net::fetch(net::Agent{}, get(up.url() + "/x"));
  // The variables are removed before any ASSERT can return, so a failure does not leak them into
  // later tests.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "not really gzip");
  EXPECT_EQ(proxy.connections(), 0);
  auto seen = up.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].has("Accept-Encoding"));
  EXPECT_FALSE(seen[0].has("User-Agent"));
}

TEST(NetAgent, RedirectsComeBackAndHeadersReplace) {
  rig::Server up("127.0.0.1",
                 [](const rig::SeenRequest&, int fd) { rig::reply(fd, 302, "Location: /elsewhere\r\n", ""); });
  auto req = get(up.url() + "/a?b=c");
  // "x-a" replaces "X-A" without regard to case, so the server sees only "2".
  req.headers = {{"X-A", "1"}, {"x-a", "2"}, {"Range", "bytes=0-0"}};
  auto r = net::fetch(net::set_product_user_agent(net::Agent{}), req);
  ASSERT_TRUE(r) << r.error();
  // The 302 comes back as-is. The single request the server saw shows the redirect was not
  // followed.
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(net::header_value(r->headers, "LOCATION"), "/elsewhere");
  auto seen = up.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/a?b=c");
  EXPECT_EQ(seen[0].header("X-A"), "2");
  EXPECT_EQ(seen[0].header("User-Agent"), "Orvellascope/0.1");
}

TEST(NetAgent, PinnedResolverAndAddressCheck) {
  rig::Server up("127.0.0.1", [](const rig::SeenRequest&, int fd) { rig::reply(fd, 200, "", "pinned"); });
  net::Agent a;
  int asked = 0;
  a.resolve = [&](const std::string& host, uint16_t) -> net::Result<net::Resolved> {
    ++asked;
    if (auto ip = net::parse_ip(host)) return net::Resolved{{*ip}};
    if (host != "pinned.invalid") return std::unexpected("no such host");
    return net::Resolved{{*net::parse_ip("127.0.0.1")}};
  };
  // The name exists only in our resolver: reaching the server proves libcurl used the pin.
  auto r = net::fetch(a, get("http://pinned.invalid:" + std::to_string(up.port()) + "/"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "pinned");
  EXPECT_EQ(asked, 1);
  // The Host header keeps the requested name and port, not the pinned address.
  EXPECT_EQ(up.requests()[0].header("Host"), "pinned.invalid:" + std::to_string(up.port()));
  EXPECT_EQ(net::fetch(a, get("http://other.invalid/")).error(), "no such host");

  // Every socket address is checked again before connecting, IP literals too.
  a.allow_address = [](const net::IpAddr& ip) { return ip_to_string(ip) != "127.0.0.1"; };
  EXPECT_EQ(net::fetch(a, get("http://pinned.invalid:" + std::to_string(up.port()) + "/")).error(), "blocked address");
  EXPECT_EQ(net::fetch(a, get(up.url() + "/")).error(), "blocked address");
  // Only the first fetch in this test ever connected.
  EXPECT_EQ(up.connections(), 1);
}

TEST(NetAgent, OnlyHttpAndHttps) {
  EXPECT_EQ(net::fetch(net::Agent{}, get("ftp://127.0.0.1/x")).error(), "invalid url");
  EXPECT_EQ(net::fetch(net::Agent{}, get("file:///etc/passwd")).error(), "invalid url");
}

TEST(NetAgent, IdleTimeoutCountsOnlyNetworkWaiting) {
  rig::Server stall("127.0.0.1", [](const rig::SeenRequest&, int fd) {
    // The server promises 10 bytes, sends 3 and stalls, so the 1 s read time-out must fire.
    rig::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    sleep(3);
  });
  net::Agent a;
  a.read_timeout = std::chrono::seconds(1);
  EXPECT_EQ(net::fetch(a, get(stall.url() + "/")).error(), "timeout");

  // A sink that blocks longer than the idle time-out does not trip it.
  rig::Server quick("127.0.0.1",
                    [](const rig::SeenRequest&, int fd) { rig::reply(fd, 200, "", std::string(200000, 'q')); });
  size_t got = 0;
  bool first = true;
  // The sink sleeps 2 s, longer than the 1 s idle limit, on its first chunk. All 200000 bytes
  // still arrive because time spent in the sink is not network waiting.
  auto head = net::perform(a, get(quick.url() + "/"), {}, [&](std::string_view b) {
    if (first) {
      first = false;
      sleep(2);
    }
    got += b.size();
    return true;
  });
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(got, 200000u);
}

TEST(NetAgent, SinksCanStopEarly) {
  rig::Server up("127.0.0.1",
                 [](const rig::SeenRequest&, int fd) { rig::reply(fd, 200, "", std::string(1 << 20, 'z')); });
  size_t got = 0;
  // Returning false from the sink stops the transfer early, yet perform still succeeds with the
  // response head.
  auto head = net::perform(net::Agent{}, get(up.url() + "/"), {}, [&](std::string_view b) {
    got += b.size();
    return false;
  });
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_LT(got, 1u << 20);
  // A 1000-byte cap on a 1 MiB body makes fetch fail with "too large".
  auto capped = net::fetch(net::Agent{}, get(up.url() + "/"), 1000);
  EXPECT_EQ(capped.error(), "too large");
}

}  // namespace
