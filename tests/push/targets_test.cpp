/*
 * Tests how push targets are prepared: prepare_target's checks and joining of server and key,
 * split_rtmp_url's breakdown of an RTMP URL into host, port, application, playpath and tcUrl, and
 * the placeholder pairs that replace real values on their way through the key proxy. They also
 * cover the placeholder generator's alphabet and retry rules, the order in which prepare_target
 * appends to the caller's mask list, mask_secrets' matching and length cut, log-line
 * classification, the TLS precondition, and the direct-connection allow list with its consent
 * rule. Errors come back as "field:id" text naming the check and the target id. The allow list is
 * process-wide, so every use of it sits in one test.
 */
#include "push/targets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using push::KeyProxyConfig;
using push::PreparedTarget;
using push::TargetIn;

// The text mask_secrets writes in place of each matched secret; the expected outputs below are
// built by joining copies of it with the unmasked text.
const std::string kBullets = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// TLS sources whose first answer (built-in configuration) and second answer (PEM file) are both
// true, so the TLS check never rejects an rtmps target in tests about something else.
push::TlsSources tls_both() {
  return {[] { return true; }, [] { return true; }};
}

// ASCII-only checks that do not depend on the C locale the way std::isalnum would, so the
// placeholder alphabet is tested exactly.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Every placeholder of a split stands for a real value of its length, starts with a letter and is
// made of letters and digits only.
void expect_sound_pairs(const KeyProxyConfig& c) {
  // Pairs map placeholder to real value, and the playpath pair comes first, so the first
  // placeholder is the playpath that is actually sent.
  ASSERT_FALSE(c.pairs.empty());
  EXPECT_EQ(c.pairs.front().first, c.playpath);
  for (const auto& [ph, real] : c.pairs) {
    EXPECT_EQ(ph.size(), real.size()) << real;
    // Same length keeps byte offsets and RTMP string lengths unchanged when the proxy swaps the
    // placeholder for the real value.
    EXPECT_NE(ph, real);
  }
  const std::string& pp = c.playpath;
  EXPECT_TRUE(is_letter(pp.front())) << pp;
  EXPECT_TRUE(std::ranges::all_of(pp, is_alnum)) << pp;
  // split_rtmp_url leaves tls_config empty even for rtmps URLs; every split checked here must keep
  // it that way.
  EXPECT_FALSE(c.tls_config);
}

