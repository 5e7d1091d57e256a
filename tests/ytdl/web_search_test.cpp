// The web video search against a local server that answers every endpoint with pages in
// its engine's own markup. The test process lives in a private network namespace (see
// tests/guardproxy/rig.h) where "public.test" is a public address, so the requests go
// through the real guarded agent and URL policy; "lan.test" stands for the home network.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "../guardproxy/rig.h"
#include "lib/busy.h"
#include "ytdl/ytdl.h"

namespace {

using ytdl::SearchItem;

// Skips the calling test unless the process runs in the private network namespace. Every test that
// contacts a local server starts with it; the other two tests skip it because they only build
// requests or clean queries.
#define NEED_NAMESPACE() \
  if (!rig::in_namespace()) GTEST_SKIP() << "no private network namespace: " << rig::namespace_error()

struct Row {
  std::string url, title;
};

// Turns a string into a quoted, escaped JSON string literal, so the JSON answers below stay valid
// whatever the row holds.
std::string json_text(const std::string& s) { return nlohmann::json(s).dump(); }

// A page in the markup of the parser that reads it.
std::string page_for(ytdl::WebParser parser, const std::vector<Row>& rows) {
  std::string out;
  // Joins head, each row as rendered by `each` with commas between, and tail. For two rows it
  // gives head + A + "," + B + tail; for no rows it gives just head + tail.
  auto join_json = [&](const std::string& head, auto each, const std::string& tail) {
    std::string s = head;
    for (std::size_t i = 0; i < rows.size(); ++i) s += (i ? "," : "") + each(rows[i]);
    return s + tail;
  };
  // The branch is picked by comparing the parser value itself. A parser that matches no branch
  // gets an empty page.
  if (parser == ytdl::parse_duckduckgo) {
    for (const auto& r : rows) out += R"(<a class="result__a" href=")" + r.url + "\">" + r.title + "</a>\n";
  } else if (parser == ytdl::parse_bing_videos) {
    for (const auto& r : rows)
      out += R"(<div vrhm="{&quot;pgurl&quot;:&quot;)" + r.url + R"(&quot;,&quot;vt&quot;:&quot;)" + r.title +
             R"(&quot;}"></div>)";
  } else if (parser == ytdl::parse_bing_web) {
    for (const auto& r : rows)
      out += R"(<li class="b_algo"><h2><a href=")" + r.url + "\">" + r.title + "</a></h2></li>";
  } else if (parser == ytdl::parse_google) {
    // Each URL is wrapped in a "/url?q=...&amp;sa=U" link. parsed_url expects the given URL back,
    // so the parser has to take it out of the wrapper.
    for (const auto& r : rows) out += R"(<a href="/url?q=)" + r.url + R"(&amp;sa=U"><h3>)" + r.title + "</h3></a>";
  } else if (parser == ytdl::parse_yahoo) {
    // The URL sits percent-encoded in the RU= segment, with more segments after it. The expected
    // result is the plain URL again.
    for (const auto& r : rows)
      out += R"(<a href="https://r.search.yahoo.com/RU=)" + ytdl::percent_encode(r.url) + "/RK=2/RS=x\">" + r.title +
             "</a>";
  } else if (parser == ytdl::parse_mojeek) {
    // The URL and the title are on two separate anchors: the "ob" one carries the href and the
    // "title" one carries the text. The expected URL is the one from the "ob" anchor.
    for (const auto& r : rows)
      out += R"(<a class="ob" href=")" + r.url + R"(">x</a><a class="title" href="x">)" + r.title + "</a>";
  } else if (parser == ytdl::parse_titled_anchors) {
    for (const auto& r : rows) out += "<a href=\"" + r.url + "\">" + r.title + "</a>";
  } else if (parser == ytdl::parse_yahoo_video) {
    out = join_json(
        R"({"results":[)",
        [](const Row& r) { return R"({"rurl":)" + json_text(r.url) + R"(,"t":)" + json_text(r.title) + "}"; }, "]}");
  } else if (parser == ytdl::parse_dailymotion) {
    out = join_json(
        R"({"list":[)",
        [](const Row& r) { return R"({"url":)" + json_text(r.url) + R"(,"title":)" + json_text(r.title) + "}"; }, "]}");
  } else if (parser == ytdl::parse_peertube) {
    out = join_json(
        R"({"data":[)",
        [](const Row& r) { return R"({"url":)" + json_text(r.url) + R"(,"name":)" + json_text(r.title) + "}"; }, "]}");
  } else if (parser == ytdl::parse_archive) {
    // The row's url is built from the identifier: the test gives the identifier as url.
    out = join_json(
        R"({"response":{"docs":[)",
        [](const Row& r) { return R"({"identifier":)" + json_text(r.url) + R"(,"title":)" + json_text(r.title) + "}"; },
        "]}}");
  } else if (parser == ytdl::parse_odysee) {
    // Only a name is given, which the test fills with the row's URL, plus a fixed claimId "abc".
    // There is no title, and parsed_url appends ":abc" to the name.
    out = join_json(
        "[", [](const Row& r) { return R"({"name":)" + json_text(r.url) + R"(,"claimId":"abc"})"; }, "]");
  }
  return out;
}

