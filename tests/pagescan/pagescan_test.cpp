// The page link scan: media kinds, the byte scanner and the LAN filter on tables of cases,
// then scan_page against page hosts in a sibling namespace, one on the LAN (10.231.N.2) and
// one standing for the public web (203.0.113.7), with redirects between them.
#include <gtest/gtest.h>

#include <string>

#include "../cast/fake_renderer.h"
#include "../cast/lan_bed.h"
#include "pagescan/pagescan.h"

using casttest::Call;
using casttest::FakeRenderer;
using casttest::Reply;

namespace {

std::vector<std::string> urls(const std::vector<netscan::PageLink>& links) {
  std::vector<std::string> out;
  for (auto& l : links) out.push_back(l.url);
  return out;
}

}  // namespace

TEST(PageScan, MediaKinds) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/a/b.mp4", "video"},
      {"/list/playlist.M3U8", "stream"},
      {"/song.Flac", "audio"},
      {"/dir/mp4", "video"},
      {"/x.ts", "video"},
      {"/x.txt", std::nullopt},
      {"/a.mp4/", std::nullopt},
      {"", std::nullopt},
      {"/archive.tar.ogg", "audio"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(netscan::media_kind(path), want) << path;
}

TEST(PageScan, LinksOfAPage) {
  const auto base = *net::parse_url("http://10.0.0.5/dir/page.html");
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {R"(<video src="clip.mp4">)", {"http://10.0.0.5/dir/clip.mp4"}},
      {"<a href=clip.ts>x</a> <a href=other.ts attr>", {"http://10.0.0.5/dir/clip.ts", "http://10.0.0.5/dir/other.ts"}},
      {R"(<a href="a.ts">)", {}},  // shorter than five bytes
      {R"(<a href="/v/x.mp4?a=1&amp;b=2">)", {"http://10.0.0.5/v/x.mp4?a=1&b=2"}},
      {R"({"u":"https:\/\/cdn.example\/s.mp3"})", {"https://cdn.example/s.mp3"}},
      {R"x(background: url(/img/bg.webm); "/dir/clip.mp4" 'http://10.0.0.5/dir/clip.mp4')x",
       {"http://10.0.0.5/img/bg.webm", "http://10.0.0.5/dir/clip.mp4"}},
      // data:, javascript: and ftp: are passed over; the quoted 'x.mp4' inside the script is a
      // candidate of its own.
      {R"x("data:video/mp4;base64,AAAA" "javascript:play('x.mp4')" "ftp://10.0.0.5/a.mp4")x",
       {"http://10.0.0.5/dir/x.mp4"}},
      {R"("https://www.youtube.com/v.mp4" "https://youtu.be/a.mp4")", {}},
      {"\"/a/" + std::string(3000, 'x') + ".mp4\"", {}},  // cut at 2,048 bytes: no media name
      {"\"/bad\xff.mp4\" \"/good.mp4\"", {"http://10.0.0.5/good.mp4"}},
      // The closing quote opens the next candidate.
      {R"("x" /dir/y.mp4")", {"http://10.0.0.5/dir/y.mp4"}},
  };
  for (const auto& k : cases) EXPECT_EQ(urls(netscan::extract_links(k.text, base)), k.want) << k.text;

  auto named = netscan::extract_links(R"(<a href="/m/my%20song+live.mp3?x=1">)", base);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].name, "my song live.mp3");
  EXPECT_EQ(named[0].kind, "audio");

  std::string many;
  for (int i = 0; i < 400; ++i) many += "\"/f" + std::to_string(i) + ".mp4\" ";
  auto capped = netscan::extract_links(many, base);
  ASSERT_EQ(capped.size(), 300u);
  EXPECT_EQ(capped.back().url, "http://10.0.0.5/f299.mp4");
}

TEST(PageScan, LanLinksDropped) {
  std::vector<netscan::PageLink> links = {
      {"http://192.168.1.10/a.mp4", "a.mp4", "video"}, {"http://203.0.113.9/b.mp4", "b.mp4", "video"},
      {"http://192.168.1.10/c.mp4", "c.mp4", "video"}, {"http://10.1.2.3:8080/d.mp3", "d.mp3", "audio"},
      {"http://[fc00::1]/e.mp4", "e.mp4", "video"},    {"not a url", "", "video"}};
  EXPECT_EQ(urls(netscan::drop_lan_links(links)), (std::vector<std::string>{"http://203.0.113.9/b.mp4"}));
}

