// URL policy without the network: address filter, verdicts, domain lists, guarded
// URLs and their route decoding, base64, LAN host tests, the approved list.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "guardproxy/guardproxy.h"
#include "platform/base64.h"

namespace {

using guardproxy::is_blocked_ip;

// Parses the text as an IP literal and asks the filter about it. A literal that does not parse
// fails the test through EXPECT_TRUE and returns false, so a typo in a table becomes a visible
// failure and is never quietly counted as "not blocked".
bool blocked(const char* text, bool allow_lan) {
  auto ip = net::parse_ip(text);
  EXPECT_TRUE(ip) << text;
  return ip ? is_blocked_ip(*ip, allow_lan) : false;
}

TEST(GuardAddressFilter, EveryRangeAtBothEdges) {
  // {address, blocked with LAN allowed, blocked with LAN not allowed}
  struct Case {
    const char* ip;
    bool lan_ok_blocked;
    bool no_lan_blocked;
  } cases[] = {
      // 0.0.0.0/8
      {"0.0.0.0", true, true},
      {"0.255.255.255", true, true},
      {"1.0.0.0", false, false},
      // 127.0.0.0/8
      {"126.255.255.255", false, false},
      {"127.0.0.0", true, true},
      {"127.255.255.255", true, true},
      {"128.0.0.0", false, false},
      // 169.254.0.0/16
      {"169.253.255.255", false, false},
      {"169.254.0.0", true, true},
      {"169.254.255.255", true, true},
      {"169.255.0.0", false, false},
      // 224.0.0.0/4 and 240.0.0.0/4
      {"223.255.255.255", false, false},
      {"224.0.0.0", true, true},
      {"239.255.255.255", true, true},
      {"240.0.0.0", true, true},
      {"255.255.255.255", true, true},
      // 198.18.0.0/15
      {"198.17.255.255", false, false},
      {"198.18.0.0", true, true},
      {"198.19.255.255", true, true},
      {"198.20.0.0", false, false},
      // 100.64.0.0/10
      {"100.63.255.255", false, false},
      {"100.64.0.0", true, true},
      {"100.127.255.255", true, true},
      {"100.128.0.0", false, false},
      // LAN ranges
      {"9.255.255.255", false, false},
      {"10.0.0.0", false, true},
      {"10.255.255.255", false, true},
      {"11.0.0.0", false, false},
      {"172.15.255.255", false, false},
      {"172.16.0.0", false, true},
      {"172.31.255.255", false, true},
      {"172.32.0.0", false, false},
      {"192.167.255.255", false, false},
      {"192.168.0.0", false, true},
      {"192.168.255.255", false, true},
      {"192.169.0.0", false, false},
      // IPv6
      {"::", true, true},
      {"::1", true, true},
      {"::2", true, true} /* ::0.0.0.2 */,
      {"::1:0:0:0", false, false},
      {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false, true},
      {"ff00::", true, true},
      {"ff02::1", true, true},
      {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false, false},
      {"fe80::", true, true},
      {"fe80::1", true, true},
      {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true, true},
      {"fec0::", false, true},
      {"feff:ffff::1", false, true},
      {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false, false},
      {"fc00::", false, true},
      {"fd12::1", false, true},
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false, true},
      {"2001:db8::10", false, false},
      // IPv4 inside IPv6
      {"::ffff:127.0.0.1", true, true},
      {"::ffff:8.8.8.8", false, false},
      {"::ffff:10.0.0.1", false, true},
      {"::127.0.0.1", true, true},
      {"::8.8.8.8", false, false},
      {"::0.0.0.2", true, true},
      {"64:ff9b::7f00:1", true, true},
      {"64:ff9b::808:808", false, false},
      {"64:ff9b::c0a8:1", false, true},
      {"64:ff9b:1::7f00:1", false, false},
  };
  // Every address is checked under both LAN settings, and the streamed text names the setting that
  // failed.
  for (const auto& c : cases) {
    EXPECT_EQ(blocked(c.ip, true), c.lan_ok_blocked) << c.ip << " (LAN allowed)";
    EXPECT_EQ(blocked(c.ip, false), c.no_lan_blocked) << c.ip << " (LAN not allowed)";
  }
}