TEST(PushTargets, ChecksAndJoin) {
  struct Case {
    std::string server, key, want;  // want: the joined URL, or the error text
  };
  // 1025 bytes, one over the 1024-byte limit; its 1024-byte prefix is the longest key accepted.
  const std::string long_key(1025, 'k');
  const std::string long_server = "rtmp://h/" + std::string(1016, 'a');  // 1025 bytes
  // Rejected servers: an empty host, a scheme other than rtmp or rtmps, a missing "://", a space,
  // DEL, U+0085 or U+2028. Rejected keys: a tab, a no-break space, or a key that is itself an RTMP
  // URL.
  const Case cases[] = {
      {"RTMP://Live.Host/app", "abc", "RTMP://Live.Host/app/abc"},
      {"rtmp://host/app/", "/abc", "rtmp://host/app/abc"},
      {"rtmp://host/app///", "//abc", "rtmp://host/app/abc"},
      {"  rtmps://host/app/ \t", "\u3000key\n", "rtmps://host/app/key"},
      {"rtmp://host/app/", "", "rtmp://host/app/"},
      {"rtmp://h", "app/abc", "rtmp://h/app/abc"},
      {"rtmp:///app", "abc", "server:t1"},
      {"rtmp://", "abc", "server:t1"},
      {"ftp://x/app", "abc", "server:t1"},
      {"rtmp//x/app", "abc", "server:t1"},
      {"rtmp://x/my app", "abc", "server:t1"},
      {"rtmp://x/app\x7f", "abc", "server:t1"},
      {"rtmp://x/app\xC2\x85z", "abc", "server:t1"},      // U+0085
      {"rtmp://x/app\xE2\x80\xA8z", "abc", "server:t1"},  // U+2028
      {long_server, "", "server:t1"},
      {long_server.substr(0, 1024), "", long_server.substr(0, 1024)},
      {"rtmp://x/app", long_key, "key:t1"},
      {"rtmp://x/app", long_key.substr(0, 1024), "rtmp://x/app/" + long_key.substr(0, 1024)},
      {"rtmp://x/app", "ab\tc", "key:t1"},
      {"rtmp://x/app",
       "ab\xC2\xA0"
       "c",
       "key:t1"},  // no-break space
      {"rtmp://x/app", "rtmp://y/app/abc", "key:t1"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> mask;
    // Each case starts with its own empty mask list; prepare_target only appends to it.
    auto r = push::prepare_target({"t1", c.server, c.key}, mask, tls_both());
    if (r) {
      EXPECT_EQ(r->url, c.want) << c.server << " + " << c.key;
      EXPECT_EQ(r->id, "t1");
    } else {
      EXPECT_EQ(r.error(), c.want) << c.server << " + " << c.key;
    }
  }
}

// The error names the target by its id, the first field of TargetIn, so "a" becomes "key:a".
TEST(PushTargets, ByteLimitsCountBytesNotCharacters) {
  // 512 two-byte characters are 1024 bytes; one more is over the limit although it is only
  // 513 characters.
  std::string e2;
  for (int i = 0; i < 512; ++i) e2 += "\xC3\xA9";
  std::vector<std::string> mask;
  EXPECT_TRUE(push::prepare_target({"a", "rtmp://h/app", e2}, mask, tls_both()));
  EXPECT_EQ(push::prepare_target({"a", "rtmp://h/app", e2 + "e"}, mask, tls_both()).error(), "key:a");
}

// The port defaults to 1935 for rtmp and 443 for rtmps. allow_key is the lower-cased host plus
// port, with IPv6 brackets dropped. tcUrl lower-cases the scheme but keeps the host as written,
// brackets included.
TEST(PushTargets, RtmpSplit) {
  struct Case {
    std::string url, key;
    std::string host, allow_key, app, playpath, tc_url;
    std::uint16_t port;
    bool tls;
  };
  // Playpath rules: ".mp4" and ".f4v" names gain an "mp4:" prefix, ".flv" loses its extension, and
  // a query stays on the playpath. A segment with a colon after the first one starts the playpath,
  // so "app/a:b/c" gives application "app". With "//abc" the application is empty and tcUrl ends
  // in "/".
  const Case cases[] = {
      {"RTMP://Live.Host/app/abc", "abc", "Live.Host", "live.host:1935", "app", "abc", "rtmp://Live.Host/app", 1935,
       false},
      {"rtmp://h/app/abc", "abc", "h", "h:1935", "app", "abc", "rtmp://h/app", 1935, false},
      {"rtmp://h/app/inst/abc", "abc", "h", "h:1935", "app/inst", "abc", "rtmp://h/app/inst", 1935, false},
      {"rtmp://h/app/a:b/c", "", "h", "h:1935", "app", "a:b/c", "rtmp://h/app", 1935, false},
      {"rtmp://h/ondemand/x.mp4", "", "h", "h:1935", "ondemand", "mp4:x.mp4", "rtmp://h/ondemand", 1935, false},
      {"rtmp://h/app/x.f4v", "", "h", "h:1935", "app", "mp4:x.f4v", "rtmp://h/app", 1935, false},
      {"rtmp://h/app/mp4:x.mp4", "", "h", "h:1935", "app", "mp4:x.mp4", "rtmp://h/app", 1935, false},
      {"rtmp://h/app/x.flv", "", "h", "h:1935", "app", "x", "rtmp://h/app", 1935, false},
      {"rtmps://h/app/abc", "abc", "h", "h:443", "app", "abc", "rtmps://h/app", 443, true},
      {"RTMPS://H:8443/app/abc?x=1", "", "H", "h:8443", "app", "abc?x=1", "rtmps://H:8443/app", 8443, true},
      {"rtmp://[::1]:1936/app/abc", "abc", "::1", "::1:1936", "app", "abc", "rtmp://[::1]:1936/app", 1936, false},
      {"rtmp://[fe80::1]/app/abc", "abc", "fe80::1", "fe80::1:1935", "app", "abc", "rtmp://[fe80::1]/app", 1935, false},
      {"rtmp://h:65535/live/k", "k", "h", "h:65535", "live", "k", "rtmp://h:65535/live", 65535, false},
      {"rtmp://h//abc", "abc", "h", "h:1935", "", "abc", "rtmp://h/", 1935, false},
  };
  // No proxy: the target goes direct.
  const std::pair<std::string, std::string> direct[] = {
      {"rtmp://user@h/app/abc", "abc"},
      {"rtmp://h:0/app/abc", "abc"},
      {"rtmp://h:70000/app/abc", "abc"},
      {"rtmp://h:123456/app/abc", "abc"},
      {"rtmp://h:/app/abc", "abc"},
      {"rtmp://h:1x/app/abc", "abc"},
      {"rtmp://h/abc", "abc"},
      {"rtmp://h/app/", ""},
      {"rtmp://h/app/a?slist=x", ""},
      {"rtmp://h?x/app/abc", ""},
      {"rtmp://h#x/app/abc", ""},
      {"rtmp://[::1/app/abc", ""},
      {"rtmp://[::1]x/app/abc", ""},
      {"rtmp://[h]/app/abc", ""},
      {"rtmp://a:b:c/app/abc", ""},
      {"rtmp://:1935/app/abc", ""},
      {"rtmp://h/app/.flv", ""},
      {"rtmp://h/app/" + std::string(512, 'p'), ""},
      {"rtmp://h/" + std::string(1024, 'a') + "/abc", ""},
      {"http://h/app/abc", ""},
  };
  // Each of these returns nothing: user info, a port that is 0, over 65535, empty or not a number,
  // no application segment, an empty playpath, an "slist=" query, "?" or "#" in the authority, bad
  // brackets, a bracketed non-IPv6 host, extra colons, an empty host, a bare ".flv", a 512-byte
  // playpath, a 1024-byte application, or another scheme.
  for (const auto& [url, key] : direct) EXPECT_FALSE(push::split_rtmp_url(url, key)) << url;
  for (const auto& c : cases) {
    auto r = push::split_rtmp_url(c.url, c.key);
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->allow_key, c.allow_key) << c.url;
    EXPECT_EQ(r->app, c.app) << c.url;
    EXPECT_EQ(r->tc_url, c.tc_url) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->tls, c.tls) << c.url;
    // When the key lies within the playpath, or is empty, only the playpath needs replacing, so
    // there is exactly one pair.
    ASSERT_EQ(r->pairs.size(), 1u) << c.url;
    EXPECT_EQ(r->pairs[0].second, c.playpath) << c.url;
    expect_sound_pairs(*r);
  }
  // The longest playpath and application that still go through the proxy.
  auto pp511 = push::split_rtmp_url("rtmp://h/app/" + std::string(511, 'p'), "");
  // 511 bytes is the longest playpath accepted; the 512-byte one in the list above has no split.
  ASSERT_TRUE(pp511);
  EXPECT_EQ(pp511->playpath.size(), 511u);
  // 1023 bytes is the longest application accepted; 1024 appears in the list above.
  EXPECT_TRUE(push::split_rtmp_url("rtmp://h/" + std::string(1023, 'a') + "/abc", ""));
}

