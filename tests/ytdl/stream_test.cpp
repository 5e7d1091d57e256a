// Stream resolution against the stand-in downloader, in the guard rig's private network
// namespace ("public.test" public, "lan.test" on the home network).
#include <gtest/gtest.h>

#include <filesystem>

#include "../guardproxy/rig.h"
#include "fake_rig.h"
#include "guardproxy/guardproxy.h"
#include "lib/args.h"
#include "server/server.h"
#include "ytdl/ytdl.h"

namespace fs = std::filesystem;

namespace {

using json = shell::json;
using Kind = ytdl::HostClass::Kind;

// stream_height maps a missing or zero height to 1080, raises 100 to 144 and caps 10000 at 8640.
// The cache key is audio|height|trimmed URL. format_args asks for best audio alone when audio is
// set. Otherwise it caps the height in the selector, and its sort puts h264 before resolution up
// to 1080 but resolution first at 2160.
TEST(YtdlStream, HeightFormatsAndCacheKey) {
  struct Case {
    std::optional<std::uint32_t> in;
    std::uint32_t want;
  } cases[] = {{std::nullopt, 1080}, {0, 1080}, {100, 144}, {144, 144}, {720, 720}, {10000, 8640}};
  for (const auto& c : cases) EXPECT_EQ(ytdl::stream_height(c.in), c.want);
  EXPECT_EQ(ytdl::stream_cache_key(false, 144, "  https://x/v \n"), "false|144|https://x/v");
  EXPECT_EQ(ytdl::format_args(true, 1080), (std::vector<std::string>{"-f", "ba/b", "-S", "acodec:m4a"}));
  EXPECT_EQ(ytdl::format_args(false, 720),
            (std::vector<std::string>{"-f", "bv*[height<=720]+ba/b[height<=720]/bv*+ba/b/bv*", "-S",
                                      "vcodec:h264,res:720,acodec:m4a"}));
  EXPECT_EQ(ytdl::format_args(false, 2160)[3], "res:2160,vcodec:h264,acodec:m4a");
}

// forward_headers drops Cookie and AUTHORIZATION whatever their case, and drops the non-string
// X-Number. Of the 20 remaining, it keeps the first sixteen in the object's key order, H00 to H15.
TEST(YtdlStream, HeadersForwardedWithoutSecrets) {
  json h = json::object();
  h["Cookie"] = "c";
  h["AUTHORIZATION"] = "a";
  h["X-Number"] = 5;
  for (int i = 0; i < 20; ++i) h["H" + std::string(i < 10 ? "0" : "") + std::to_string(i)] = "v" + std::to_string(i);
  auto got = ytdl::forward_headers({{"http_headers", h}});
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front(), (std::pair<std::string, std::string>{"H00", "v0"}));
  EXPECT_EQ(got.back(), (std::pair<std::string, std::string>{"H15", "v15"}));
  // A headers value that is not an object gives nothing.
  EXPECT_TRUE(ytdl::forward_headers({{"http_headers", "x"}}).empty());
}

// requested_formats wins over the top-level url. The video format is placed first even though
// audio came first, and each source keeps its own headers. A loopback page sets page_local.
TEST(YtdlStream, SourcesArePickedVideoFirstFromAtMostTwo) {
  ytdl::HostClass loop{Kind::loopback, std::nullopt};
  json j = {{"requested_formats",
             {{{"url", "http://127.0.0.1/a.m4a"}, {"vcodec", "none"}, {"http_headers", {{"Referer", "r"}}}},
              {{"url", "http://127.0.0.1/v.mp4"}, {"vcodec", "avc1"}}}},
            {"url", "http://127.0.0.1/top.mp4"},
            {"duration", 12.5},
            {"title", "T"},
            {"is_live", false}};
  auto r = ytdl::pick_sources(j, loop);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->sources.size(), 2u);
  EXPECT_EQ(r->sources[0].url, "http://127.0.0.1/v.mp4");
  EXPECT_EQ(r->sources[1].url, "http://127.0.0.1/a.m4a");
  EXPECT_EQ(r->sources[1].headers, (std::vector<std::pair<std::string, std::string>>{{"Referer", "r"}}));
  EXPECT_EQ(r->duration, 12.5);
  EXPECT_TRUE(r->page_local);

  // Only the first two (after ordering) of three are examined.
  auto three = ytdl::pick_sources({{"requested_formats",
                                    {{{"url", "http://127.0.0.1/1"}, {"vcodec", "avc1"}},
                                     {{"url", "http://127.0.0.1/2"}},
                                     {{"url", "http://127.0.0.1/3"}, {"vcodec", "vp9"}}}}},
                                  loop);
  ASSERT_TRUE(three);
  ASSERT_EQ(three->sources.size(), 2u);
  EXPECT_EQ(three->sources[1].url, "http://127.0.0.1/3");

  // Without requested_formats, the top-level url is the one source. A missing title gives "" and a
  // missing duration gives 0.
  auto top = ytdl::pick_sources({{"url", "http://127.0.0.1/top.mp4"}, {"http_headers", {{"User-Agent", "u"}}}}, loop);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->sources.size(), 1u);
  EXPECT_EQ(top->sources[0].headers.size(), 1u);
  EXPECT_EQ(top->title, "");
  EXPECT_EQ(top->duration, 0);

  // All-DRM formats give "drm". Empty formats, or only a non-http URL, give "no playable stream".
  EXPECT_EQ(ytdl::pick_sources({{"formats", {{{"has_drm", true}}, {{"has_drm", true}, {"url", "ftp://x"}}}}}, loop),
            std::unexpected(std::string("drm")));
  EXPECT_EQ(ytdl::pick_sources({{"formats", json::array()}}, loop), std::unexpected(std::string("no playable stream")));
  EXPECT_EQ(ytdl::pick_sources({{"url", "file:///etc/passwd"}}, loop),
            std::unexpected(std::string("no playable stream")));
}