// What a row becomes once parsed (the two API answers build their own addresses).
std::string parsed_url(ytdl::WebParser parser, const std::string& given) {
  if (parser == ytdl::parse_archive) return "https://archive.org/details/" + given;
  if (parser == ytdl::parse_odysee) return "https://odysee.com/" + given + ":abc";
  return given;
}

std::string given_url(ytdl::WebParser parser, std::size_t i, char which) {
  std::string id = "r" + std::to_string(i) + which;
  if (parser == ytdl::parse_archive || parser == ytdl::parse_odysee) return id;
  return "https://" + id + ".example/v";
}

// A server standing in for every endpoint: it finds which request of the table a target
// is and answers through `answer` (index, request); unknown targets get 404.
struct Endpoints {
  using Answer = std::function<void(int index, const ytdl::WebRequest&, const rig::SeenRequest&, int fd)>;
  // Called on the server's side for each request whose target matches a table entry; it writes the
  // reply to fd itself.
  Answer answer;
  std::unique_ptr<rig::Server> server;
  std::vector<ytdl::WebRequest> table;
  ytdl::WebSearchSettings settings;

  Endpoints(const std::string& q, std::uint32_t page, Answer a) : answer(std::move(a)) {
    // The handler captures `this`, so an Endpoints object must stay where it was built for as long
    // as its server runs.
    server = std::make_unique<rig::Server>("203.0.113.10", [this](const rig::SeenRequest& r, int fd) { serve(r, fd); });
    // Every engine origin points at this one server, so all requests of the search land here.
    std::string origin = server->url("public.test");
    for (auto* o : {&settings.duckduckgo, &settings.bing, &settings.google, &settings.yahoo, &settings.yahoo_video,
                    &settings.mojeek, &settings.brave, &settings.dailymotion, &settings.sepiasearch, &settings.archive,
                    &settings.odysee, &settings.daum, &settings.naver})
      *o = origin;
    // The table is built from the same cleaned query, page and settings as the search under test.
    // That only lines up when a test passes the same q and page to web_search_blocking, which
    // every test here does.
    table = ytdl::web_requests(ytdl::clean_web_query(q), page, settings);
  }
  void serve(const rig::SeenRequest& r, int fd) {
    std::string origin = server->url("public.test");
    for (std::size_t i = 0; i < table.size(); ++i)
      if (ytdl::web_request_url(table[i]) == origin + r.target) return answer(static_cast<int>(i), table[i], r, fd);
    rig::reply(fd, 404, "", "");
  }
};

// Each request gets two rows with titles "T<i>a" and "T<i>b" and URLs from given_url.
void answer_rows(const ytdl::WebRequest& req, int index, int fd) {
  std::vector<Row> rows = {{given_url(req.parser, index, 'a'), "T" + std::to_string(index) + "a"},
                           {given_url(req.parser, index, 'b'), "T" + std::to_string(index) + "b"}};
  if (index == 5) rows[0].url = given_url(ytdl::parse_duckduckgo, 0, 'a');  // found by two engines
  rig::reply(fd, 200, "Content-Type: text/html; charset=utf-8\r\n", page_for(req.parser, rows));
}