// When the key starts inside the application, pairs[1] and pairs[2] also replace the application
// and the tcUrl. "kept" is where the key begins within the application: key "pp/abc" on
// application "app" keeps only the leading 'a', so the placeholder's replaced part must start with
// a letter at offset 1.
TEST(PushTargets, KeyReachingIntoTheApplicationIsReplacedToo) {
  struct Case {
    std::string url, key, app;
    std::size_t kept;  // application bytes before the key
  };
  // Key "inst/abc" on application "app/inst" keeps the four bytes "app/" and replaces "inst".
  const Case cases[] = {
      {"rtmp://h/app/abc", "app/abc", "app", 0},          {"rtmp://h/app/abc", "/app/abc", "app", 0},
      {"rtmp://h/app/abc", "pp/abc", "app", 1},           {"rtmps://h:444/app/inst/abc", "inst/abc", "app/inst", 4},
      {"rtmp://h/app/abc", "rtmp://h/app/abc", "app", 0},  // the whole URL as the key: clamped
  };
  for (const auto& c : cases) {
    auto r = push::split_rtmp_url(c.url, c.key);
    ASSERT_TRUE(r) << c.url;
    expect_sound_pairs(*r);
    ASSERT_EQ(r->pairs.size(), 3u) << c.url;
    EXPECT_EQ(r->pairs[1].first, r->app);
    EXPECT_EQ(r->pairs[1].second, c.app);
    EXPECT_EQ(r->pairs[2].first, r->tc_url);
    EXPECT_EQ(r->app.size(), c.app.size());
    EXPECT_EQ(r->app.substr(0, c.kept), c.app.substr(0, c.kept));
    EXPECT_NE(r->app.substr(c.kept), c.app.substr(c.kept));
    EXPECT_TRUE(is_letter(r->app[c.kept])) << r->app;
    // The tcUrl is rebuilt around the placeholder application, authority kept as written.
    std::string scheme_auth = c.url.substr(0, c.url.find('/', c.url.find("://") + 3) + 1);
    EXPECT_EQ(r->tc_url, scheme_auth + r->app);
    EXPECT_EQ(r->pairs[2].second, scheme_auth + c.app);
  }
}