// Where a page may send its media. A public page may reach public hosts and names that do not
// resolve, but not the home network. A home-network page may reach other home-network hosts but
// not loopback, link-local or localhost. Loopback and localhost pages may reach loopback and the
// home network over http. An IPv4-mapped loopback page counts as loopback.
TEST(YtdlStream, WhereAPageMayLead) {
  RIG_REQUIRE_NAMESPACE();
  auto page = [](const char* url) { return ytdl::page_host_class(url); };
  struct Case {
    std::string page, media;
    bool allowed;
  } cases[] = {
      {"http://public.test/p", "https://public.test/v.m3u8", true},
      {"http://public.test/p", "http://lan.test/v.mp4", false},
      {"http://public.test/p", "http://192.168.1.5/v.mp4", false},
      {"http://public.test/p", "http://nowhere.test/v.mp4", true},  // a name that does not resolve
      {"http://192.168.1.10/p", "http://192.168.1.10:8081/v.mp4", true},
      {"http://192.168.1.10/p", "http://192.168.1.11/v.mp4", true},
      {"http://192.168.1.10/p", "http://127.0.0.1/v.mp4", false},
      {"http://192.168.1.10/p", "http://169.254.1.1/v.mp4", false},
      {"http://192.168.1.10/p", "http://localhost:80/v.mp4", false},
      {"http://192.168.1.10/p", "http://lan.test/v.mp4", true},
      {"http://192.168.1.10/p", "http://loop.test/v.mp4", false},
      {"http://127.0.0.1/p", "http://127.0.0.1:9/v.mp4", true},
      {"http://localhost/p", "http://10.1.2.3/v.mp4", true},
      {"http://localhost/p", "ftp://127.0.0.1/v.mp4", false},
      {"http://[::ffff:127.0.0.1]/p", "http://127.0.0.1/v", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ytdl::source_allowed(page(c.page.c_str()), c.media), c.allowed) << c.page << " -> " << c.media;
}

// A local page keeps local media direct and unguarded; the same source from a non-local page is
// "blocked url". A public source is rewritten through a "/g/" path that ends with scheme, host,
// path and query, and its headers are kept.
TEST(YtdlStream, RoutingKeepsLocalMediaDirectOnlyForLocalPages) {
  ytdl::ResolvedStream local;
  local.page_local = true;
  local.sources = {{"http://127.0.0.1:8000/v.mp4", {{"Referer", "r"}}, false}};
  auto r = ytdl::route_sources(local);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].url, "http://127.0.0.1:8000/v.mp4");
  EXPECT_FALSE((*r)[0].guarded);
  local.page_local = false;
  EXPECT_EQ(ytdl::route_sources(local), std::unexpected(std::string("blocked url")));

  ytdl::ResolvedStream pub;
  pub.sources = {{"https://public.test/v.m3u8?x=1", {{"User-Agent", "u"}}, false}};
  auto g = ytdl::route_sources(pub);
  ASSERT_TRUE(g) << g.error();
  EXPECT_TRUE((*g)[0].guarded);
  EXPECT_NE((*g)[0].url.find("/g/"), std::string::npos);
  EXPECT_TRUE((*g)[0].url.ends_with("/https/public.test/v.m3u8?x=1"));
  EXPECT_EQ((*g)[0].headers.size(), 1u);
  // is_local_target accepts private IPv4, IPv6 unique-local and ".localhost" names. It refuses the
  // shared 100.64 range, public names and the rig's home-network name.
  for (const char* url : {"http://10.0.0.1/v", "http://[fd00::1]/v", "http://a.localhost/v"})
    EXPECT_TRUE(ytdl::is_local_target(url)) << url;
  for (const char* url : {"http://100.64.0.1/v", "http://lan.test/v", "https://public.test/v"})
    EXPECT_FALSE(ytdl::is_local_target(url)) << url;
}

// Wraps an app with a fresh media server so stream commands have somewhere to register entries.
// stream() goes through run_with_args, so argument checks such as a negative height are exercised.
struct App {
  shell::App app;
  std::shared_ptr<server::Server> srv;
  App() {
    srv = std::make_shared<server::Server>();
    app.manage(srv);
  }
  shell::Answer stream(const json& args) {
    shell::Invoke inv;
    inv.command = "ytdl_stream";
    inv.body = args;
    inv.app = app;
    return lib::run_with_args(ytdl::cmd_ytdl_stream, inv);
  }
};