// Page hosts on the bed: what each page answers and where its redirects lead.
TEST(PageScan, PagesOnTheLanAndThePublicWeb) {
  LANBED_REQUIRE();
  lanbed::Tv tv(13);
  ASSERT_TRUE(tv.ok());
  const std::string lan = tv.ip();
  const std::string pub = "203.0.113.7";
  ASSERT_EQ(lanbed::run("ip -n " + tv.ns() + " addr add " + pub + "/32 dev " + tv.interface() +
                        " && ip route add 203.0.113.0/24 dev " + tv.pc_interface()),
            0);
  std::string seen_agent;
  auto script = [&]() {
    return [&](const Call& c, int) -> Reply {
      auto ua = c.head.find("User-Agent: ");
      if (ua != std::string::npos) seen_agent = c.head.substr(ua + 12, c.head.find("\r\n", ua) - ua - 12);
      auto redirect = [](const std::string& to) {
        return Reply{
            casttest::http_answer(302, "Found", "", "text/html", to.empty() ? "" : "Location: " + to + "\r\n")};
      };
      const std::string& t = c.target;
      const std::string links = "<a href=\"/local.mp4\"></a><a href=\"http://" + lan + ":" + "1/lan.mp3\"></a>" +
                                "<a href=\"http://" + pub + ":1/public.mp4\"></a>";
      if (t == "/page") return {casttest::http_answer(200, "OK", links, "text/html")};
      if (t.rfind("/hop", 0) == 0) {
        int n = std::stoi(t.substr(4));
        return n == 0 ? Reply{casttest::http_answer(200, "OK", links, "text/html")}
                      : redirect("/hop" + std::to_string(n - 1));
      }
      if (t == "/no-location") return redirect("");
      if (t == "/big") {
        std::string page(5 * 1024 * 1024, ' ');
        page.replace(100, 12, "\"/early.mp4\"");
        page.replace(4 * 1024 * 1024 + 100, 11, "\"/late.mp4\"");
        return {casttest::http_answer(200, "OK", page, "text/html")};
      }
      return {casttest::http_answer(404, "Not Found", "", "text/html")};
    };
  };
  FakeRenderer::Options lo;
  lo.ip = lan;
  lo.netns = tv.ns();
  FakeRenderer lan_host(script(), lo);
  FakeRenderer::Options po = lo;
  po.ip = pub;
  // The public host redirects into the LAN host's own port.
  FakeRenderer* lan_ptr = &lan_host;
  FakeRenderer pub_host(
      [&, inner = script()](const Call& c, int n) -> Reply {
        if (c.target == "/to-lan")
          return {casttest::http_answer(302, "Found", "", "text/html", "Location: " + lan_ptr->base() + "/page\r\n")};
        return inner(c, n);
      },
      po);
  auto scan = [](const std::string& url) { return netscan::scan_page_blocking(url); };
  auto lan_page = lan_host.base() + "/page";
  auto pub_page = pub_host.base() + "/page";

  // A LAN page keeps its LAN links; a public page keeps only public ones.
  auto r = scan(lan_page);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(urls(*r), (std::vector<std::string>{lan_host.base() + "/local.mp4", "http://" + lan + ":1/lan.mp3",
                                                "http://" + pub + ":1/public.mp4"}));
  EXPECT_EQ(seen_agent, "Orvellascope/1 (+https://orvellascope.app)");
  r = scan(pub_page);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(urls(*r), (std::vector<std::string>{pub_host.base() + "/local.mp4", "http://" + pub + ":1/public.mp4"}));

  // Redirects: a public page may not lead into the LAN; five hops are followed, a sixth is not.
  r = scan(pub_host.base() + "/to-lan");
  EXPECT_EQ(r ? "" : r.error(), "blocked url");
  r = scan(lan_host.base() + "/hop5");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 3u);
  r = scan(lan_host.base() + "/hop6");
  EXPECT_EQ(r ? "" : r.error(), "too many redirects");
  r = scan(lan_host.base() + "/no-location");
  EXPECT_EQ(r ? "" : r.error(), "bad redirect");

  // Only the first 4 MiB of a page are read.
  r = scan(lan_host.base() + "/big");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(urls(*r), (std::vector<std::string>{lan_host.base() + "/early.mp4"}));

  // Answers made without a fetch, and refusals.
  const std::pair<std::string, std::string> direct[] = {
      {"http://" + pub + "/v/Clip%20One.mp4?token=1", "Clip%20One.mp4"},
      {"http://" + pub + "/live/playlist.M3U8", "playlist.M3U8"},
  };
  for (const auto& [url, name] : direct) {
    auto d = scan(url);
    ASSERT_TRUE(d && d->size() == 1) << url;
    EXPECT_EQ((*d)[0].name, name);
  }
  EXPECT_EQ(scan("https://www.YouTube.com/watch?v=1").error(), "platform:www.youtube.com");
  EXPECT_EQ(scan("ftp://" + lan + "/x").error(), "invalid url");
  EXPECT_EQ(scan("nonsense").error(), "invalid url");
  EXPECT_EQ(scan("http://127.0.0.1:1/page").error(), "blocked url");
  lanbed::run("ip route del 203.0.113.0/24 dev " + tv.pc_interface() + " 2>/dev/null");
}

int main(int argc, char** argv) {
  lanbed::enter();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
