// The downloader's queries against the stand-in downloader (tests/ytdl/fake_ytdlp.cpp), which
// replays output captured from the real program and logs every run. In the guard rig's private
// network namespace: "public.test" is a public page host, "lan.test" a home-network one.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <thread>

#include "../guardproxy/rig.h"
#include "fake_rig.h"
#include "guardproxy/guardproxy.h"
#include "lib/busy.h"
#include "ytdl/ytdl.h"

namespace fs = std::filesystem;

namespace {

using fakeyt::fixture;

// Every downloader run starts with these four arguments, ahead of the query's own. The tests
// compare whole argument vectors, so any change here moves every fixed index used below, such as
// args[4], args[11] and args[13] in the subtitle test.
const std::vector<std::string> kBase = {"--ignore-config", "--no-plugin-dirs", "--socket-timeout", "15"};

// Builds the full expected command line as kBase followed by rest, in order. For example,
// with_base({"-J"}) gives five elements, with "-J" last.
std::vector<std::string> with_base(std::vector<std::string> rest) {
  auto v = kBase;
  v.insert(v.end(), rest.begin(), rest.end());
  return v;
}

// The cases fix clean_query's rules. Ends are trimmed of ASCII and ideographic whitespace, and
// inner spaces stay. C0 controls, DEL and the two-byte C1 controls are dropped. The right-to-left
// mark is kept. The length is capped at 200 code points. An invalid byte becomes the three-byte
// replacement character.
TEST(YtdlQueries, QueryCleaningWorksOnCodePoints) {
  std::string ko = "\xEA\xB3\xA0\xEC\x96\x91\xEC\x9D\xB4";              // 고양이
  std::string ja = "\xE7\x8C\xAB\xE3\x81\xAE\xE5\x8B\x95\xE7\x94\xBB";  // 猫の動画
  std::string rlm = "\xE2\x80\x8F";
  std::string c1 = "\xC2\x85\xC2\x9F";  // U+0085, U+009F
  // 250 ASCII letters come out as 200. For ASCII the code-point cap equals the byte count.
  std::string a250(250, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  " + ko + " " + ja + "\t\n", ko + " " + ja},
      {"a\x01"
       "b\x7f"
       "c" +
           c1 + "d",
       "abcd"},
      {rlm + "abc" + rlm, rlm + "abc" + rlm},
      {a250, std::string(200, 'a')},
      {"\x01\x02 \t " + c1, ""},
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},  // ideographic spaces trimmed
      {"bad\xff", "bad\xEF\xBF\xBD"},
  };
  // Streaming the input into the failure message identifies which case broke.
  for (const auto& c : cases) EXPECT_EQ(ytdl::clean_query(c.in), c.want) << c.in;
  std::string big;
  // Many copies of a multi-byte string go far past the cap. The cut must fall on a code-point
  // boundary, so the result is exactly 200 × 3 = 600 bytes with no partial sequence at the end.
  for (int i = 0; i < 10000; ++i) big += ko;
  EXPECT_EQ(ytdl::clean_query(big).size(), 200u * 3);  // 200 syllables, each whole
}

// parse_entries maps a flat-listing JSON to SearchItem rows. Its second argument says whether the
// listed page is local. In the expected JSON, fields an entry lacks come out as null, and the
// missing title as an empty string.
TEST(YtdlQueries, EntriesBecomeRows) {
  auto j = shell::json::parse(testutil::read_file(fixture("search-flat.json")));
  auto rows = ytdl::parse_entries(j, false);
  EXPECT_EQ(
      lib::write_search_items(rows),
      R"([{"url":"https://www.youtube.com/watch?v=abcdEFGH123","title":"검색 결과 検索","channel":"Chan","duration":212.0,"thumbnail":"https://i.ytimg.com/vi/a/hq2.jpg","views":1234},)"
      R"({"url":"https://www.youtube.com/watch?v=bareId","title":"Bare","channel":"OnlyUploader","duration":61.0,"thumbnail":"https://i.ytimg.com/vi/b/x.jpg","views":null},)"
      R"({"url":"https://www.youtube.com/watch?v=web","title":"","channel":null,"duration":null,"thumbnail":null,"views":null}])");
  // A local page keeps its local rows.
  EXPECT_EQ(ytdl::parse_entries(j, true).size(), 5u);
  // An empty array gives no rows rather than an error.
  EXPECT_TRUE(ytdl::parse_entries(shell::json::array(), false).empty());
  // The real program's flat listing of a loopback page.
  auto page = ytdl::parse_entries(shell::json::parse(testutil::read_file(fixture("list-page.json"))), true);
  // Both entries keep their loopback URLs and come back in page order.
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].url, "http://127.0.0.1:38121/clip1.mp4");
  EXPECT_EQ(page[0].title, "Loopback clips (1)");
  EXPECT_EQ(page[1].url, "http://127.0.0.1:38121/page.html");
}

