// Media servers of the home network: the DIDL-Lite reader on tables of cases, Browse refusals,
// answers a scripted server cuts or garbles, and minidlna in a sibling namespace found by
// dlna_discover and walked with dlna_browse.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "cast/cast.h"
#include "cast/netscan.h"
#include "fake_renderer.h"
#include "lan_bed.h"
#include "test_util.h"

using casttest::Call;
using casttest::FakeRenderer;
using casttest::Reply;

TEST(Dlna, AttributesAndObjectIds) {
  // xml_attr unescapes entities and returns nullopt for a value with no closing double quote or in
  // single quotes.
  EXPECT_EQ(netscan::xml_attr(R"(<item id="64$1$3" parentID="64$1">)", "id"), "64$1$3");
  EXPECT_EQ(netscan::xml_attr(R"(<res size="12" protocolInfo="a:b&amp;c:d">)", "protocolInfo"), "a:b&c:d");
  // The name is matched as a suffix of any attribute, so xsize also answers for size.
  EXPECT_EQ(netscan::xml_attr(R"(<res xsize="9">)", "size"), "9");  // found anywhere, as specified
  EXPECT_EQ(netscan::xml_attr(R"(<res size="12>)", "size"), std::nullopt);
  EXPECT_EQ(netscan::xml_attr(R"(<res size='12'>)", "size"), std::nullopt);
  EXPECT_EQ(netscan::browse_object_id("64$1$3"), "64$1$3");
  // browse_object_id removes < > & " and ' and keeps at most 512 characters.
  EXPECT_EQ(netscan::browse_object_id("a<b>&\"c'd"), "abcd");
  EXPECT_EQ(netscan::browse_object_id(std::string(600, 'x')), std::string(512, 'x'));
}

TEST(Dlna, DidlGivesFoldersThenMediaItems) {
  // One listing with two containers and five items: one item has no resource, one is a photo, and
  // the others show the size and protocolInfo cases.
  const std::string didl =
      R"(<DIDL-Lite><item id="i1"><dc:title>Tom &amp; Jerry</dc:title><res protocolInfo="http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520" size="+42"> http://10.0.0.2/a.mp4?x=1&amp;y=2 </res></item>)"
      R"(<container id="c1" childCount="2"><dc:title>Films</dc:title></container>)"
      R"(<item id="i2"><dc:title>Photo</dc:title><res protocolInfo="http-get:*:image/jpeg:*" size="9">http://10.0.0.2/p.jpg</res></item>)"
      R"(<item id="i3"><dc:title>Two fields</dc:title><res protocolInfo="http-get:*" size="-1">http://10.0.0.2/b</res></item>)"
      R"(<item id="i4"><dc:title>No resource</dc:title></item>)"
      R"(<container id="c2"><dc:title>Music</dc:title></container>)"
      R"(<item id="i5"><dc:title>Song</dc:title><res protocolInfo="http-get:*:audio/mpeg:*" size="">http://10.0.0.2/s.mp3</res></item>)"
      R"(</DIDL-Lite>)";
  auto got = netscan::parse_didl(didl);
  // Containers come first and then items, each group in document order; the photo and the item
  // with no resource are left out.
  ASSERT_EQ(got.size(), 5u);
  struct Want {
    std::string id, title;
    bool container;
    std::optional<std::string> url, mime;
    std::optional<std::uint64_t> size;
  } want[] = {
      {"c1", "Films", true, std::nullopt, std::nullopt, std::nullopt},
      {"c2", "Music", true, std::nullopt, std::nullopt, std::nullopt},
      {"i1", "Tom & Jerry", false, "http://10.0.0.2/a.mp4?x=1&y=2", "video/mp4", 42},
      {"i3", "Two fields", false, "http://10.0.0.2/b", std::nullopt, std::nullopt},
      {"i5", "Song", false, "http://10.0.0.2/s.mp3", "audio/mpeg", std::nullopt},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].id, want[i].id) << i;
    EXPECT_EQ(got[i].title, want[i].title) << i;
    EXPECT_EQ(got[i].container, want[i].container) << i;
    EXPECT_EQ(got[i].url, want[i].url) << i;
    EXPECT_EQ(got[i].mime, want[i].mime) << i;
    EXPECT_EQ(got[i].size, want[i].size) << i;
  }
  EXPECT_TRUE(netscan::parse_didl("").empty());
  // An item that is never closed contributes nothing.
  EXPECT_TRUE(netscan::parse_didl("<item id=\"x\"><res>http://a/</res>").empty());  // never closed
}

