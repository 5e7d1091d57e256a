// The web search's result parsers and text functions, on small hand-made pages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ytdl/ytdl.h"

namespace {

using ytdl::SearchItem;

// Compares only the URL and title of each row, with default equality, so expected lists are
// checked whole.
struct Row {
  std::string url, title;
  bool operator==(const Row&) const = default;
};

// Copies each item's URL and title into a Row, in order.
std::vector<Row> rows(const std::vector<SearchItem>& list) {
  std::vector<Row> out;
  for (const auto& r : list) out.push_back({r.url, r.title});
  return out;
}

// An unpadded base64url encoder, used to build Bing's "u=a1…" parameter. acc may shift past 32
// bits, but only its low bits are still unread, so the lost high bits never matter. For example,
// "http" is 32 bits: five sextets come out in the loop, and the 2 leftover bits are shifted up by
// 4 to make a sixth character.
std::string base64url(std::string_view s) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlpha[(acc >> bits) & 63]);
    }
  }
  if (bits) out.push_back(kAlpha[(acc << (6 - bits)) & 63]);
  return out;
}

// Outside an escape, "+" becomes a space. A "%" without a valid hex pair stays literal, and
// scanning goes on after it, so "%%41" yields "%A". Decoded bytes that are not UTF-8 become the
// replacement character.
TEST(WebText, PercentDecodeTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"%41", "A"},     {"%+f", "\x0f"},                                  // a "+" and one hex digit reads as a byte
      {"% f", "% f"},                                                     // a blank does not
      {"%-1", "%-1"},                                                     // nor a sign that makes it negative
      {"a+b", "a b"},   {"%4", "%4"},                                     // fewer than two bytes left
      {"%zz%", "%zz%"}, {"%C3%A9", "\xC3\xA9"}, {"%FF", "\xEF\xBF\xBD"},  // not UTF-8: replaced
      {"%%41", "%A"},
  };
  for (const auto& c : cases) EXPECT_EQ(ytdl::percent_decode(c.in), c.out) << c.in;
}

// percent_encode leaves only unreserved bytes such as "-_.~" as they are. html_unescape resolves
// entities through two levels, strips tags and trims ends, including a non-breaking space. An
// unclosed tag drops the rest of the text. query_param decodes the key as well and returns the
// first match.
TEST(WebText, EncodeUnescapeAndQueryParam) {
  EXPECT_EQ(ytdl::percent_encode("a b/\xC3\xA9-_.~"), "a%20b%2F%C3%A9-_.~");
  EXPECT_EQ(ytdl::html_unescape("&amp;lt;b&amp;gt;"), "<b>");
  EXPECT_EQ(ytdl::html_unescape("  <b>It&#39;s</b> &quot;x&quot; &#x27;y&#x27;\xC2\xA0"), "It's \"x\" 'y'");
  EXPECT_EQ(ytdl::html_unescape("a <unclosed tag"), "a");
  EXPECT_EQ(ytdl::query_param("https://x.com/p?a=1&b=x+y%21&b=2", "b"), "x y!");
  EXPECT_EQ(ytdl::query_param("https://x.com/p?a=1", "b"), std::nullopt);
  EXPECT_EQ(ytdl::query_param("https://x.com/p?fl%5B%5D=id", "fl[]"), "id");
}