// search_blocking turns the site and count into the downloader's search prefix. Unknown sites fall
// back to ytsearch, and the count is clamped: 0 becomes 1 and 500 becomes 100. "newest" changes
// the prefix only for "yt" (ytsearchdate); soundcloud with newest set is still scsearch. The query
// is cleaned to "cats" before use.
TEST(YtdlQueries, SearchCommandLinePerSite) {
  fakeyt::Installed fake;
  fake.script("search", "1:{\"entries\":[]}");
  struct Case {
    std::string site;
    std::uint32_t n;
    bool newest;
    std::string want;
  } cases[] = {
      {"soundcloud", 5, true, "scsearch5:cats"},  {"yt", 20, true, "ytsearchdate20:cats"},
      {"other", 0, false, "ytsearch1:cats"},      {"nico", 500, false, "nicosearch100:cats"},
      {"bilibili", 3, false, "bilisearch3:cats"}, {"gvideo", 3, true, "gvsearch3:cats"},
      {"yvideo", 3, false, "yvsearch3:cats"},
  };
  // The scripted answer has no entries, so every call succeeds with zero rows.
  for (const auto& c : cases)
    EXPECT_EQ(ytdl::search_blocking(" cats\x01 ", c.site, c.n, c.newest, std::nullopt).value().size(), 0u);
  // runs() logs every invocation in order, so run i belongs to case i.
  auto runs = fake.runs();
  ASSERT_EQ(runs.size(), std::size(cases));
  // "--" ends the options, so the query is never read as an option even if it begins with a dash.
  for (std::size_t i = 0; i < runs.size(); ++i)
    EXPECT_EQ(runs[i].args, with_base({"-J", "--flat-playlist", "--no-warnings", "--", cases[i].want}));
  // Nothing left to search: no run, no slot.
  EXPECT_EQ(ytdl::search_blocking("\x01 \t", "yt", 5, false, std::nullopt).value().size(), 0u);
  // A query that cleans to empty returns an empty success at once, so the run count stays at the
  // number of cases.
  EXPECT_EQ(fake.runs().size(), std::size(cases));
}

// cmd_ytdl_search is the command form. It returns JSON text, and the same fixture gives three rows
// here, as it does with a public page in EntriesBecomeRows.
TEST(YtdlQueries, SearchAnswersRowsAndFailures) {
  fakeyt::Installed fake;
  shell::Invoke inv;
  fake.script("search", "@file " + fixture("search-flat.json"));
  auto a = ytdl::cmd_ytdl_search(inv, {"\xEA\xB3\xA0\xEC\x96\x91\xEC\x9D\xB4", "yt", 20, std::nullopt, std::nullopt});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(shell::json::parse(*a).size(), 3u);
  // The count and the raw multi-byte query reach the last argument unchanged.
  EXPECT_EQ(fake.runs().back().args.back(), "ytsearch20:\xEA\xB3\xA0\xEC\x96\x91\xEC\x9D\xB4");
  // Error mapping: the ERROR line from stderr becomes the message, cut to at most 300 bytes, and
  // the later WARNING line is not added. A stderr without an ERROR line gives plain "failed".
  // Stdout that is not JSON gives a message containing "parse error".
  struct Case {
    std::string script, want;
  } cases[] = {
      {"@file2 " + fixture("info-404.err") + "\n2:WARNING: after\n@exit 1",
       std::string(
           "ERROR: [generic] None: Unable to download webpage: HTTP Error 404: File not found (caused by <HTTPError "
           "404: 'File not found'>); please report this issue on  https://github.com/yt-dlp/yt-dlp/issues?q= , filling "
           "out the appropriate issue template. Confirm you are on the latest version using  yt-dlp -U")
           .substr(0, 300)},
      {"2:error: unknown option\n@exit 2", "failed"},
      {"1:not json", ""},
  };
  for (const auto& c : cases) {
    fake.script("search", c.script);
    auto r = ytdl::search_blocking("x", "yt", 1, false, std::nullopt);
    ASSERT_FALSE(r);
    if (!c.want.empty()) EXPECT_EQ(r.error(), c.want);
    else EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
  }
  // With the program file gone, the call reports "not-installed" instead of a run failure.
  fs::remove(fake.program());
  EXPECT_EQ(ytdl::search_blocking("x", "yt", 1, false, std::nullopt), std::unexpected(std::string("not-installed")));
}

