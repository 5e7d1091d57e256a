// net::Url against the browser's URL parser: url_cases.json holds what Node's
// WHATWG URL made of each input (regenerate with gen_url_cases.mjs).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "net/net.h"

namespace {

nlohmann::json load_cases() {
  std::ifstream f(std::string(OVS_SOURCE_DIR) + "/tests/net/url_cases.json");
  return nlohmann::json::parse(f);
}

TEST(NetUrl, MatchesBrowserParser) {
  auto cases = load_cases();
  // A floor on the case count keeps an empty or truncated case file from letting the loop below
  // pass without checking anything.
  ASSERT_GT(cases.size(), 50u);
  for (const auto& c : cases) {
    std::string input = c["input"];
    // got starts as an error only so it has a value to assign into. Both branches below overwrite
    // it, so the empty message is never compared.
    net::Result<net::Url> got = std::unexpected(std::string());
    // A null base means the input stands alone. Otherwise the base is parsed first and the input
    // is resolved against it with join_url.
    if (c["base"].is_null()) {
      got = net::parse_url(input);
    } else {
      auto base = net::parse_url(c["base"].get<std::string>());
      // If the base itself fails to parse, the join cannot be checked, so the whole test stops
      // here.
      ASSERT_TRUE(base) << c["base"];
      got = net::join_url(*base, input);
    }
    SCOPED_TRACE("input: " + input + (c["base"].is_null() ? "" : " base: " + c["base"].get<std::string>()));
    if (c["expect"].is_null()) {
      // The streamed message dereferences got, but gtest only evaluates it when the expectation
      // fails, which is exactly when got holds a URL.
      EXPECT_FALSE(got) << "parsed as " << got->href();
      if (!got) {
        // Every refusal carries the same text, "invalid url", whatever made the input bad.
        EXPECT_EQ(got.error(), "invalid url");
      }
      continue;
    }
    ASSERT_TRUE(got) << "expected " << c["expect"]["href"];
    const auto& e = c["expect"];
    EXPECT_EQ(got->href(), e["href"].get<std::string>());
    // The browser's protocol keeps the trailing colon and scheme does not, so one is added before
    // comparing.
    EXPECT_EQ(got->scheme + ":", e["protocol"].get<std::string>());
    // Opaque URLs such as mailto: have no authority, so host, port and credentials are compared
    // only for hierarchical ones.
    if (!got->opaque) {
      EXPECT_EQ(got->host_text(), e["hostname"].get<std::string>());
      // An absent port becomes "", which is what the browser reports when the port is missing or
      // equal to the scheme's default.
      EXPECT_EQ(got->port ? std::to_string(*got->port) : "", e["port"].get<std::string>());
      EXPECT_EQ(got->username, e["username"].get<std::string>());
      EXPECT_EQ(got->password, e["password"].get<std::string>());
    }
  }
}

// Each case checks the host kind, the normalised host, the effective port and the request target.
// In the first, "0x7f.1" reads the hex part as 127 and lets the final 1 fill the remaining three
// bytes, giving 127.0.0.1.
TEST(NetUrl, HostKindsAndAccessors) {
  struct Case {
    const char* in;
    net::HostKind kind;
    const char* host;
    uint16_t port;
    const char* target;
  } cases[] = {
      {"http://0x7f.1:8080/a?b", net::HostKind::ipv4, "127.0.0.1", 8080, "/a?b"},
      {"https://[2001:db8::10]/", net::HostKind::ipv6, "2001:db8::10", 443, "/"},
      {"http://Media.Example.ORG", net::HostKind::domain, "media.example.org", 80, "/"},
  };
  for (const auto& c : cases) {
    auto u = net::parse_url(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->host_kind, c.kind) << c.in;
    EXPECT_EQ(u->host, c.host);
    // With no port written, https gives 443 and http gives 80.
    EXPECT_EQ(u->port_or_default(), c.port);
    // The target is the path plus the query. An empty path, as in the third case, becomes "/".
    EXPECT_EQ(u->request_target(), c.target);
  }
  // In an opaque URL everything after "mailto:" lands in path unchanged.
  auto m = net::parse_url("mailto:someone@example.com");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->opaque);
  EXPECT_EQ(m->path, "someone@example.com");
}

TEST(NetUrl, SerialisationIsStable) {
  // Parsing a serialised URL gives the same URL: signed query strings survive.
  for (const char* in : {"http://a.com/x?sig=ab%2Fcd%3D&e=1+2", "https://[::1]:8443/a%20b?c#d",
                         "http://u:p@h.com:81/p;q?x", "http://h.com/%E2%82%AC"}) {
    auto u = net::parse_url(in);
    ASSERT_TRUE(u) << in;
    // The reparse starts from href() rather than the input, so it tests that serialising loses
    // nothing.
    auto again = net::parse_url(u->href());
    ASSERT_TRUE(again);
    EXPECT_EQ(*u, *again) << in;
    // href() must also equal the input exactly, so escapes such as %2F and %3D and the '+' survive
    // as written, neither decoded nor re-encoded.
    EXPECT_EQ(u->href(), in);
  }
}

// International names become the browser's ASCII form under any locale (this test runs
// in the "C" locale, as a program does before GTK sets the user's).
TEST(NetUrl, InternationalHostsConvertUnderAnyLocale) {
  struct Case {
    const char* in;
    const char* host;  // as Node's WHATWG URL gives it
  } cases[] = {
      {"http://B\xC3\xBC"
       "cher.example/",
       "xn--bcher-kva.example"},
      {"http://fa\xC3\x9F.de/", "xn--fa-hia.de"},
      {"http://\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3.com/", "abc.com"},
      {"http://\xC3\xA9.com/", "xn--9ca.com"},
      {"http://%C3%A9.com/", "xn--9ca.com"},
      {"http://\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x80\x82jp/", "xn--wgv71a119e.jp"},
  };
  // The %C3%A9 case spells the same bytes as the raw case before it and must give the same xn--
  // host. So percent-decoding of the host happens before the ASCII conversion.
  for (const auto& c : cases) {
    auto u = net::parse_url(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
  }
}

TEST(NetUrl, InternationalHostsAreAsciiOrRefused) {
  // Whatever the name, the host is ASCII or the URL is refused, and nothing leaks (ASan
  // checks the failure path).
  for (const char* in : {"http://\xC3\xA9x.com/x", "http://\xFF\xFEhttp:/x",
                         "http://a\xE2\x80\x8F"
                         "b.com/"}) {
    auto u = net::parse_url(in);
    if (u) {
      // Either outcome passes. Only a host holding a byte at or above 0x80 fails.
      for (char c : u->host) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << in;
    } else {
      EXPECT_EQ(u.error(), "invalid url");
    }
  }
}

TEST(NetIpAddr, ParseAndPrint) {
  auto a = net::parse_ip("::ffff:127.0.0.1");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->v6);
  EXPECT_EQ(net::ip_to_string(*a), "::ffff:7f00:1");
  // Unlike parse_url's host parsing, parse_ip refuses the shortened IPv4 form.
  EXPECT_FALSE(net::parse_ip("127.1"));
  EXPECT_FALSE(net::parse_ip("example.com"));
  // Brackets are accepted. The text has two runs of two zero groups, and only the first is
  // compressed, giving "2001:db8::1:0:0:1".
  EXPECT_EQ(net::ip_to_string(*net::parse_ip("[2001:db8:0:0:1:0:0:1]")), "2001:db8::1:0:0:1");
}

}  // namespace