// resolve_checked takes the LAN permission first and then host:port. Names under localhost, in any
// letter case and at any depth, fail with "blocked host". Address literals fail with "blocked
// address". The last two lines show one LAN address refused without LAN permission and accepted
// with it.
TEST(GuardAddressFilter, ResolverRefusesLocalhostNames) {
  EXPECT_EQ(guardproxy::resolve_checked(true, "LOCALHOST:80").error(), "blocked host");
  EXPECT_EQ(guardproxy::resolve_checked(true, "a.b.localhost:80").error(), "blocked host");
  EXPECT_EQ(guardproxy::resolve_checked(true, "[::1]:80").error(), "blocked address");
  EXPECT_EQ(guardproxy::resolve_checked(true, "127.0.0.1:80").error(), "blocked address");
  EXPECT_EQ(guardproxy::resolve_checked(false, "192.168.1.1:80").error(), "blocked address");
  EXPECT_TRUE(guardproxy::resolve_checked(true, "192.168.1.1:80"));
}

// classify_url returns nullopt when a URL may go through, or else a reason. Schemes other than
// http(s) give "blocked url". Text with no scheme, or empty text, gives "invalid url". Protected
// hosts and their subdomains give "drm" whatever want_platform says. Platform hosts give
// "platform" only when want_platform is true. Host matching ignores case and a trailing dot and
// needs a label boundary, which is why notnetflix.com passes.
TEST(GuardVerdicts, ClassifyAndDrm) {
  struct Case {
    const char* url;
    bool want_platform;
    std::optional<std::string> verdict;
  } cases[] = {
      {"file:///etc/passwd", false, "blocked url"},
      {"data:text/plain,x", false, "blocked url"},
      {"ftp://example.com/x", false, "blocked url"},
      {"example.com/video.mp4", false, "invalid url"},
      {"", false, "invalid url"},
      {"https://www.netflix.com/watch/1", false, "drm"},
      {"https://NETFLIX.COM./", false, "drm"},
      {"https://notnetflix.com/", false, std::nullopt},
      {"https://www.youtube.com/watch?v=x", false, std::nullopt},
      {"https://www.youtube.com/watch?v=x", true, "platform"},
      {"https://tv.youtube.com/x", false, "drm"},
      {"https://max.com/x", false, "drm"},
      {"https://x.com/video", true, "platform"},
      {"https://example.com/video.mp4", true, std::nullopt},
  };
  // The URL is streamed so that a failing row can be found in the table.
  for (const auto& c : cases) EXPECT_EQ(guardproxy::classify_url(c.url, c.want_platform), c.verdict) << c.url;

  // drm_check trims surrounding spaces, lowercases the host and strips trailing dots (two here)
  // before matching, then reports the normalised host after "drm:".
  EXPECT_EQ(guardproxy::drm_check(" https://WWW.Netflix.COM../x "), "drm:www.netflix.com");
  // A mailto address that names a protected domain still reports "invalid url" and never "drm".
  EXPECT_EQ(guardproxy::drm_check("mailto:x@netflix.com"), "invalid url");
  EXPECT_EQ(guardproxy::drm_check("nonsense"), "invalid url");
  EXPECT_EQ(guardproxy::drm_check("https://example.com/"), std::nullopt);
  // is_platform_host follows the same rules: case and a trailing dot are ignored, and the match
  // must start at a label boundary.
  EXPECT_TRUE(guardproxy::is_platform_host("M.YouTube.com."));
  EXPECT_FALSE(guardproxy::is_platform_host("myoutube.com"));
}