// Seven searches and five info lookups start at once, each sleeping long inside the fake. The
// peaks show at most three searches and two info runs alive together. The extra callers wait for a
// slot rather than fail, so all twelve succeed. gen is one above the current generation, so none
// of the searches counts as superseded.
TEST(YtdlQueries, GatesBoundTheRunningProcesses) {
  fakeyt::Installed fake;
  fake.script("search", "@sleep 300\n1:{\"entries\":[]}");
  fake.script("info", "@sleep 300\n1:{\"title\":\"t\"}");
  std::uint64_t gen = ytdl::search_gen() + 1;
  std::vector<std::future<bool>> all;
  for (int i = 0; i < 7; ++i)
    all.push_back(
        std::async(std::launch::async, [gen] { return ytdl::search_blocking("q", "yt", 1, false, gen).has_value(); }));
  for (int i = 0; i < 5; ++i)
    all.push_back(std::async(std::launch::async,
                             [] { return ytdl::info_blocking("https://203.0.113.10/v", false).has_value(); }));
  // get() also joins every thread before the run log is read.
  for (auto& f : all) EXPECT_TRUE(f.get());
  EXPECT_EQ(fake.runs().size(), 12u);
  EXPECT_LE(fake.peak("search"), 3);
  EXPECT_LE(fake.peak("info"), 2);
  EXPECT_GE(fake.peak("search"), 2);  // they did run side by side
  // After every call has returned, no busy task is left counted.
  EXPECT_EQ(lib::busy_tasks(), 0u);
}