// Page 0 builds 28 requests and page 1 builds 27, so one request of the first page is not
// repeated. The engines are asked in steps: Bing videos goes 36 at index 4 on page 0, then 71 and
// 106 on page 1, which is 35 apart. Bing web goes 101 then 151 on page 1, which is 50 apart.
TEST(WebSearch, RequestTableAndQueryForms) {
  ytdl::WebSearchSettings s;
  auto p0 = ytdl::web_requests("cat", 0, s), p1 = ytdl::web_requests("cat", 1, s);
  ASSERT_EQ(p0.size(), 28u);
  ASSERT_EQ(p1.size(), 27u);
  EXPECT_EQ(ytdl::web_request_url(p0[27]), "https://search.naver.com/search.naver?where=video&query=cat");
  EXPECT_EQ(ytdl::web_request_url(p0[0]), "https://html.duckduckgo.com/html/?q=cat+video&kp=-2");
  EXPECT_EQ(ytdl::web_request_url(p1[0]), "https://html.duckduckgo.com/html/?q=cat+video&kp=-2&s=30");
  EXPECT_EQ(ytdl::web_request_url(p1[3]), "https://www.bing.com/videos/search?q=%22cat%22&adlt=off&first=71");
  EXPECT_EQ(ytdl::web_request_url(p0[4]), "https://www.bing.com/videos/search?q=%22cat%22&adlt=off&first=36");
  EXPECT_EQ(ytdl::web_request_url(p1[4]), "https://www.bing.com/videos/search?q=%22cat%22&adlt=off&first=106");
  EXPECT_EQ(ytdl::web_request_url(p1[5]), "https://www.bing.com/search?q=cat+video&count=50&adlt=off&first=101");
  EXPECT_EQ(ytdl::web_request_url(p1[6]), "https://www.bing.com/search?q=cat+video&count=50&adlt=off&first=151");
  EXPECT_EQ(ytdl::web_request_url(p0[9]), "https://www.google.com/search?q=%22cat%22&num=50&gbv=1&safe=off&start=50");
  EXPECT_EQ(
      ytdl::web_request_url(p0[11]),
      "https://www.google.com/search?q=intitle%3A%22index+of%22+%22cat%22+%28mp4%7Cmkv%7Cavi%29&num=50&gbv=1&safe=off");
  EXPECT_EQ(
      ytdl::web_request_url(p0[19]),
      "https://archive.org/advancedsearch.php?q=%28cat%29+AND+mediatype%3Amovies&fl%5B%5D=identifier&fl%5B%5D=title&"
      "rows=50&page=1&output=json");
  EXPECT_EQ(ytdl::web_request_url(p1[26]), "https://search.daum.net/search?w=vclip&q=cat&p=2");
  EXPECT_EQ(ytdl::web_request_url(p0[16]), "https://video.search.yahoo.com/search/?p=cat&fr=screen&o=js&gs=0&vm=p&b=0");
  // Page 12 asks what page 9 asks.
  auto p9 = ytdl::web_requests("cat", 9, s), p12 = ytdl::web_requests("cat", 12, s);
  // Asking for page 12 yields the same request list as page 9, URL by URL.
  ASSERT_EQ(p9.size(), p12.size());
  for (std::size_t i = 0; i < p9.size(); ++i) EXPECT_EQ(ytdl::web_request_url(p9[i]), ytdl::web_request_url(p12[i]));
  // The site variants name every host in table order.
  EXPECT_EQ(ytdl::site_query("a\"b", {"x.com", "y.org"}), "\"a\"b\" (site:x.com OR site:y.org)");
  // Request 21 is a site-restricted query: it names dailymotion.com and vimeo.com, and x.com comes
  // right before the closing parenthesis.
  EXPECT_NE(ytdl::web_request_url(p0[21]).find("site%3Adailymotion.com+OR+site%3Avimeo.com"), std::string::npos);
  EXPECT_NE(ytdl::web_request_url(p0[21]).find("site%3Ax.com%29"), std::string::npos);
}

