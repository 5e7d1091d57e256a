// Playlist test and rewriting, as tables of inputs and exact outputs.
#include <gtest/gtest.h>

#include "guardproxy/guardproxy.h"

namespace {

// Server base and route password that every rewrite below is built with.
const std::string B = "http://127.0.0.1:5000";
const std::string PW = "00112233445566778899aabbccddeeff";
// Text that refused references are replaced with.
const std::string BLOCKED = B + "/blocked";
// Prefix of every rewritten URL, so an expected output reads G + scheme + "/" + host + path.
const std::string G = B + "/g/" + PW + "/";

// Rewrites against a default playlist URL whose directory is /live/. Its tok=1 query is never
// carried over to resolved segments, as the tables show.
std::string rw(std::string_view text, const char* url = "https://cdn.example.com/live/main.m3u8?tok=1") {
  return guardproxy::rewrite_playlist(text, *net::parse_url(url), B, PW, BLOCKED);
}

// The arguments are status, Content-Type, Content-Range and the first bytes of the body. Only 200
// qualifies, or 206 with a range covering the whole body from byte 0. A playlist Content-Type
// matches in any letter case and with parameters ignored. Otherwise the body is sniffed: #EXTM3U
// after an optional byte-order mark and whitespace, or an MPD root in XML. Leading text such as
// "x#EXTM3U" fails.
TEST(GuardPlaylistTest, Decision) {
  struct Case {
    long status;
    std::optional<std::string_view> type, range;
    std::string_view sniff;
    bool playlist;
  } cases[] = {
      {200, "text/plain", std::nullopt, "#EXTM3U\n#EXT-X-VERSION:3\n", true},
      {404, "text/plain", std::nullopt, "#EXTM3U\n", false},
      {301, std::nullopt, std::nullopt, "#EXTM3U\n", false},
      {200, std::nullopt, std::nullopt, "\xEF\xBB\xBF \r\n#EXTM3U", true},
      {206, "text/plain", "bytes 0-99/100", "#EXTM3U\n", true},
      {206, "text/plain", "bytes 10-99/100", "#EXTM3U\n", false},
      {206, "text/plain", "bytes 0-49/100", "#EXTM3U\n", false},
      {206, "text/plain", "bytes 0-99/*", "#EXTM3U\n", false},
      {200, "Application/VND.Apple.MPEGURL", std::nullopt, "garbage", true},
      {200, "application/dash+xml; charset=utf-8", std::nullopt, "<?xml", true},
      {200, "application/octet-stream", std::nullopt, "<?xml version='1.0'?><MPD xmlns=", true},
      {200, "video/mp2t", std::nullopt, "\x47\x40\x00", false},
      {200, "text/plain", std::nullopt, "x#EXTM3U", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(guardproxy::is_playlist_answer(c.status, c.type, c.range, c.sniff), c.playlist)
        << c.status << " " << c.sniff;
}

// No header at all is accepted. Otherwise the form "bytes first-last/total" needs first 0 and last
// + 1 equal to total, and an unknown total "*" is refused. Spaces around the value and plus signs
// are accepted. Numbers above 64 bits are rejected. last = 18446744073709551615 with total 0 is
// refused, because last + 1 would wrap to 0 and match the total.
TEST(GuardPlaylistTest, RangeStartsAtZero) {
  struct Case {
    std::optional<std::string_view> v;
    bool ok;
  } cases[] = {
      {std::nullopt, true},
      {"bytes 0-0/1", true},
      {" bytes +0-+9/+10 ", true},
      {"bytes 0-9/11", false},
      {"bytes 1-9/10", false},
      {"bytes 0-9/*", false},
      {"bytes */10", false},
      {"items 0-9/10", false},
      {"bytes 0-18446744073709551615/0", false},  // last + 1 must not wrap
      {"bytes 0-18446744073709551614/18446744073709551615", true},
      {"bytes 0-18446744073709551616/1", false},
      {"bytes 0-9", false},
      {"bytes -9/10", false},
  };
  for (const auto& c : cases) EXPECT_EQ(guardproxy::range_starts_at_zero(c.v), c.ok) << (c.v ? *c.v : "none");
}

// Tag lines and line endings are kept byte for byte. Each URI line, and each URI= value inside a
// tag, is resolved against the playlist URL and routed through G. Example: ../hi/index.m3u8 read
// from /live/main.m3u8 resolves to /hi/index.m3u8.
TEST(GuardRewrite, HlsLines) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // segment lines, resolved against the playlist URL, surrounding spaces dropped
      {"#EXTM3U\n#EXTINF:4,\n  seg1.ts  \n", "#EXTM3U\n#EXTINF:4,\n" + G + "https/cdn.example.com/live/seg1.ts\n"},
      {"#EXTM3U\r\n#EXT-X-STREAM-INF:BANDWIDTH=1\r\n../hi/index.m3u8\r\n",
       "#EXTM3U\r\n#EXT-X-STREAM-INF:BANDWIDTH=1\r\n" + G + "https/cdn.example.com/hi/index.m3u8\r\n"},
      // last line without terminator stays without; blank lines unchanged
      {"#EXTM3U\n\n \t \nhttp://other.com:8080/a.ts?x=1", "#EXTM3U\n\n \t \n" + G + "http/other.com:8080/a.ts?x=1"},
      // key tag: only the quoted URI changes
      {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\",IV=0x1234\n",
       "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"" + G + "https/cdn.example.com/live/key.bin\",IV=0x1234\n"},
      // unquoted value ends at a comma
      {"#EXTM3U\n#EXT-X-MAP:URI=init.mp4,BYTERANGE=\"100@0\"\n",
       "#EXTM3U\n#EXT-X-MAP:URI=" + G + "https/cdn.example.com/live/init.mp4,BYTERANGE=\"100@0\"\n"},
      // two URIs on one line
      {"#EXTM3U\n#EXT-X-X:URI=\"a.ts\",OTHER-URI=\"b.ts\"\n", "#EXTM3U\n#EXT-X-X:URI=\"" + G +
                                                                  "https/cdn.example.com/live/a.ts\",OTHER-URI=\"" + G +
                                                                  "https/cdn.example.com/live/b.ts\"\n"},
      // data: kept
      {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"data:text/plain;base64,AAAA\"\ndata:x\n",
       "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"data:text/plain;base64,AAAA\"\ndata:x\n"},
      // user info and other schemes: the blocked URL
      {"#EXTM3U\nhttp://u:p@h.com/a.ts\nftp://h.com/a.ts\n", "#EXTM3U\n" + BLOCKED + "\n" + BLOCKED + "\n"},
      // byte-order mark and first line kept
      {"\xEF\xBB\xBF#EXTM3U\r\nseg.ts", "\xEF\xBB\xBF#EXTM3U\r\n" + G + "https/cdn.example.com/live/seg.ts"},
      // unterminated quote runs to the end of the line
      {"#EXTM3U\n#EXT-X-KEY:URI=\"k\n", "#EXTM3U\n#EXT-X-KEY:URI=\"" + G + "https/cdn.example.com/live/k\n"},
      // query of the reference kept; fragment dropped
      {"#EXTM3U\n/abs/x.ts?a=1&b=2#f\n", "#EXTM3U\n" + G + "https/cdn.example.com/abs/x.ts?a=1&b=2\n"},
      // lower-case "uri=" is not an attribute
      {"#EXTM3U\n#EXT-X-Y:uri=\"a\"\n", "#EXTM3U\n#EXT-X-Y:uri=\"a\"\n"},
      // lines end where ffmpeg ends them: a bare CR, and a NUL byte, split too (a second
      // URL hidden behind them is a line of its own and is rewritten)
      {"#EXTM3U\rseg.ts\rhttp://192.168.1.1/x.ts\r",
       "#EXTM3U\r" + G + "https/cdn.example.com/live/seg.ts\r" + G + "http/192.168.1.1/x.ts\r"},
      {"#EXTM3U\n#EXTINF:4,\rhttp://192.168.1.1/x.ts\n", "#EXTM3U\n#EXTINF:4,\r" + G + "http/192.168.1.1/x.ts\n"},
      {std::string("#EXTM3U\nseg.ts\0http://192.168.1.1/x.ts", 38),
       "#EXTM3U\n" + G + "https/cdn.example.com/live/seg.ts" + std::string(1, '\0') + G + "http/192.168.1.1/x.ts"},
      {"#EXTM3U\r\rseg.ts\n\r\n", "#EXTM3U\r\r" + G + "https/cdn.example.com/live/seg.ts\n\r\n"},
  };
  // The input is streamed so that a failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(rw(c.in), c.out) << c.in;
}

TEST(GuardRewrite, OtherForm) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<MPD><BaseURL>https://cdn.com/v/</BaseURL></MPD>", "<MPD><BaseURL>" + G + "https/cdn.com/v/</BaseURL></MPD>"},
      {"<S media=\"http://c.com/seg?a=1&amp;b=2\"/>", "<S media=\"" + G + "http/c.com/seg?a=1&amp;b=2\"/>"},
      {"<BaseURL>seg/</BaseURL>", "<BaseURL>seg/</BaseURL>"},
      {"HTTP://C.COM/x https://C.com/y", "HTTP://C.COM/x " + G + "https/c.com/y"},
      {"a http://u@c.com/x b", "a " + BLOCKED + " b"},
      {"x https://", "x " + BLOCKED},
      {"'http://[::1]:8/a'", "'" + G + "http/[::1]:8/a'"},
      {"no urls here", "no urls here"},
  };
  for (const auto& c : cases) EXPECT_EQ(rw(c.in, "http://c.com/manifest.mpd"), c.out) << c.in;
}