// The script spawns a grandchild and sleeps 20 seconds, so the runs are still alive when the stop
// arrives. A stop at gen + 1 ends all five older searches.
TEST(YtdlQueries, ANewerGenerationEndsOlderSearches) {
  fakeyt::Installed fake;
  fake.script("search", "@grandchild\n@sleep 20000\n1:{\"entries\":[]}");
  std::uint64_t gen = ytdl::search_gen() + 1;
  std::vector<std::future<std::expected<std::vector<lib::SearchItem>, std::string>>> old;
  for (int i = 0; i < 5; ++i)
    old.push_back(std::async(std::launch::async, [gen] { return ytdl::search_blocking("q", "yt", 1, false, gen); }));
  // Wait until three run (the other two wait for a slot).
  while (fake.runs().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  shell::Invoke inv;
  // The stop command answers with the JSON literal null.
  EXPECT_EQ(ytdl::cmd_ytdl_search_stop(inv, {gen + 1}), "null");
  for (auto& f : old) EXPECT_EQ(f.get(), std::unexpected(std::string("superseded")));
  auto runs = fake.runs();
  // Only three runs exist: the two callers still waiting for a slot are ended without ever
  // starting the program.
  EXPECT_EQ(runs.size(), 3u);
  for (const auto& r : runs) {
    EXPECT_EQ(r.end, -1);  // killed before it finished
    EXPECT_TRUE(testutil::wait_dead(r.pid, 10));
    for (int g : r.grandchildren) EXPECT_TRUE(testutil::wait_dead(g, 10)) << g;
  }
  // A stop below the current generation changes nothing.
  EXPECT_EQ(ytdl::cmd_ytdl_search_stop(inv, {1}), "null");
  EXPECT_EQ(ytdl::search_gen(), gen + 1);
  EXPECT_EQ(ytdl::cmd_ytdl_search_gen(inv, {}), std::to_string(gen + 1));
}

// info_blocking trims the URL and runs with -J --no-playlist. The extractor name is taken from the
// captured output.
TEST(YtdlQueries, InfoFromTheRealProgramsOutputAndFromEdgeCases) {
  fakeyt::Installed fake;
  fake.script("info", "@file " + fixture("stream-hls.json"));
  auto v = ytdl::info_blocking(" http://127.0.0.1:38121/master.m3u8 ", true);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->title, "master");
  EXPECT_EQ(v->heights, std::vector<std::uint32_t>{240});
  EXPECT_EQ(v->extractor, "Generic");
  EXPECT_EQ(fake.runs().back().args,
            with_base({"-J", "--no-playlist", "--no-warnings", "--", "http://127.0.0.1:38121/master.m3u8"}));

  // The hand-made info shows how video_info fills its fields. Heights are distinct; 96 is not
  // listed, nor is 2160, whose format has DRM. A thumbnail that is not https becomes null. Chapter
  // titles are cut to 120 characters, a chapter without start_time is dropped, and a non-string
  // title becomes "". Subtitles are sorted, automatic captions are prefixed "auto:", and "xx" is
  // not kept.
  shell::json j = {
      {"title", "T"},
      {"uploader", "U"},
      {"duration", 12.5},
      {"thumbnail", "http://not-https/x.jpg"},
      {"is_live", true},
      {"view_count", 7},
      {"webpage_url", "https://public.test/v"},
      {"formats",
       {{{"height", 1080}},
        {{"height", 720}},
        {{"height", 1080}},
        {{"height", 96}},
        {{"height", 2160}, {"has_drm", true}}}},
      {"chapters",
       {{{"start_time", 0}, {"title", std::string(130, 'c')}},
        {{"title", "no start"}},
        {{"start_time", 5.5}, {"title", 3}}}},
      {"subtitles", {{"en", 1}, {"de", 1}}},
      {"automatic_captions", {{"fr", 1}, {"xx", 1}}},
  };
  auto info = ytdl::video_info(j);
  ASSERT_TRUE(info);
  EXPECT_EQ(
      ytdl::write_video_info(*info),
      R"({"title":"T","uploader":"U","duration":12.5,"thumbnail":null,"heights":[1080,720],"is_live":true,"extractor":"","views":7,)"
      R"("chapters":[{"start":0.0,"title":")" +
          std::string(120, 'c') +
          R"("},{"start":5.5,"title":""}],)"
          R"("subtitles":["de","en","auto:fr"],"webpage":"https://public.test/v"})");
  // When every format has DRM, the result is the "drm" error rather than an empty list of heights.
  EXPECT_EQ(ytdl::video_info({{"formats", {{{"has_drm", true}}, {{"has_drm", true}}}}}),
            std::unexpected(std::string("drm")));
  // With nothing known, the title defaults to "video" and every other field is null, false or
  // empty.
  EXPECT_EQ(
      ytdl::write_video_info(ytdl::video_info({{"formats", shell::json::array()}}).value()),
      R"({"title":"video","uploader":null,"duration":null,"thumbnail":null,"heights":[],"is_live":false,"extractor":"","views":null,"chapters":[],"subtitles":[],"webpage":null})");

  // A public address whose page landed in the home network (a redirect the downloader followed).
  fake.script("info", "1:{\"title\":\"t\",\"webpage_url\":\"http://192.168.1.5/x\"}");
  // The check also applies to the page the downloader ended on. Landing in the home network gives
  // "lan" unless the caller allows local pages; landing on another public address is accepted.
  EXPECT_EQ(ytdl::info_blocking("https://203.0.113.10/v", false), std::unexpected(std::string("lan")));
  EXPECT_TRUE(ytdl::info_blocking("https://203.0.113.10/v", true));
  fake.script("info", "1:{\"title\":\"t\",\"webpage_url\":\"https://203.0.113.20/other\"}");
  EXPECT_TRUE(ytdl::info_blocking("https://203.0.113.10/v2", false));
  // A DRM message on stderr maps to "drm".
  fake.script("info", "2:ERROR: [x] This video is DRM protected\n@exit 1");
  EXPECT_EQ(ytdl::info_blocking("https://203.0.113.10/v", false), std::unexpected(std::string("drm")));
  // These three are refused before any run. A home-network name gives "lan". A file URL is
  // rejected even with local pages allowed. A known DRM host is refused with its host name in the
  // error, and the user:pw part does not appear in that name.
  EXPECT_EQ(ytdl::info_blocking("http://lan.test/v", false), std::unexpected(std::string("lan")));
  EXPECT_EQ(ytdl::info_blocking("file:///etc/passwd", true), std::unexpected(std::string("invalid url")));
  EXPECT_EQ(ytdl::info_blocking("https://user:pw@www.netflix.com/x", true),
            std::unexpected(std::string("drm:www.netflix.com")));
}