// Compares the compiled domain tables with data/platforms.json entry by entry and in order. The
// build must define OVS_SOURCE_DIR. The counts are fixed here, so adding a domain means changing
// the JSON file, the compiled table and these two numbers together. The test also requires every
// protected domain to appear in the platform list, and no platform entry to appear twice.
TEST(GuardDomainLists, CompiledTableEqualsSharedFile) {
  std::ifstream f(std::string(OVS_SOURCE_DIR) + "/data/platforms.json");
  ASSERT_TRUE(f) << "data/platforms.json missing";
  auto j = nlohmann::json::parse(f);
  // Assigning the JSON arrays to std::vector<std::string> throws if either key is missing or holds
  // a non-string, and that ends the test with an error.
  std::vector<std::string> prot = j["protected"], plat = j["platforms"];
  ASSERT_EQ(prot.size(), 25u);
  ASSERT_EQ(plat.size(), 51u);
  ASSERT_EQ(guardproxy::protected_domains.size(), prot.size());
  ASSERT_EQ(guardproxy::platform_domains.size(), plat.size());
  for (size_t i = 0; i < prot.size(); ++i) EXPECT_EQ(guardproxy::protected_domains[i], prot[i]);
  for (size_t i = 0; i < plat.size(); ++i) EXPECT_EQ(guardproxy::platform_domains[i], plat[i]);
  for (const auto& p : prot) EXPECT_NE(std::find(plat.begin(), plat.end(), p), plat.end()) << p;
  std::set<std::string> unique(plat.begin(), plat.end());
  EXPECT_EQ(unique.size(), plat.size());
}

// guarded_url builds base + "/g/" + password + "/" + scheme + "/" + host[:port] + path[?query].
// The rows show that the host is lowercased, the default port is dropped (443 for https), an IPv6
// host stays bracketed and lowercased, an empty path becomes "/" and the fragment is dropped. User
// info, or any scheme other than http or https, yields nullopt.
TEST(GuardGuardedUrl, FormAndRoundTrip) {
  const std::string base = "http://127.0.0.1:4000", pw = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* url;
    std::optional<std::string> guarded;
  } cases[] = {
      {"https://Example.com:8443/a/b?x=1&y=2#frag", base + "/g/" + pw + "/https/example.com:8443/a/b?x=1&y=2"},
      {"https://example.com:443/a", base + "/g/" + pw + "/https/example.com/a"},
      {"http://[2001:DB8::10]:81/p?q", base + "/g/" + pw + "/http/[2001:db8::10]:81/p?q"},
      {"http://example.com", base + "/g/" + pw + "/http/example.com/"},
      {"http://user@example.com/", std::nullopt},
      {"http://:pw@example.com/", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"mailto:a@b.com", std::nullopt},
  };
  for (const auto& c : cases) {
    auto u = net::parse_url(c.url);
    ASSERT_TRUE(u) << c.url;
    auto g = guardproxy::guarded_url(base, pw, *u);
    EXPECT_EQ(g, c.guarded) << c.url;
    if (!g) continue;
    // The guard decodes the form back into the same URL (without fragment).
    auto t = guardproxy::target_url(base, pw, g->substr(base.size()), false);
    ASSERT_TRUE(t) << *g;
    net::Url want = *u;
    want.fragment.reset();
    EXPECT_EQ(t->url, want) << *g;
    EXPECT_FALSE(t->lan);
    auto full = guardproxy::target_url(base, pw, *g, false);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->url, want);
  }
  // The extra true argument selects the /gl/ route, and target_url reports lan for it, so the LAN
  // permission travels inside the URL itself.
  auto lan = guardproxy::guarded_url(base, pw, *net::parse_url("http://192.168.1.5/x"), true);
  EXPECT_EQ(lan, base + "/gl/" + pw + "/http/192.168.1.5/x");
  EXPECT_TRUE(guardproxy::target_url(base, pw, lan->substr(base.size()), false)->lan);
}

