// The downloader's URL gate, failure text and page classes. Runs in the guard rig's private
// network namespace, where "public.test" is public, "lan.test" is on the home network,
// "loop.test" is this machine and every other name fails to resolve.
#include <gtest/gtest.h>

#include "../guardproxy/rig.h"
#include "guardproxy/guardproxy.h"
#include "ytdl/ytdl.h"

namespace {

using Kind = ytdl::HostClass::Kind;

// Needs no rig namespace. An ftp URL and unparsable text give "invalid url" with either flag, and
// a protected host is reported in lower case without its trailing dot.
TEST(YtdlGate, ProtectedAndInvalidUrlsFailFirst) {
  EXPECT_EQ(ytdl::check_url("ftp://public.test/x", true), "invalid url");
  EXPECT_EQ(ytdl::check_url("not a url", false), "invalid url");
  EXPECT_EQ(ytdl::check_url("https://www.NETFLIX.com./title/1", true), "drm:www.netflix.com");
}

TEST(YtdlGate, TypedLanUrlStaysApproved) {
  RIG_REQUIRE_NAMESPACE();
  const std::string url = "http://lan.test:8080/list?x=1";
  EXPECT_EQ(ytdl::check_url(url, false), "lan");
  EXPECT_EQ(ytdl::check_url("http://192.168.77.1/a", false), "lan");
  EXPECT_EQ(ytdl::check_url("http://127.0.0.1:9/a", false), "lan");
  // After a call with true for this URL, even with spaces around it, later checks of that exact
  // URL return nullopt. A changed query (&y) is still reported as lan, and the public URL needs no
  // approval.
  EXPECT_EQ(ytdl::check_url("  " + url + "  ", true), std::nullopt);
  EXPECT_EQ(ytdl::check_url(url, false), std::nullopt);
  EXPECT_EQ(ytdl::check_url(url + "&y", false), "lan");
  EXPECT_EQ(ytdl::check_url("https://public.test/watch?v=1", false), std::nullopt);
  // A name the resolver does not know is not taken for public.
  EXPECT_EQ(ytdl::check_url("https://nowhere.test/v", false), "lan");
}

TEST(YtdlGate, ApprovedListDropsItsOldestWhenFull) {
  std::size_t before = guardproxy::approved_count();
  // Entries are added until the total is 2001. With an empty list that is evict/0 to evict/2000,
  // so after the drop evict/0 is gone and evict/1999 remains.
  for (int i = 0; before + i < 2001; ++i) guardproxy::approve_url("http://10.0.0.1/evict/" + std::to_string(i));
  // Adding the 2001st entry dropped the oldest 500.
  EXPECT_EQ(guardproxy::approved_count(), 1501u);
  EXPECT_FALSE(guardproxy::is_approved_url("http://10.0.0.1/evict/0"));
  EXPECT_TRUE(guardproxy::is_approved_url("http://10.0.0.1/evict/1999"));
}

TEST(YtdlGate, FailureTextTakesTheLastErrorLine) {
  struct Case {
    std::string err, want;
  } cases[] = {
      {"[generic] x: Requesting header\r\nERROR: [generic] Unable to download webpage: 404\r\nWARNING: later\n",
       "ERROR: [generic] Unable to download webpage: 404"},
      {"ERROR: first\nsomething ERROR second\nplain\n", "something ERROR second"},
      {"error: lower case only\n", "failed"},
      {"", "failed"},
      {"ERROR: " + std::string(400, 'x'), "ERROR: " + std::string(293, 'x')},
      // Code points, not bytes: 300 Korean syllables stay whole characters.
      {"ERROR \xEA\xB0\x80" + std::string(), "ERROR \xEA\xB0\x80"},
      {"ERROR bad \xff byte\n", "ERROR bad \xEF\xBF\xBD byte"},
  };
  // Each case expects the last line containing upper-case ERROR anywhere in it, without its
  // carriage return, cut to 300 code points, with bad bytes turned into U+FFFD. With no such line
  // the result is "failed". For example, "ERROR: " plus 293 x makes 300.
  for (const auto& c : cases) EXPECT_EQ(ytdl::failure_text(c.err), c.want) << c.err;
  std::string ko;
  for (int i = 0; i < 400; ++i) ko += "\xEA\xB0\x80";
  // "ERROR" uses 5 of the 300 code points, which leaves 295 syllables of 3 bytes each.
  EXPECT_EQ(ytdl::failure_text("ERROR" + ko).size(), 5 + 295 * 3u);
}

TEST(YtdlGate, PageHostClasses) {
  RIG_REQUIRE_NAMESPACE();
  struct Case {
    std::string url;
    Kind kind;
    std::optional<std::string> address;
  } cases[] = {
      {"http://192.168.1.10/page", Kind::private_, "192.168.1.10"},
      {"http://localhost:8080/", Kind::loopback, std::nullopt},
      {"http://a.LOCALHOST./", Kind::loopback, std::nullopt},
      {"http://127.3.4.5/", Kind::loopback, "127.3.4.5"},
      {"http://[::1]/", Kind::loopback, "::1"},
      {"http://[::ffff:192.168.0.9]/", Kind::private_, "192.168.0.9"},
      {"http://[::ffff:127.0.0.1]/", Kind::loopback, "127.0.0.1"},
      {"http://[fe80::1]/", Kind::private_, "fe80::1"},
      {"http://[fd00::1]/", Kind::private_, "fd00::1"},
      {"http://100.64.0.1/", Kind::public_, "100.64.0.1"},
      {"http://169.254.1.1/", Kind::private_, "169.254.1.1"},
      {"http://8.8.8.8/", Kind::public_, "8.8.8.8"},
      {"http://lan.test/", Kind::private_, std::nullopt},
      {"http://loop.test/", Kind::private_, std::nullopt},
      {"http://public.test/", Kind::public_, std::nullopt},
      {"http://nowhere.test/", Kind::public_, std::nullopt},
      {"ftp://192.168.1.10/", Kind::public_, std::nullopt},
      {"garbage", Kind::public_, std::nullopt},
  };
  // Literal addresses are returned, with ::ffff-mapped ones unwrapped to IPv4, and names give no
  // address. lan.test and loop.test count as private, and only localhost names and literal
  // loopback addresses count as loopback. Unknown names, other schemes and garbage fall to public,
  // whereas check_url reports an unknown name as lan.
  for (const auto& c : cases) {
    auto hc = ytdl::page_host_class(c.url);
    EXPECT_EQ(hc.kind, c.kind) << c.url;
    // Addresses are compared as text through net::ip_to_string.
    EXPECT_EQ(hc.address ? std::optional(net::ip_to_string(*hc.address)) : std::nullopt, c.address) << c.url;
  }
}

}  // namespace