TEST(Dlna, BrowseRefusesWhatIsNotOnTheLan) {
  const std::pair<std::string, std::string> cases[] = {
      {"not a url", "invalid url"},
      {"http://8.8.8.8/ctl", "not a LAN address"},
      {"http://nas.local/ctl", "not a LAN address"},
      {"gopher://10.0.0.1:25/x", "invalid url"},  // only http and https reach the LAN
  };
  for (const auto& [url, want] : cases) {
    // Each URL is refused before any request is sent: unparsable or non-http schemes count as
    // invalid, and public or named hosts are not on the LAN.
    auto r = netscan::dlna_browse_blocking(url, "0");
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), want) << url;
  }
}

// A scripted server: the exact Browse request, a missing Result, a fault, a cut answer.
TEST(Dlna, BrowseOfAScriptedServer) {
  LANBED_REQUIRE();
  lanbed::Tv tv(11);
  ASSERT_TRUE(tv.ok());
  std::string mode;
  FakeRenderer::Options opt;
  opt.ip = tv.ip();
  opt.netns = tv.ns();
  FakeRenderer nas(
      [&](const Call&, int) -> Reply {
        // The DIDL is XML-escaped inside Result, and the title's &amp;amp; takes two rounds of
        // unescaping to become "A & B".
        std::string didl =
            "&lt;DIDL-Lite&gt;&lt;container id=\"1\"&gt;&lt;dc:title&gt;A &amp;amp; B&lt;/dc:title&gt;&lt;/"
            "container&gt;";
        if (mode == "fault") return {casttest::soap_fault("701", "No such object")};
        if (mode == "no result") return {casttest::soap_ok("Browse", "<NumberReturned>0</NumberReturned>")};
        if (mode == "cut") return {casttest::soap_ok("Browse", "<Result>" + didl)};  // never closed
        return {casttest::soap_ok("Browse", "<Result>" + didl + "&lt;/DIDL-Lite&gt;</Result>")};
      },
      opt);
  const std::string control = nas.base() + "/ctl/ContentDir";
  // The object id is sanitised before it is sent, so 64$<1> goes out as 64$1 in the request body.
  auto r = netscan::dlna_browse_blocking(control, "64$<1>");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].title, "A & B");
  auto call = nas.calls().back();
  EXPECT_NE(call.head.find("SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\""),
            std::string::npos);
  // The request is checked byte for byte: direct children, starting at 0, with 500 requested.
  EXPECT_EQ(call.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
            "envelope/\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Browse "
            "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>64$1</ObjectID><BrowseFlag>"
            "BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>500</"
            "RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>");
  // An answer with no Result element counts as an empty listing, not an error.
  mode = "no result";
  r = netscan::dlna_browse_blocking(control, "0");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // A Result that is never closed also gives an empty listing.
  mode = "cut";
  r = netscan::dlna_browse_blocking(control, "0");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  mode = "fault";
  r = netscan::dlna_browse_blocking(control, "0");
  ASSERT_FALSE(r);
  // A SOAP fault comes back as the HTTP status error, not as the fault's code or text.
  EXPECT_EQ(r.error(), "http 500");
}