// rewrite_entry handles a single reference. It trims the reference and resolves it against the
// base, and a final true selects the /gl/ route. A data: URL is returned unchanged, and any other
// non-http(s) scheme becomes BLOCKED.
TEST(GuardRewrite, EntryAndLanForm) {
  auto base = *net::parse_url("http://192.168.1.2/x/list.m3u8");
  EXPECT_EQ(guardproxy::rewrite_entry(" a.ts ", base, B, PW, BLOCKED, true),
            B + "/gl/" + PW + "/http/192.168.1.2/x/a.ts");
  EXPECT_EQ(guardproxy::rewrite_entry("data:abc", base, B, PW, BLOCKED), "data:abc");
  EXPECT_EQ(guardproxy::rewrite_entry("javascript:alert(1)", base, B, PW, BLOCKED), BLOCKED);
}

// anchor_dash gives the MPD root a BaseURL when it has none at top level. The BaseURL is the
// directory of the final URL, without its query, and goes in as the first child. A relative
// top-level BaseURL is trimmed and resolved in place: ../seg/ read from /v/1/ becomes /v/seg/. An
// absolute one and nested ones are left alone. A ">" inside a quoted attribute does not end the
// tag. Text with no MPD tag, or with an unterminated one, comes back unchanged.
TEST(GuardRewrite, AnchorDashAtTheFinalAddress) {
  auto final_url = *net::parse_url("https://cdn.example.com/v/1/manifest.mpd?sig=a&b=c");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<?xml?><MPD a=\"x>y\" b='>'><Period/></MPD>",
       "<?xml?><MPD a=\"x>y\" b='>'><BaseURL>https://cdn.example.com/v/1/</BaseURL><Period/></MPD>"},
      {"<MPD><BaseURL> ../seg/?a=1&amp;b=2 </BaseURL><Period><BaseURL>x/</BaseURL></Period></MPD>",
       "<MPD><BaseURL>https://cdn.example.com/v/seg/?a=1&amp;b=2</BaseURL><Period><BaseURL>x/</BaseURL></Period></"
       "MPD>"},
      {"<MPD><BaseURL>http://other.com/</BaseURL></MPD>", "<MPD><BaseURL>http://other.com/</BaseURL></MPD>"},
      {"<MPD><Period><BaseURL>x/</BaseURL></Period></MPD>",
       "<MPD><BaseURL>https://cdn.example.com/v/1/</BaseURL><Period><BaseURL>x/</BaseURL></Period></MPD>"},
      {"no mpd here", "no mpd here"},
      {"<MPD unterminated", "<MPD unterminated"},
  };
  for (const auto& c : cases) EXPECT_EQ(guardproxy::anchor_dash(c.in, final_url), c.out) << c.in;
}

// utf8_lossy keeps valid sequences. A stray byte becomes one replacement sequence, and a truncated
// sequence also becomes one. The three-byte last input becomes three replacements, so each of its
// bytes is replaced on its own.
TEST(GuardUtf8, LossyReplacesInvalidSequences) {
  EXPECT_EQ(guardproxy::utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(guardproxy::utf8_lossy("a\xFF"
                                   "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(guardproxy::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(guardproxy::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