// The first call runs the downloader with height 100 raised to 144. The answer is written with
// url, duration, live and title in that order.
TEST(YtdlStream, CommandCachesResolutionsAndRegistersEveryCall) {
  RIG_REQUIRE_NAMESPACE();
  fakeyt::Installed fake;
  ytdl::clear_stream_cache();
  fake.script("info",
              "1:{\"requested_formats\":[{\"url\":\"http://127.0.0.1:9/v.mp4\",\"vcodec\":\"avc1\"}],"
              "\"title\":\"Live one\",\"duration\":30,\"is_live\":true}");
  App a;
  const std::string url = "http://127.0.0.1:8000/page";
  auto first = a.stream({{"url", url}, {"start", 30}, {"mode", "tonemap"}, {"height", 100}, {"typed", true}});
  ASSERT_TRUE(first) << first.error();
  auto ans = json::parse(*first);
  EXPECT_EQ(ans.dump(), json::parse(*first).dump());
  EXPECT_TRUE(first->starts_with(R"({"url":"http://127.0.0.1:)"));
  EXPECT_TRUE(first->ends_with(R"(,"duration":30.0,"live":true,"title":"Live one"})")) << *first;
  auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(runs[0].args.begin() + 4, runs[0].args.end()),
            (std::vector<std::string>{"-J", "--no-playlist", "--no-warnings", "-f",
                                      "bv*[height<=144]+ba/b[height<=144]/bv*+ba/b/bv*", "-S",
                                      "vcodec:h264,res:144,acodec:m4a", "--", url}));
  // The entry: remux, a live start of 0, direct because the page is on this machine.
  std::string token = ans["url"].get<std::string>().substr(ans["url"].get<std::string>().rfind('/') + 1);
  auto e = server::lookup(*a.srv->map, token);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->mode, "remux");
  EXPECT_EQ(e->start, 0);
  ASSERT_TRUE(e->sources);
  EXPECT_FALSE((*e->sources)[0].guarded);

  // Height 144 and an untrimmed URL share the entry: no new run, even without the program.
  fs::remove(fake.program());
  auto again = a.stream({{"url", " " + url + " "}, {"height", 144}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(json::parse(*again)["url"], ans["url"]);  // a new token every time
  EXPECT_EQ(a.stream({{"url", url}, {"height", 144}, {"audio", true}}), std::unexpected(std::string("not-installed")));
  EXPECT_EQ(a.stream({{"url", url}, {"height", 144}, {"fresh", true}}), std::unexpected(std::string("not-installed")));
  EXPECT_EQ(fake.runs().size(), 1u);
  EXPECT_EQ(a.stream({{"url", "http://lan.test/x"}}), std::unexpected(std::string("lan")));
  // A negative height fails argument parsing, and the error begins with the field's name.
  EXPECT_EQ(a.stream({{"url", url}, {"height", -1}}).error().find("invalid args `height`"), 0u);
}

// Each failure of a public-page resolution: DRM on stderr, the 404 ERROR line passed through, a
// home-network top-level URL that is not playable, all-DRM formats, and truncated JSON.
TEST(YtdlStream, FailuresOfTheRun) {
  RIG_REQUIRE_NAMESPACE();
  fakeyt::Installed fake;
  ytdl::clear_stream_cache();
  struct Case {
    std::string script, want;
  } cases[] = {
      {"2:ERROR: [x] DRM protected\n@exit 1", "drm"},
      {"@file2 " + fakeyt::fixture("info-404.err") + "\n@exit 1", "ERROR: [generic] None: Unable to download"},
      {"1:{\"url\":\"http://192.168.1.5/v.mp4\"}", "no playable stream"},
      {"1:{\"formats\":[{\"has_drm\":true}]}", "drm"},
      {"1:[1,2", "parse error"},
  };
  for (const auto& c : cases) {
    fake.script("info", c.script);
    auto r = ytdl::stream_blocking("https://public.test/watch", false, std::nullopt, true, false);
    ASSERT_FALSE(r) << c.script;
    EXPECT_NE(r.error().find(c.want), std::string::npos) << r.error();
  }
  EXPECT_EQ(ytdl::stream_cache_size(), 0u);  // failures are never cached
}

// Local pages with the last flag set all succeed, with i as a distinct path. Entries build up to
// 201. When the 202nd arrives while more than 200 are held, the cache is emptied first and then
// holds only the new one.
TEST(YtdlStream, CacheEmptiesBeyondTwoHundred) {
  fakeyt::Installed fake;
  ytdl::clear_stream_cache();
  fake.script("info", "1:{\"url\":\"http://127.0.0.1:9/v.mp4\"}");
  for (int i = 0; i < 202; ++i)
    ASSERT_TRUE(ytdl::stream_blocking("http://127.0.0.1/" + std::to_string(i), false, std::nullopt, false, true));
  EXPECT_EQ(ytdl::stream_cache_size(), 1u);  // 201 held when the 202nd arrived: emptied first
}

}  // namespace