// minidlna on the LAN: found with its name, and its folders walked down to the files with
// their types, sizes and escaped titles; the photo is left out.
TEST(Dlna, MinidlnaIsFoundAndBrowsed) {
  LANBED_REQUIRE();
  lanbed::Tv tv(12);
  ASSERT_TRUE(tv.ok());
  testutil::TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir / "media");
  fs::create_directories(dir / "db");
  // The file name has & and < in it, so the title must survive escaping on the way through.
  const std::string video = dir / "media/Tom & Jerry <1>.mp4";
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=160x120:duration=2 -f lavfi "
                         "-i sine=duration=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac '" +
                         video + "'")
                            .c_str()),
            0);
  // A single-frame photo in the same folder; the browse results must not list it.
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=160x120 -frames:v 1 '" +
                         (dir / "media/photo.jpg") + "'")
                            .c_str()),
            0);
  // Serves the media folder on port 8200 with inotify off and a friendly name that needs escaping.
  std::ofstream(dir / "minidlna.conf") << "media_dir=" << (dir / "media") << "\ndb_dir=" << (dir / "db")
                                       << "\nlog_dir=" << (dir / "db")
                                       << "\nport=8200\nnetwork_interface=" << tv.interface()
                                       << "\ninotify=no\nfriendly_name=Bed & NAS\n";
  ASSERT_TRUE(tv.start({"minidlnad", "-f", dir / "minidlna.conf", "-d", "-P", dir / "db/pid"}, dir / "nas.log"));

  shell::App app;
  auto discover = [&] {
    shell::Invoke inv;
    inv.app = app;
    return lib::run_with_args(cast::cmd_dlna_discover, inv);
  };
  shell::json servers;
  // Retries discovery up to 15 times until minidlna answers.
  for (int i = 0; i < 15 && servers.empty(); ++i) {
    auto r = discover();
    ASSERT_TRUE(r) << r.error();
    servers = shell::json::parse(*r);
  }
  ASSERT_EQ(servers.size(), 1u) << testutil::read_file(dir / "nas.log");
  EXPECT_EQ(servers[0]["name"], "Bed & NAS");
  EXPECT_EQ(servers[0]["location"].get<std::string>().rfind("http://" + tv.ip() + ":8200/", 0), 0u);
  // Both the description location and the control URL must point at the bed server's address on
  // port 8200.
  const std::string control = servers[0]["control"];
  EXPECT_EQ(control.rfind("http://" + tv.ip() + ":8200/", 0), 0u);

  // Walk down from the root until the folder with the files (the scan may still be running).
  auto browse = [&](const std::string& id) {
    shell::Invoke inv;
    inv.app = app;
    inv.body = shell::json{{"control", control}, {"id", id}};
    auto r = lib::run_with_args(cast::cmd_dlna_browse, inv);
    EXPECT_TRUE(r) << r.error();
    return r ? shell::json::parse(*r) : shell::json::array();
  };
  // Returns the first listing that holds any non-container, going down at most depth more levels
  // through the containers in order.
  std::function<std::optional<shell::json>(const std::string&, int)> find_items =
      [&](const std::string& id, int depth) -> std::optional<shell::json> {
    auto entries = browse(id);
    for (auto& e : entries)
      if (!e["container"].get<bool>()) return entries;
    if (depth == 0) return std::nullopt;
    for (auto& e : entries)
      if (auto found = find_items(e["id"], depth - 1)) return found;
    return std::nullopt;
  };
  std::optional<shell::json> items;
  // Retries up to 50 times at 200 ms intervals, because the folder may still be empty while
  // minidlna is scanning.
  for (int i = 0; i < 50 && !items; ++i) {
    items = find_items("0", 3);
    if (!items) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(items) << testutil::read_file(dir / "nas.log");
  shell::json video_item;
  for (auto& e : *items) {
    EXPECT_NE(e["mime"], "image/jpeg") << e.dump();
    if (e["title"] == "Tom & Jerry <1>") video_item = e;
  }
  ASSERT_FALSE(video_item.is_null()) << items->dump();
  EXPECT_EQ(video_item["mime"], "video/mp4");
  // The reported size is the video file's exact byte count.
  EXPECT_EQ(video_item["size"], fs::file_size(video));
  EXPECT_EQ(video_item["url"].get<std::string>().rfind("http://" + tv.ip() + ":8200/", 0), 0u);
}

int main(int argc, char** argv) {
  lanbed::enter();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
