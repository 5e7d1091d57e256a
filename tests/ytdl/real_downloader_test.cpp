// End to end with the real downloader: Debian's yt-dlp package behind a small shim (it rejects
// --no-plugin-dirs, which the product's build of the downloader takes), a loopback page with
// an ffmpeg-made HLS stream (separate video and audio), and the real loopback media server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "../guardproxy/rig.h"
#include "../support/test_util.h"
#include "lib/args.h"
#include "server/server.h"
#include "ytdl/ytdl.h"

namespace fs = std::filesystem;

namespace {

using json = shell::json;

// Shared setup for both tests. A non-empty skip means the test must skip. Each early return leaves
// later members unset, so http and srv are read only when skip is empty.
struct Site {
  testutil::TempDir dir;
  std::unique_ptr<rig::Server> http;
  std::string skip;
  shell::App app;
  std::shared_ptr<server::Server> srv;

  Site() {
    if (!fs::exists("/usr/bin/yt-dlp")) {
      skip = "Debian's yt-dlp is not installed (scripts/install-deps.sh installs it)";
      return;
    }
    fs::create_directories(dir / "site");
    fs::create_directories(dir / "data/tools");
    // ffmpeg builds a 3-second HLS stream in which var_stream_map puts video in p0.m3u8 and audio
    // in p1.m3u8 under master.m3u8. The first test expects exactly these two as separate sources.
    std::string gen = "cd " + (dir / "site") +
                      " && ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                      "sine=frequency=440:sample_rate=44100 -t 3 -map 0:v -map 1:a -c:v libx264 -preset ultrafast "
                      "-g 25 -c:a aac -b:a 64k -f hls -hls_time 1 -hls_playlist_type vod -var_stream_map "
                      "'v:0,agroup:aud a:0,agroup:aud,default:yes' -master_pl_name master.m3u8 "
                      "-hls_segment_filename 's%v_%03d.ts' 'p%v.m3u8'";
    if (std::system(gen.c_str()) != 0) {
      skip = "ffmpeg could not make the HLS stream";
      return;
    }
    // Two video tags point at the same manifest, the second with a query, so the page lists as two
    // entries.
    testutil::write_file(dir / "site/page.html",
                         "<html><head><title>Loopback clips</title></head><body>\n"
                         "<video src=\"master.m3u8\" title=\"One\"></video>\n"
                         "<video src=\"master.m3u8?second\" title=\"Two\"></video>\n</body></html>\n");
    std::string root = dir / "site";
    http = std::make_unique<rig::Server>("127.0.0.1",
                                         [root](const rig::SeenRequest& r, int fd) { rig::serve_file(root, r, fd); });
    // The shim goes under data/tools, the folder set as local_data below. Its loop rebuilds "$@"
    // without --no-plugin-dirs and passes every other argument on in order.
    testutil::write_file(dir / "data/tools/yt-dlp",
                         "#!/bin/sh\n"
                         "# Debian's downloader rejects --no-plugin-dirs: drop that one argument.\n"
                         "for a; do shift; [ \"$a\" = --no-plugin-dirs ] || set -- \"$@\" \"$a\"; done\n"
                         "exec /usr/bin/yt-dlp \"$@\"\n",
                         true);
    // The program settings are set before the media server starts.
    ytdl::ProgramSettings s;
    s.local_data = dir / "data";
    ytdl::set_program_settings(s);
    auto started = server::start();
    if (!started) {
      skip = "media server: " + started.error();
      return;
    }
    srv = *started;
    app.manage(srv);
  }
  // Resetting the settings keeps later tests from seeing this temporary folder.
  ~Site() { ytdl::set_program_settings({}); }
  std::string url(const std::string& path) const { return http->url() + path; }
};

TEST(YtdlRealDownloader, ListsStreamsAndPlaysALoopbackHlsPage) {
  Site site;
  if (!site.skip.empty()) GTEST_SKIP() << site.skip;
  shell::Invoke status;
  EXPECT_EQ(json::parse(ytdl::cmd_ytdl_status(status, {}).value())["installed"], true);

  auto rows = ytdl::list_blocking(site.url("/page.html"), true);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  // The generic extractor names a manifest entry by its page; the rows are approved.
  for (const auto& r : *rows) {
    // Each row carries the page URL rather than the manifest URL.
    EXPECT_EQ(r.url, site.url("/page.html"));
    EXPECT_EQ(ytdl::check_url(r.url, false), std::nullopt);
  }

  shell::Invoke inv;
  inv.command = "ytdl_stream";
  inv.body = json{{"url", site.url("/master.m3u8")}, {"fresh", true}, {"typed", true}};
  inv.app = site.app;
  // run_with_args parses inv.body into the command's arguments, as a real call would.
  auto answer = lib::run_with_args(ytdl::cmd_ytdl_stream, inv);
  ASSERT_TRUE(answer) << answer.error();
  auto a = json::parse(*answer);
  EXPECT_EQ(a["live"], false);
  EXPECT_EQ(a["duration"], 0.0);  // the generic extractor gives no length for a manifest
  std::string media = a["url"];
  // The token is the last path segment of the returned media URL, and it keys the media server's
  // map.
  std::string token = media.substr(media.rfind('/') + 1);
  auto entry = server::lookup(*site.srv->map, token);
  ASSERT_TRUE(entry && entry->sources);
  ASSERT_EQ(entry->sources->size(), 2u);  // split video and audio
  EXPECT_EQ((*entry->sources)[0].url, site.url("/p0.m3u8"));
  EXPECT_EQ((*entry->sources)[1].url, site.url("/p1.m3u8"));

  // The media server plays it: ffprobe reads a video and an audio stream from the address.
  std::string probe = "ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + media + "' 2>&1";
  std::string out;
  FILE* p = popen(probe.c_str(), "r");
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  EXPECT_NE(out.find("video"), std::string::npos) << out;
  EXPECT_NE(out.find("audio"), std::string::npos) << out;
}

// A Jobs object must be managed by the app before start_blocking can queue the download. The emit
// hook keeps only download-progress events and wakes the waiting thread for each.
TEST(YtdlRealDownloader, DownloadsTheHlsStreamWithProgress) {
  Site site;
  if (!site.skip.empty()) GTEST_SKIP() << site.skip;
  site.app.manage(std::make_shared<ytdl::Jobs>());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> events;
  site.app.core()->emit = [&](std::string_view name, const std::string& payload) {
    if (name != "download-progress") return;
    std::lock_guard lk(mu);
    events.push_back(json::parse(payload));
    cv.notify_all();
  };
  testutil::TempDir dest;
  auto id = ytdl::start_blocking(site.app, site.url("/master.m3u8"), "720", {}, true, dest.path);
  ASSERT_TRUE(id) << id.error();
  std::unique_lock lk(mu);
  // The wait ends at the first event whose state is neither "running" nor "processing", or after
  // 120 seconds.
  cv.wait_for(lk, std::chrono::seconds(120), [&] {
    return !events.empty() && events.back()["state"] != "running" && events.back()["state"] != "processing";
  });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["state"], "running");
  const json& last = events.back();
  ASSERT_EQ(last["state"], "done") << last.dump();
  std::string path = last["path"];
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(dest.path));
  EXPECT_TRUE(path.ends_with(".mp4")) << path;
  EXPECT_GT(fs::file_size(path), 10000u);
  EXPECT_GT(last["done"].get<std::uint64_t>(), 0u);
  // At the end the done count equals the total.
  EXPECT_EQ(last["done"], last["total"]);
}

}  // namespace