TEST(WebSearch, QueryCleaning) {
  // Cleaning cuts 250 characters down to 200, turns whitespace alone into an empty query, drops C0
  // controls, the UTF-8 NEL (U+0085) and DEL, and trims the spaces around the query.
  EXPECT_EQ(ytdl::clean_web_query(std::string(250, 'a')), std::string(200, 'a'));
  EXPECT_EQ(ytdl::clean_web_query("\t\n\r\n"), "");
  EXPECT_EQ(ytdl::clean_web_query("  a\x01"
                                  "b\xC2\x85"
                                  "c\x7F  "),
            "abc");
  // Korean and Japanese are cut by characters, never inside one.
  std::string korean;
  // Each syllable takes three bytes. Of 210 syllables, 200 remain, which is 600 bytes: the limit
  // counts characters, not bytes.
  for (int i = 0; i < 210; ++i) korean += "\xED\x95\x9C";
  EXPECT_EQ(ytdl::clean_web_query(korean), korean.substr(0, 600));
  // U+200F is kept: it is not counted as a control character.
  EXPECT_EQ(ytdl::clean_web_query("\xE2\x80\x8F"
                                  "x"),
            "\xE2\x80\x8F"
            "x");  // a right-to-left mark is not a control
}

TEST(WebSearch, MergesEveryEngineInRequestOrder) {
  NEED_NAMESPACE();
  Endpoints ep("cats", 0,
               [](int i, const ytdl::WebRequest& req, const rig::SeenRequest&, int fd) { answer_rows(req, i, fd); });
  ASSERT_TRUE(ep.server->ok());
  auto result = ytdl::web_search_blocking("cats", 0, ep.settings);
  ASSERT_TRUE(result) << result.error();
  // Every engine's first row comes first, in request order, then every engine's second row. The
  // merge goes rank by rank across engines, not engine by engine.
  std::vector<std::string> expected;
  for (char which : {'a', 'b'})
    for (std::size_t i = 0; i < ep.table.size(); ++i) {
      // Request 5's 'a' row is the same URL as r0a, which has already appeared at index 0, so only
      // the first place it appears is kept.
      if (i == 5 && which == 'a') continue;  // the duplicate of request 0's first row
      expected.push_back(parsed_url(ep.table[i].parser, given_url(ep.table[i].parser, i, which)));
    }
  std::vector<std::string> got;
  for (const auto& r : *result) got.push_back(r.url);
  EXPECT_EQ(got, expected);
  // Every endpoint was asked once, as a desktop browser would.
  auto seen = ep.server->requests();
  // 28 is the page-0 table size, so each endpoint got exactly one request and none was retried.
  EXPECT_EQ(seen.size(), 28u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("accept-language"), "ko,en;q=0.8,ja;q=0.6");
    EXPECT_TRUE(r.header("user-agent").starts_with("Mozilla/5.0 (Windows NT 10.0; Win64; x64)"));
  }
}