// unwrap_redirect reads DuckDuckGo's uddg, Yahoo's RU segment up to the next "/", Google's q or
// url, and Bing's u after "a1" as base64url. The decoded target must be http(s) and valid UTF-8,
// and a bad base64 character fails. A plain absolute link returns as it is; relative and script
// links give nothing.
TEST(WebText, UnwrapRedirectTable) {
  struct Case {
    std::string link;
    std::optional<std::string> target;
  } cases[] = {
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fex.com%2Fv&amp;rut=1", "https://ex.com/v"},
      {"https://duckduckgo.com/l/?rut=1", std::nullopt},
      {"https://r.search.yahoo.com/_ylt=x/RU=https%3a%2f%2fex.com%2fv/RK=2/RS=x", "https://ex.com/v"},
      {"/url?q=https://ex.com/v%3Fa%3D1&amp;sa=U", "https://ex.com/v?a=1"},
      {"/url?url=https://ex.com/w", "https://ex.com/w"},
      {"/url?sa=U", std::nullopt},
      {"https://www.bing.com/ck/a?!&&p=abc&u=a1" + base64url("https://ex.com/b?x=1"), "https://ex.com/b?x=1"},
      {"https://www.bing.com/ck/a?u=a1" + base64url("ftp://ex.com/b"), std::nullopt},
      {"https://www.bing.com/ck/a?u=a1aHR0c*", std::nullopt},
      {"https://www.bing.com/ck/a?u=a1" + base64url("http"), "http"},  // four bytes are enough
      {"https://www.bing.com/ck/a?u=a1" + base64url("https://\xFF"), std::nullopt},
      {"https://www.bing.com/ck/a?p=1", std::nullopt},
      {"https://ex.com/plain", "https://ex.com/plain"},
      {"/relative/page", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ytdl::unwrap_redirect(c.link), c.target) << c.link;
}

// accept_result rejects private, loopback, shared and benchmarking addresses, localhost, dotless
// and ".lan" names, search-engine hosts and their subdomains, a portal's search pages, a DRM host
// and non-http schemes. Lookalike names and a portal's video host are admitted.
TEST(WebText, AdmissionTable) {
  struct Case {
    std::string url;
    bool admitted;
  } cases[] = {
      {"https://ex.com/v", true},
      {"http://8.8.8.8/v", true},
      {"http://192.168.1.2/v", false},
      {"http://[::1]/v", false},
      {"http://[2001:db8::1]/v", true},
      {"http://100.64.0.1/v", false},
      {"http://198.18.0.1/v", false},
      {"https://localhost/v", false},
      {"https://nodot/v", false},
      {"https://media.lan/v", false},
      {"https://www.google.com/x", false},
      {"https://sub.bing.com/x", false},
      {"https://notbing.com/x", true},
      {"https://yandex.ru/video", false},
      {"https://search.naver.com/x", false},
      {"https://tv.naver.com/v/1", true},
      {"https://www.netflix.com/title/1", false},
      {"ftp://ex.com/f", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    std::vector<SearchItem> list;
    ytdl::accept_result(list, c.url, "t");
    EXPECT_EQ(list.size(), c.admitted ? 1u : 0u) << c.url;
  }
  // A second result with the same URL is ignored. The stored URL keeps its case, and an empty
  // title falls back to the lowercase host.
  std::vector<SearchItem> list;
  ytdl::accept_result(list, "https://Ex.com/a", "");
  ytdl::accept_result(list, "https://Ex.com/a", "again");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].url, "https://Ex.com/a");  // kept as written
  EXPECT_EQ(list[0].title, "ex.com");          // the host stands in for a missing title
  EXPECT_FALSE(list[0].duration || list[0].thumbnail || list[0].channel || list[0].views);
}