TEST(PushTargets, PlaceholdersAvoidReservedWordsAndGivenTexts) {
  std::vector<std::string> none;
  // Any length from 1 to 511 yields a placeholder of exactly that length, whose first character is
  // a letter and whose other characters are letters or digits.
  for (std::size_t n : {1u, 4u, 7u, 13u, 64u, 511u}) {
    for (int i = 0; i < 50; ++i) {
      auto p = rtmpkey::placeholder(n, none);
      ASSERT_TRUE(p);
      ASSERT_EQ(p->size(), n);
      EXPECT_TRUE(is_letter(p->front()));
      EXPECT_TRUE(std::ranges::all_of(*p, is_alnum));
    }
  }
  // A scripted source: bytes mapped through the alphabet (first byte modulo 52, others 62).
  auto scripted = [](std::vector<std::vector<unsigned char>> draws) {
    // Hands out the draws in order and repeats the last one once they run out; each draw must hold
    // at least as many bytes as are asked for.
    return [draws = std::move(draws), i = std::size_t{0}](std::span<unsigned char> out) mutable {
      const auto& d = draws[std::min(i++, draws.size() - 1)];
      std::copy_n(d.begin(), out.size(), out.begin());
      return true;
    };
  };
  // "live" (l=11 i=8 v=21 e=4) is reserved; the first byte 63 maps to 'l' (63 % 52).
  const std::vector<unsigned char> live = {63, 8, 21, 4};
  const std::vector<unsigned char> abcd = {0, 1, 2, 3};
  // The first draw spells a reserved word and is discarded; the second maps 0, 1, 2, 3 to "abcd".
  EXPECT_EQ(rtmpkey::placeholder(4, none, scripted({live, abcd})), "abcd");
  // A source that keeps spelling the reserved word exhausts the retries, so no placeholder comes
  // back.
  EXPECT_EQ(rtmpkey::placeholder(4, none, scripted({live})), std::nullopt);  // 64 collisions
  const std::vector<unsigned char> digits = {0, 52 + 62, 61, 61 + 62};       // a, 0 (114 % 62 = 52), 9, 9
  EXPECT_EQ(rtmpkey::placeholder(4, none, scripted({digits})), "a099");
  std::vector<std::string> avoid = {"abcd"};
  // "abcd" is on the avoid list, so both "abcd" draws are discarded before the digits draw gives
  // "a099".
  EXPECT_EQ(rtmpkey::placeholder(4, avoid, scripted({abcd, abcd, digits})), "a099");
  // A random source that fails gives no placeholder at all.
  EXPECT_EQ(rtmpkey::placeholder(4, none, [](std::span<unsigned char>) { return false; }), std::nullopt);
  // Without placeholders a proxyable URL goes direct.
  std::vector<std::string> mask;
  auto t = push::prepare_target({"x", "rtmp://h/app", "abc"}, mask, tls_both(),
                                [](std::span<unsigned char>) { return false; });
  ASSERT_TRUE(t);
  // The split cannot get placeholders, so the target falls back to direct.
  EXPECT_FALSE(t->proxy);
  EXPECT_TRUE(t->direct);
}