// Refused routes: a wrong password, a password with extra characters, other schemes, an empty
// host, user info, a backslash before "@" in the host, a route that stops after the password, and
// any path other than /g/. Plain absolute URLs are accepted only when authenticated is true, and
// then only for http without user info. A base followed by extra characters after the port does
// not count as the base.
TEST(GuardGuardedUrl, RouteDecoderRefusals) {
  const std::string base = "http://127.0.0.1:4000", pw = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string target;
    bool authenticated;
    bool ok;
  } cases[] = {
      {"/g/" + pw + "/http/example.com", false, true},
      {"/g/" + pw + "/http/example.com?x=1", false, true},
      {"/g/wrongpassword0000000000000000/http/example.com/", false, false},
      {"/g/" + pw + "x/http/example.com/", false, false},
      {"/g/" + pw + "/ftp/example.com/", false, false},
      {"/g/" + pw + "/http//x", false, false},
      {"/g/" + pw + "/http/user@example.com/", false, false},
      {"/g/" + pw + "/http/a.com\\@127.0.0.1/", false, false},
      {"/g/" + pw, false, false},
      {"/x", false, false},
      {base, false, false},
      {base + "/g/" + pw + "/http/example.com/", false, true},
      {"http://example.com/", false, false},
      {"http://example.com/", true, true},
      {"https://example.com/", true, false},
      {"http://u:p@example.com/", true, false},
      {"http://127.0.0.1:4000x/g/" + pw + "/http/example.com/", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(guardproxy::target_url(base, pw, c.target, c.authenticated).has_value(), c.ok) << c.target;

  auto root = guardproxy::target_url(base, pw, "/g/" + pw + "/http/example.com?x=1", false);
  EXPECT_EQ(root->url.href(), "http://example.com/?x=1");

  // is_foreign_target is false for origin-form paths and for targets under the base, and true for
  // other absolute URLs. The prefix must end on a boundary, so base + "0" (another port) counts as
  // foreign.
  EXPECT_FALSE(guardproxy::is_foreign_target(base, "/anything"));
  EXPECT_FALSE(guardproxy::is_foreign_target(base, base));
  EXPECT_FALSE(guardproxy::is_foreign_target(base, base + "/g/x"));
  EXPECT_TRUE(guardproxy::is_foreign_target(base, base + "0/g/x"));
  EXPECT_TRUE(guardproxy::is_foreign_target(base, "http://example.com/"));
}

TEST(GuardGuardedUrl, GuardedUrlForNeedsAParsableUrl) {
  // guarded_url_for parses the input first: text that does not parse gives "invalid url", and user
  // info or a scheme other than http(s) gives "blocked url".
  EXPECT_EQ(guardproxy::guarded_url_for("not a url").error(), "invalid url");
  EXPECT_EQ(guardproxy::guarded_url_for("http://u:p@example.com/").error(), "blocked url");
  EXPECT_EQ(guardproxy::guarded_url_for("ftp://example.com/").error(), "blocked url");
  // The remaining checks use the running guard from get(). Its password must be exactly 32
  // lowercase hex characters and its base must be on 127.0.0.1.
  auto g = guardproxy::get();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->password.size(), 32u);
  EXPECT_EQ(g->password.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(g->base_url.starts_with("http://127.0.0.1:"));
  // An address literal on the LAN gets the LAN route; a public one does not.
  EXPECT_EQ(*guardproxy::guarded_url_for("http://192.168.1.9/a"),
            g->base_url + "/gl/" + g->password + "/http/192.168.1.9/a");
  EXPECT_EQ(*guardproxy::guarded_url_for("http://203.0.113.10/a"),
            g->base_url + "/g/" + g->password + "/http/203.0.113.10/a");
  // Passing false turns the LAN route off even for a LAN literal, and the plain /g/ form is
  // produced.
  EXPECT_EQ(*guardproxy::guarded_url_for("http://192.168.1.9/a", false),
            g->base_url + "/g/" + g->password + "/http/192.168.1.9/a");
}

// Inputs of length 0 to 6 cover every padding case: one leftover byte gives "==" and two give "=".
// The binary case checks bytes above 0x7f and an embedded NUL, which is why its length of 3 is
// given explicitly.
TEST(GuardBase64, Rfc4648Vectors) {
  std::pair<const char*, const char*> v[] = {{"", ""},
                                             {"f", "Zg=="},
                                             {"fo", "Zm8="},
                                             {"foo", "Zm9v"},
                                             {"foob", "Zm9vYg=="},
                                             {"fooba", "Zm9vYmE="},
                                             {"foobar", "Zm9vYmFy"}};
  for (auto [in, out] : v) EXPECT_EQ(platform::base64_encode(in), out);
  EXPECT_EQ(platform::base64_encode(std::string("\xff\xfe\x00", 3)), "//4A");
  // replace_line_breaks swaps CR, LF and CRLF breaks for the given text. With an empty replacement
  // all of them vanish, and a single LF becomes one space.
  EXPECT_EQ(guardproxy::replace_line_breaks("a\r\nb\nc\r", ""), "abc");
  EXPECT_EQ(guardproxy::replace_line_breaks("a\nb", " "), "a b");
}

// is_lan_host decides from the URL alone. Literals count as LAN in loopback, private, link-local,
// shared, unspecified and broadcast ranges, and also inside IPv4-mapped IPv6. Public literals do
// not count. A name counts as LAN when it has a single label or ends in .local, .internal, .lan or
// .localhost, and a trailing dot is ignored.
TEST(GuardLan, HostTestsWithoutLookup) {
  struct Case {
    const char* url;
    bool lan;
  } cases[] = {
      {"http://10.1.2.3/", true},          {"http://127.0.0.1/", true},      {"http://169.254.1.1/", true},
      {"http://172.16.0.1/", true},        {"http://172.32.0.1/", false},    {"http://192.168.0.1/", true},
      {"http://100.64.0.1/", true},        {"http://0.0.0.0/", true},        {"http://255.255.255.255/", true},
      {"http://8.8.8.8/", false},          {"http://[::1]/", true},          {"http://[::]/", true},
      {"http://[fe80::1]/", true},         {"http://[fd00::1]/", true},      {"http://[::ffff:192.168.1.1]/", true},
      {"http://[::ffff:8.8.8.8]/", false}, {"http://[2001:db8::1]/", false}, {"http://nas/", true},
      {"http://printer.local./", true},    {"http://x.internal/", true},     {"http://box.lan/", true},
      {"http://a.localhost/", true},       {"http://example.com/", false},
  };
  // Each row dereferences parse_url without checking it, so every URL in this table must parse.
  for (const auto& c : cases) EXPECT_EQ(guardproxy::is_lan_host(*net::parse_url(c.url)), c.lan) << c.url;
  // is_lan_url returns true for a string it cannot parse, and for a single-label host.
  EXPECT_TRUE(guardproxy::is_lan_url("not a url"));
  EXPECT_TRUE(guardproxy::is_lan_url("http://singlelabel/x"));
  EXPECT_FALSE(guardproxy::is_lan_url("http://8.8.8.8/x"));
}

// approve_url trims its input, and approving an entry that is already present changes nothing.
// When a new entry arrives at 2000 entries, the 500 oldest are dropped first: 2000 - 500 + 1 =
// 1501, so h/0 to h/499 disappear and h/500 stays. is_approved_url trims as well. The list is
// global and outlives this test.
TEST(GuardLan, ApprovedListDropsTheOldest500) {
  for (int i = 0; i < 2000; ++i) guardproxy::approve_url(" http://h/" + std::to_string(i) + " ");
  EXPECT_EQ(guardproxy::approved_count(), 2000u);
  guardproxy::approve_url("http://h/5");  // present: nothing changes
  EXPECT_EQ(guardproxy::approved_count(), 2000u);
  guardproxy::approve_url("http://h/new");
  EXPECT_EQ(guardproxy::approved_count(), 1501u);
  EXPECT_FALSE(guardproxy::is_approved_url("http://h/499"));
  EXPECT_TRUE(guardproxy::is_approved_url("http://h/500"));
  EXPECT_TRUE(guardproxy::is_approved_url("  http://h/new"));
}

}  // namespace