// list_blocking adds --flat-playlist and --playlist-end 300. After listing a local page, its
// entries pass check_url even with the local flag off.
TEST(YtdlQueries, ListOfALocalPageApprovesItsEntries) {
  RIG_REQUIRE_NAMESPACE();
  fakeyt::Installed fake;
  fake.script("list", "@file " + fixture("list-page.json"));
  auto rows = ytdl::list_blocking("http://127.0.0.1:38121/page.html", true);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(fake.runs().back().args, with_base({"-J", "--flat-playlist", "--playlist-end", "300", "--no-warnings", "--",
                                                "http://127.0.0.1:38121/page.html"}));
  // Its entries pass the gate untyped now.
  EXPECT_EQ(ytdl::check_url("http://127.0.0.1:38121/clip1.mp4", false), std::nullopt);
  // The same listing from a public page keeps no local entry.
  auto pub = ytdl::list_blocking("http://public.test/page.html", false);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(pub->empty());
  EXPECT_EQ(ytdl::list_blocking("http://lan.test/other", false), std::unexpected(std::string("lan")));
}

// The fake creates three files and exits with status 1. The call still succeeds and returns only
// the English .vtt, so a failing exit does not matter once a matching file exists. "auto:en"
// becomes --sub-langs en plus --write-auto-subs.
TEST(YtdlQueries, SubtitlesComeFromAPrivateFolder) {
  fakeyt::Installed fake;
  shell::Invoke inv;
  fake.script("subs", "@touch s.zz.srt\n@touch s.en.vtt\n@touch s.en.txt\n@exit 1");
  auto a = ytdl::cmd_ytdl_subs(inv, {"https://203.0.113.10/v", "auto:en", std::nullopt});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(shell::json::parse(*a), "WEBVTT\n\ns.en.vtt\n");
  auto run = fake.runs().back();
  // The 18 arguments are kBase (4), seven fixed options, the subs flag, a flag whose value is the
  // work folder (args[13]), and "-o", "s", "--" and the URL.
  ASSERT_EQ(run.args.size(), 18u);
  EXPECT_EQ(std::vector<std::string>(run.args.begin() + 4, run.args.begin() + 11),
            (std::vector<std::string>{"--skip-download", "--no-playlist", "--no-warnings", "--sub-format", "vtt/best",
                                      "--sub-langs", "en"}));
  EXPECT_EQ(run.args[11], "--write-auto-subs");
  std::string work = run.args[13];
  EXPECT_EQ(run.pdir_mode, "448");  // 0700
  // Inside our runtime folder, else our local data folder; never the shared /tmp.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string parent = fs::path(work).parent_path().string();
  EXPECT_TRUE(parent == fake.dir / "data" || (runtime && parent == runtime)) << work;
  // The work folder is removed once the call returns.
  EXPECT_FALSE(fs::exists(work));
  EXPECT_EQ(std::vector<std::string>(run.args.begin() + 14, run.args.end()),
            (std::vector<std::string>{"-o", "s", "--", "https://203.0.113.10/v"}));

  // A clean exit with no files gives "no subtitles", and a language without "auto:" uses
  // --write-subs. A failing exit with no files gives "failed".
  fake.script("subs", "");
  EXPECT_EQ(ytdl::subs_blocking("https://203.0.113.10/v", "de", false), std::unexpected(std::string("no subtitles")));
  EXPECT_EQ(fake.runs().back().args[11], "--write-subs");
  fake.script("subs", "@exit 1");
  EXPECT_EQ(ytdl::subs_blocking("https://203.0.113.10/v", "", false), std::unexpected(std::string("failed")));
  // Languages with punctuation, spaces, more than 20 bytes or non-ASCII letters are refused before
  // any run, so the log stays at three runs.
  for (std::string bad :
       {std::string("en;rm"), std::string("en us"), std::string(21, 'a'), std::string("\xEA\xB0\x80")})
    EXPECT_EQ(ytdl::subs_blocking("https://203.0.113.10/v", bad, false), std::unexpected(std::string("bad lang")))
        << bad;
  EXPECT_EQ(fake.runs().size(), 3u);
}

}  // namespace