TEST(PushTargets, MaskListOrder) {
  std::vector<std::string> mask;
  ASSERT_TRUE(push::prepare_target({"a", "rtmp://h/app", "key?tok=1"}, mask, tls_both()));
  // Order: the key, the key before its '?', the joined URL, then the split's real playpath and its
  // part before '?'. Entries are appended even when they equal one already in the list.
  const std::vector<std::string> want_a = {"key?tok=1", "key", "rtmp://h/app/key?tok=1", "key?tok=1", "key"};
  EXPECT_EQ(mask, want_a);  // the playpath equals an entry already there
  // Key in the application: the real application and tcUrl join the list.
  ASSERT_TRUE(push::prepare_target({"b", "rtmp://h", "app/abc"}, mask, tls_both()));
  // Key, key before '?' (the same text here), URL, real playpath "abc" twice, then the real
  // application and tcUrl, because the key reaches into the application.
  const std::vector<std::string> want_b = {"app/abc", "app/abc", "rtmp://h/app/abc", "abc",
                                           "abc",     "app",     "rtmp://h/app"};
  // The list is shared with target "a", so target "b"'s entries start after its five.
  EXPECT_EQ(std::vector<std::string>(mask.begin() + 5, mask.end()), want_b);
  // A key in the server field: only the URL and its last segment, nothing more for rtmp://h/abc.
  mask.clear();
  ASSERT_TRUE(push::prepare_target({"c", "rtmp://h/abc", ""}, mask, tls_both()));
  EXPECT_EQ(mask, std::vector<std::string>{"rtmp://h/abc"});
  mask.clear();
  ASSERT_TRUE(push::prepare_target({"d", "rtmp://h/live/sec.flv", ""}, mask, tls_both()));
  // The ".flv" name appears as the last segment and again as the playpath without its extension.
  EXPECT_EQ(mask, (std::vector<std::string>{"rtmp://h/live/sec.flv", "sec.flv", "sec.flv", "sec"}));
}