// Results are the result__a anchors. A redirect without a target and a search-engine link are
// dropped. The last anchor never closes its text, so its title falls back to the host.
TEST(WebParsers, DuckDuckGo) {
  std::string page = R"(<html>
    <a rel="nofollow" class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fex.com%2Fd1&amp;rut=9">First <b>one</b> &amp;amp; it&#x27;s &#39;</a>
    <a class="result__a" href="//duckduckgo.com/l/?rut=9">no target</a>
    <a class="result__a" href="https://ex.com/d2?a=1&amp;b=2">  Second  </a>
    <a class="result__a" href="https://www.google.com/x">engine</a>
    <a class="result__a" href="https://ex.com/d3">no close)";
  EXPECT_EQ(rows(ytdl::parse_duckduckgo(page)), (std::vector<Row>{{"https://ex.com/d1", "First one &amp; it's &#39;"},
                                                                  {"https://ex.com/d2?a=1&b=2", "Second"},
                                                                  {"https://ex.com/d3", "ex.com"}}));
  // An anchor whose link never closes ends the scan.
  EXPECT_TRUE(ytdl::parse_duckduckgo(R"(<a class="result__a" href="https://ex.com/x)").empty());
}

// Bing videos read the vrhm attribute as JSON once entities are resolved, taking pgurl with vt or
// t. A non-string pgurl and text that is not JSON are skipped. Bing web needs an h2 anchor inside
// b_algo, and an unclosed title falls back to the host.
TEST(WebParsers, BingVideosAndWeb) {
  std::string videos =
      R"(<div vrhm="{&quot;pgurl&quot;:&quot;https://ex.com/bv?x=1&amp;y=2&quot;,&quot;vt&quot;:&quot;A &amp;amp; B&quot;}"></div>)"
      R"(<div vrhm="{&quot;pgurl&quot;:&quot;https://ex.com/bv2&quot;,&quot;t&quot;:&quot;Only t&quot;}"></div>)"
      R"(<div vrhm="{&quot;pgurl&quot;:7}"></div><div vrhm="not json"></div>)";
  EXPECT_EQ(rows(ytdl::parse_bing_videos(videos)),
            (std::vector<Row>{{"https://ex.com/bv?x=1&y=2", "A & B"}, {"https://ex.com/bv2", "Only t"}}));

  std::string web =
      std::string(R"(<ol><li class="b_algo"><h2><a href="https://www.bing.com/ck/a?!&amp;&amp;p=1&amp;u=a1)") +
      base64url("https://ex.com/bw1") +
      R"(" h="ID">Title &amp;amp; <strong>x</strong> &#39;q&#39;</a></h2></li>)"
      R"(<li class="b_algo"><a href="https://ex.com/no-h2">skipped</a></li>)"
      R"(<li class="b_algo"><h2><a href="https://ex.com/bw2">Unclosed)";
  EXPECT_EQ(rows(ytdl::parse_bing_web(web)),
            (std::vector<Row>{{"https://ex.com/bw1", "Title &amp; x 'q'"}, {"https://ex.com/bw2", "ex.com"}}));
}

// Only anchors holding an h3 count. An internal /search link is dropped because it has no redirect
// target.
TEST(WebParsers, Google) {
  std::string page =
      R"(<a href="/url?q=https://ex.com/g%3Fa%3D1&amp;sa=U&amp;ved=2"><h3 class="z">Google &amp;lt;b&amp;gt; title</h3></a>)"
      R"(<a href="https://ex.com/g2"><div>no heading</div></a>)"
      R"(<a href="https://ex.com/g3"><h3>Third</h3></a>)"
      R"(<a href="/search?q=next"><h3>internal</h3></a>)";
  EXPECT_EQ(rows(ytdl::parse_google(page)),
            (std::vector<Row>{{"https://ex.com/g?a=1", "Google <b> title"}, {"https://ex.com/g3", "Third"}}));
}

// Yahoo takes the RU target, and an anchor with no text gets the host. Mojeek takes the URL from
// the "ob" anchor and the title from the following "title" anchor. Titled anchors take the text,
// or the title attribute when the text is short; "x" and relative links are dropped.
TEST(WebParsers, YahooMojeekAndTitledAnchors) {
  std::string yahoo =
      R"(<a href="https://r.search.yahoo.com/_ylt=A/RV=2/RU=https%3a%2f%2fex.com%2fy/RK=2/RS=x-">Yahoo <b>title</b></a>)"
      R"(<a href="https://r.search.yahoo.com/RU=https%3a%2f%2fex.com%2fy2/RK=0">)";
  EXPECT_EQ(rows(ytdl::parse_yahoo(yahoo)),
            (std::vector<Row>{{"https://ex.com/y", "Yahoo title"}, {"https://ex.com/y2", "ex.com"}}));

  std::string mojeek =
      R"(<li><a class="ob" href="https://ex.com/m?a=1&amp;b=2">x</a><h2><a class="title" href="x">Mojeek &amp; T</a></h2>)"
      R"(<li><a class="ob" href="https://ex.com/m2">)";
  EXPECT_EQ(rows(ytdl::parse_mojeek(mojeek)),
            (std::vector<Row>{{"https://ex.com/m?a=1&b=2", "Mojeek & T"}, {"https://ex.com/m2", "ex.com"}}));

  std::string anchors = R"(<a href="https://ex.com/t1" class="x">Long title</a>)"
                        R"(<a href="https://ex.com/t2" title="From &amp; attr">ab</a>)"
                        R"(<a href="https://ex.com/t3">x</a>)"
                        R"(<a href="/relative">Relative link</a>)"
                        R"(<a href="https://ex.com/t4">)"
                        "\xEB\x8F\x99\xEC\x98\x81\xEC\x83\x81</a>";  // three Korean characters are enough
  EXPECT_EQ(rows(ytdl::parse_titled_anchors(anchors)),
            (std::vector<Row>{{"https://ex.com/t1", "Long title"},
                              {"https://ex.com/t2", "From & attr"},
                              {"https://ex.com/t4", "\xEB\x8F\x99\xEC\x98\x81\xEC\x83\x81"}}));
}

// Yahoo video takes rurl with t or title and skips a non-string rurl. Dailymotion accepts a
// duration only as a number and a thumbnail only over https, and drops duplicate URLs, non-objects
// and entries without a URL. PeerTube prefers thumbnailUrl and ignores a relative thumbnailPath.
TEST(WebParsers, JsonAnswers) {
  EXPECT_EQ(
      rows(ytdl::parse_yahoo_video(
          R"({"results":[{"rurl":"https://ex.com/yv","t":"T &amp; U"},{"rurl":5},{"rurl":"https://ex.com/yv2","title":"X"}]})")),
      (std::vector<Row>{{"https://ex.com/yv", "T & U"}, {"https://ex.com/yv2", "X"}}));

  auto dm = ytdl::parse_dailymotion(
      R"({"list":[{"url":"https://www.dailymotion.com/video/x1","title":"D &amp;","duration":61,"thumbnail_360_url":"https://s.example/t.jpg"},)"
      R"({"url":"https://www.dailymotion.com/video/x2","title":"E","duration":"61","thumbnail_360_url":"http://s.example/t.jpg"},)"
      R"({"url":"https://www.dailymotion.com/video/x1","title":"dup","duration":9}, 7, {"title":"no url"}]})");
  ASSERT_EQ(dm.size(), 2u);
  EXPECT_EQ(dm[0].title, "D &amp;");  // unchanged
  EXPECT_EQ(dm[0].duration, 61.0);
  EXPECT_EQ(dm[0].thumbnail, "https://s.example/t.jpg");
  EXPECT_FALSE(dm[1].duration || dm[1].thumbnail);

  auto pt = ytdl::parse_peertube(
      R"({"data":[{"url":"https://p.example/w/1","name":"P","duration":5.5,"thumbnailPath":"/static/t.jpg"},)"
      R"({"url":"https://p.example/w/2","name":"Q","thumbnailUrl":"https://p.example/q.jpg","thumbnailPath":"https://p.example/x.jpg"}]})");
  ASSERT_EQ(pt.size(), 2u);
  EXPECT_EQ(pt[0].duration, 5.5);
  EXPECT_FALSE(pt[0].thumbnail);
  EXPECT_EQ(pt[1].thumbnail, "https://p.example/q.jpg");

  // Archive needs a non-empty identifier with no space. Odysee builds name:claimId with the name
  // percent-encoded and its dashes turned into spaces for the title; the entry named "x" is not
  // kept.
  EXPECT_EQ(
      rows(ytdl::parse_archive(
          R"({"response":{"docs":[{"identifier":"abc_1.x","title":"A"},{"identifier":"bad id"},{"identifier":""},{"title":"none"}]}})")),
      (std::vector<Row>{{"https://archive.org/details/abc_1.x", "A"}}));

  EXPECT_EQ(
      rows(ytdl::parse_odysee(
          R"([{"name":"my-video","claimId":"abc123"},{"name":"x","claimId":"xyz"},{"name":"é ü","claimId":"F0"}])")),
      (std::vector<Row>{{"https://odysee.com/my-video:abc123", "my video"},
                        {"https://odysee.com/%C3%A9%20%C3%BC:F0", "é ü"}}));

  // Every kind, including an unknown one, returns empty on text that is not JSON, on wrong shapes
  // and on 200000 nested brackets, without throwing.
  for (auto kind : {"dailymotion", "peertube", "archive", "odysee", "other"}) {
    EXPECT_TRUE(ytdl::parse_api_json("not json", kind).empty()) << kind;
    EXPECT_TRUE(ytdl::parse_api_json(R"({"list":{"a":1},"data":"x","response":[]})", kind).empty()) << kind;
    EXPECT_TRUE(ytdl::parse_api_json(std::string(200000, '[') + std::string(200000, ']'), kind).empty()) << kind;
  }
}

// Caps count only admitted rows. The 100 rejected engine links use no slots, so DuckDuckGo stops
// at 25 starting from the first admitted link. Titled anchors stop at 60.
TEST(WebParsers, CapsCountOnlyAdmittedRows) {
  std::string page;
  for (int i = 0; i < 100; ++i)
    page += R"(<a class="result__a" href="https://www.google.com/x)" + std::to_string(i) + R"(">g</a>)";
  for (int i = 0; i < 30; ++i)
    page += R"(<a class="result__a" href="https://ex.com/)" + std::to_string(i) + R"(">v</a>)";
  auto list = ytdl::parse_duckduckgo(page);
  ASSERT_EQ(list.size(), 25u);
  EXPECT_EQ(list.front().url, "https://ex.com/0");

  std::string anchors;
  for (int i = 0; i < 80; ++i) anchors += R"(<a href="https://ex.com/)" + std::to_string(i) + R"(">title</a>)";
  EXPECT_EQ(ytdl::parse_titled_anchors(anchors).size(), 60u);
}

// Every parser on every prefix of a page that holds each engine's markup: nothing reads
// past the end (the sanitizers watch) and nothing throws.
TEST(WebParsers, EveryPrefixOfEveryPage) {
  // One page holding each engine's markup in turn, so every parser meets a cut at every byte.
  std::string page =
      R"(<a class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fex.com%2Fd">D <b>x</b></a>)"
      R"(<div vrhm="{&quot;pgurl&quot;:&quot;https://ex.com/bv&quot;,&quot;vt&quot;:&quot;V&quot;}"></div>)"
      R"(<li class="b_algo"><h2><a href="https://ex.com/bw">W</a></h2></li>)"
      R"(<a href="/url?q=https://ex.com/g&amp;sa=U"><h3>G</h3></a>)"
      R"(<a href="https://r.search.yahoo.com/RU=https%3a%2f%2fex.com%2fy/RK=2">Y</a>)"
      R"(<a class="ob" href="https://ex.com/m">x</a><a class="title" href="x">M</a>)"
      R"({"results":[{"rurl":"https://ex.com/yv","t":"T"}],"list":[{"url":"https://ex.com/l"}]})";
  for (std::size_t n = 0; n <= page.size(); ++n) {
    std::string_view p(page.data(), n);
    std::string copy(p);  // its own allocation, so a read past the end is caught
    for (auto parse : {ytdl::parse_duckduckgo, ytdl::parse_bing_videos, ytdl::parse_bing_web, ytdl::parse_google,
                       ytdl::parse_yahoo, ytdl::parse_mojeek, ytdl::parse_titled_anchors, ytdl::parse_yahoo_video,
                       ytdl::parse_dailymotion, ytdl::parse_peertube, ytdl::parse_archive, ytdl::parse_odysee})
      for (const auto& row : parse(copy)) ASSERT_TRUE(row.url.starts_with("http")) << n;
  }
}

// Hostile pages: markers without their ends, repeated a few hundred thousand times. A scan
// that went back over the page for each marker would not finish.
TEST(WebParsers, HostilePagesStayLinear) {
  // Each unit repeats until the page reaches 4 MiB, which is 4 << 20 bytes. Every parser must
  // return, with no more than 60 rows.
  const std::vector<std::string> units = {
      R"(class="result__a")",
      R"(class="result__a" href=")",
      R"(class="result__a" href="x">)",
      R"(vrhm=")",
      R"(<li class="b_algo"<h2)",
      R"(<a href="/url?q=)",
      "/RU=",
      R"(class="ob" href=")",
      "<a ",
      "<a href=\"https://ex.com/\">",
  };
  for (const auto& unit : units) {
    std::string page;
    while (page.size() < (4u << 20)) page += unit;
    for (auto parse : {ytdl::parse_duckduckgo, ytdl::parse_bing_videos, ytdl::parse_bing_web, ytdl::parse_google,
                       ytdl::parse_yahoo, ytdl::parse_mojeek, ytdl::parse_titled_anchors})
      EXPECT_LE(parse(page).size(), 60u) << unit;
  }
}

// A NaN duration is written as null, like the fields left unset. An empty list is written as "[]".
TEST(SearchItems, JsonForm) {
  std::vector<SearchItem> items(2);
  items[0].url = "https://ex.com/a";
  items[0].title = "A \"q\"";
  items[0].channel = "C";
  items[0].duration = 61.5;
  items[0].thumbnail = "https://ex.com/t.jpg";
  items[0].views = 12;
  items[1].url = "https://ex.com/b";
  items[1].duration = std::nan("");
  EXPECT_EQ(
      lib::write_search_items(items),
      R"([{"url":"https://ex.com/a","title":"A \"q\"","channel":"C","duration":61.5,"thumbnail":"https://ex.com/t.jpg","views":12},)"
      R"({"url":"https://ex.com/b","title":"","channel":null,"duration":null,"thumbnail":null,"views":null}])");
  EXPECT_EQ(lib::write_search_items({}), "[]");
}

}  // namespace