TEST(WebSearch, FailuresHangsAndRedirects) {
  NEED_NAMESPACE();
  // These gate request 1's handler: it blocks until `release` is set after the search has
  // returned.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  rig::Server lan("192.168.77.1", [](const rig::SeenRequest&, int fd) { rig::reply(fd, 200, "", "lan"); });
  ASSERT_TRUE(lan.ok());
  // Request 0 gets a server error, 1 answers late, 2 closes at once, 3 redirects into the home
  // network and 4 redirects to itself. All others answer normally.
  Endpoints ep("dogs", 0, [&](int i, const ytdl::WebRequest& req, const rig::SeenRequest& r, int fd) {
    switch (i) {
      case 0:
        return rig::reply(fd, 500, "", "no");
      case 1: {  // answers only after the search has ended
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release; });
        return answer_rows(req, i, fd);
      }
      case 2:
        return;  // closes without a word
      case 3:
        return rig::reply(fd, 302, "Location: " + lan.url("lan.test") + "/x\r\n", "");
      case 4:
        return rig::reply(fd, 302, "Location: " + r.target + "\r\n", "");  // for ever
      default:
        return answer_rows(req, i, fd);
    }
  });
  // With a 1.5 s gather and a 60 s per-request limit, the search has to return while request 1 is
  // still held.
  ep.settings.gather = std::chrono::milliseconds(1500);
  ep.settings.request_limit = std::chrono::milliseconds(60'000);
  auto result = ytdl::web_search_blocking("dogs", 0, ep.settings);
  {
    // Releasing comes before any ASSERT. An early return from a failed assertion would otherwise
    // leave request 1's handler waiting on the condition variable for good.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(result) << result.error();
  std::set<std::string> urls;
  for (const auto& r : *result) urls.insert(r.url);
  // None of the five broken requests gave rows, and healthy ones around and after them still did.
  for (int i : {0, 1, 2, 3, 4}) EXPECT_FALSE(urls.count(given_url(ep.table[i].parser, i, 'b'))) << i;
  for (int i : {6, 7, 27}) EXPECT_TRUE(urls.count(given_url(ep.table[i].parser, i, 'b'))) << i;
  EXPECT_EQ(lan.connections(), 0);  // the redirect into the home network was refused before connecting
  int loops = 0;
  for (const auto& r : ep.server->requests())
    loops += ytdl::web_request_url(ep.table[4]) == ep.server->url("public.test") + r.target;
  // Request 4's own target was asked five times: redirects on the same URL are followed at most
  // four times.
  EXPECT_EQ(loops, 5);  // the first request and four redirects
  // The late answer is dropped and its thread ends by itself.
  for (int i = 0; i < 200 && ytdl::web_workers_live() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ytdl::web_workers_live(), 0);
}

TEST(WebSearch, NoAnswerIsAnErrorAnEmptyAnswerIsNot) {
  NEED_NAMESPACE();
  {
    // Every endpoint answers 503, and the search reports an error when no engine answers at all.
    Endpoints ep("fish", 1,
                 [](int, const ytdl::WebRequest&, const rig::SeenRequest&, int fd) { rig::reply(fd, 503, "", ""); });
    auto r = ytdl::web_search_blocking("fish", 1, ep.settings);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "web search unavailable");
  }
  {
    Endpoints ep("fish", 1, [](int i, const ytdl::WebRequest&, const rig::SeenRequest&, int fd) {
      // A single engine answering with an empty list is enough for success, even though the result
      // holds no rows.
      if (i == 17) return rig::reply(fd, 200, "", R"({"list":[]})");
      rig::reply(fd, 404, "", "");
    });
    auto r = ytdl::web_search_blocking("fish", 1, ep.settings);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->empty());
  }
  {
    // Connection failures to port 9, where nothing listens, count the same as no answer at all.
    ytdl::WebSearchSettings s;  // nothing listens on this port
    for (auto* o : {&s.duckduckgo, &s.bing, &s.google, &s.yahoo, &s.yahoo_video, &s.mojeek, &s.brave, &s.dailymotion,
                    &s.sepiasearch, &s.archive, &s.odysee, &s.daum, &s.naver})
      *o = "http://public.test:9";
    auto r = ytdl::web_search_blocking("fish", 0, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "web search unavailable");
  }
}

TEST(WebSearch, EmptyQuerySendsNothing) {
  ytdl::WebSearchSettings s;
  // Only three origins are moved to an unreachable address. The query cleans down to empty, so the
  // search returns an empty success without sending anything and leaves no busy task behind.
  for (auto* o : {&s.duckduckgo, &s.bing, &s.google}) *o = "http://192.0.2.1:9";
  auto r = ytdl::web_search_blocking("\t\n \x01", 0, s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(lib::busy_tasks(), 0u);

  shell::Invoke inv;
  inv.command = "ytdl_web_search";
  // A null page is accepted and a blank query gives "[]". A number for q fails argument checking
  // with the message prefix checked below.
  inv.body = shell::json{{"q", "\t"}, {"page", nullptr}};
  EXPECT_EQ(lib::run_with_args(ytdl::cmd_ytdl_web_search, inv), shell::Answer("[]"));
  inv.body = shell::json{{"q", 5}};
  auto bad = lib::run_with_args(ytdl::cmd_ytdl_web_search, inv);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid args `q` for command `ytdl_web_search`")) << bad.error();
}

}  // namespace