TEST(PushTargets, MaskSecrets) {
  struct Case {
    std::vector<std::string> list;
    std::string text, want;
  };
  const std::string b = kBullets;
  // Masking rules shown here: secrets under four bytes and empty entries are ignored ("abc",
  // "sec"). Longer secrets win over shorter ones. Among equal lengths the earlier entry wins.
  // Matches do not overlap and run left to right, so "aaaaaaa" masks the first four bytes and
  // leaves "aaa".
  const Case cases[] = {
      {{"abcd", "rtmp://h/app/abcd"}, "failed rtmp://h/app/abcd", "failed " + b},
      {{"abc"}, "abc failed", "abc failed"},
      {{"abcd", ""}, "abcdabcdab", b + b + "ab"},
      {{"aaaa"}, "aaaaaaa", b + "aaa"},
      {{"bcde", "abcdef"}, "xabcdefx bcde", "x" + b + "x " + b},
      {{"cdef", "abcd"}, "abcdef", "ab" + b},  // equal lengths keep list order
      {{"abcd", "cdef"}, "abcdef", b + "ef"},
      {{"sec", "secret"}, "a secret sec", "a " + b + " sec"},
      {{"\xC3\xA9t\xC3\xA9"}, "\xC3\xA9t\xC3\xA9!", b + "!"},
      {{"abcd"}, "bad \xFF abcd", "bad \xEF\xBF\xBD " + b},  // ill-formed bytes read lossily
      {{}, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(push::mask_secrets(c.text, c.list), c.want) << c.text;

  // The cut counts characters, not bytes: 400 characters of two bytes each come back as 300.
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "\xC3\xA9";
  std::vector<std::string> none;
  EXPECT_EQ(push::mask_secrets(wide, none), wide.substr(0, 600));
  EXPECT_EQ(push::mask_secrets(std::string(400, 'x'), none), std::string(300, 'x'));
  // Masks count as four characters each.
  std::vector<std::string> key = {"kkkk"};
  std::string many;
  for (int i = 0; i < 100; ++i) many += "kkkk";
  std::string want;
  for (int i = 0; i < 75; ++i) want += b;
  // One hundred masks of four characters make 400 characters; the 300-character cut keeps 75 of
  // them.
  EXPECT_EQ(push::mask_secrets(many, key), want);
}

TEST(PushTargets, LogLines) {
  struct Case {
    std::string line, stripped;
    bool auth;
  };
  // strip_log_prefix removes a leading "[name @ ...] " tag and the surrounding whitespace,
  // including "\r". A bracket with no " @ ", or one not followed by a space, stays. Auth rejection
  // is recognized from words such as Forbidden, Unauthorized, BadName, Denied, not allowed and
  // Rejected, and from 401 or 403.
  const Case cases[] = {
      {"[rtmp @ 0x55d1c0] Server error: 403 Forbidden", "Server error: 403 Forbidden", true},
      {"  [flv @ 0x1]   Unauthorized \r", "Unauthorized", true},
      {"[live] error: publish.BadName", "[live] error: publish.BadName", true},
      {"[tls @ 0x2]Connection refused", "[tls @ 0x2]Connection refused", false},
      {"[x] y @ z] rest", "[x] y @ z] rest", false},  // only the first "] " counts
      {"Invalid Stream Key given", "Invalid Stream Key given", true},
      {"Access Denied", "Access Denied", true},
      {"publish not allowed here", "publish not allowed here", true},
      {"stream was Rejected", "stream was Rejected", true},
      {"rtmp://h/app/x: Input/output error", "rtmp://h/app/x: Input/output error", false},
      {"Connection timed out", "Connection timed out", false},
      // Status codes count as whole numbers only: a relay's line names the key proxy's port.
      {"rtmp://127.0.0.1:34013/: Broken pipe", "rtmp://127.0.0.1:34013/: Broken pipe", false},
      {"Error writing trailer of rtmp://127.0.0.1:40312/: Broken pipe",
       "Error writing trailer of rtmp://127.0.0.1:40312/: Broken pipe", false},
      {"HTTP error 401 Unauthorized", "HTTP error 401 Unauthorized", true},
      {"Server error: code=403", "Server error: code=403", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(push::strip_log_prefix(c.line), c.stripped) << c.line;
    EXPECT_EQ(push::is_auth_rejection(c.line), c.auth) << c.line;
  }
  EXPECT_TRUE(push::is_rtmps("RTMPS://h/app"));
  EXPECT_TRUE(push::is_rtmps("rtmps://h/app"));
  EXPECT_FALSE(push::is_rtmps("rtmp://h/app"));
  // The scheme is compared without regard to case, but leading spaces are not skipped.
  EXPECT_FALSE(push::is_rtmps(" rtmps://h/app"));
}

TEST(PushTargets, TlsPrecondition) {
  struct Case {
    std::string server;
    bool config, pem;
    bool ok;
  };
  // A proxied rtmps target needs either source. One that cannot be split, such as a URL with user
  // info, needs the PEM file. Plain rtmp needs neither. A failure reads "tls:<id>".
  const Case cases[] = {
      {"rtmps://h/app", true, false, true},  // proxied: the built-in configuration
      {"rtmps://h/app", false, true, true},  // proxied: the PEM file instead
      {"rtmps://h/app", false, false, false},
      {"rtmps://user@h/app", true, false, false},  // direct (no split) needs the PEM file
      {"rtmps://user@h/app", false, true, true},
      {"rtmp://h/abc", false, false, true},  // plain RTMP needs neither
      {"rtmp://h/app", false, false, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> mask;
    // The lambdas capture the case by reference; they are only called during this iteration, while
    // c is alive.
    push::TlsSources tls{[&] { return c.config; }, [&] { return c.pem; }};
    auto r = push::prepare_target({"t", c.server, "key1"}, mask, tls);
    EXPECT_EQ(r.has_value(), c.ok) << c.server << c.config << c.pem;
    if (!r) {
      EXPECT_EQ(r.error(), "tls:t");
    }
  }
  // No sources given at all: an rtmps target fails, an rtmp one does not ask.
  std::vector<std::string> mask;
  // A default-constructed TlsSources counts as neither source being available.
  EXPECT_EQ(push::prepare_target({"z", "rtmps://h/app", "k"}, mask, {}).error(), "tls:z");
  EXPECT_TRUE(push::prepare_target({"z", "rtmp://h/app", "k"}, mask, {}));
}

// All of the allow list in one test: it is process-wide and only grows.
TEST(PushTargets, DirectDecisionAndConsent) {
  std::vector<std::string> mask;
  auto proxied = push::prepare_target({"p", "rtmp://Allow.Host:1940/app", "k"}, mask, tls_both());
  ASSERT_TRUE(proxied && proxied->proxy);
  EXPECT_FALSE(proxied->direct);
  // A proxied target needs no consent to start.
  EXPECT_TRUE(push::may_start(*proxied, false));

  // Unsplittable: direct, and it may only start with the user's consent.
  auto unsplit = push::prepare_target({"u", "rtmp://user@h/app", "k"}, mask, tls_both());
  ASSERT_TRUE(unsplit);
  EXPECT_FALSE(unsplit->proxy);
  EXPECT_TRUE(unsplit->direct);
  // A direct target without the user's consent may not start.
  EXPECT_FALSE(push::may_start(*unsplit, false));
  EXPECT_TRUE(push::may_start(*unsplit, true));

  // Once the host is allowed (lower-case key), the same destination goes direct without asking.
  EXPECT_FALSE(push::direct_allowed("allow.host:1940"));
  // allow_direct returns true once the key is in the list.
  EXPECT_TRUE(push::allow_direct("allow.host:1940"));
  EXPECT_TRUE(push::direct_allowed("allow.host:1940"));
  // Lookup is exact, so callers must pass the lower-cased key; prepare_target builds it
  // lower-cased from the host.
  EXPECT_FALSE(push::direct_allowed("Allow.Host:1940"));  // exact membership
  auto allowed = push::prepare_target({"p", "rtmp://ALLOW.host:1940/app", "k"}, mask, tls_both());
  ASSERT_TRUE(allowed && allowed->proxy);
  // The split still exists, but the allowed host makes the target go direct, and it may start
  // without asking.
  EXPECT_TRUE(allowed->direct);
  EXPECT_TRUE(push::may_start(*allowed, false));

  // The list holds at most 64 keys.
  for (int i = 1; i < 64; ++i) EXPECT_TRUE(push::allow_direct("h" + std::to_string(i) + ":1935"));
  EXPECT_FALSE(push::allow_direct("one-more:1935"));
  EXPECT_FALSE(push::direct_allowed("one-more:1935"));
  // A key already present still reports true even when the list is full.
  EXPECT_TRUE(push::allow_direct("h7:1935"));  // already there
}

}  // namespace
