// Online video in the real program: the stand-in downloader is installed in the private
// data folder, the U key opens "Grab videos", a page link typed into the search is looked up,
// its result streams into the player, and "Save" puts the video on disk through the save
// queue. With OVS_E2E_SHOTS=<folder> it saves screenshots of the dialog.

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "harness.h"

#if defined(OVS_PLAYER) && defined(OVS_FAKE_YTDLP)
namespace fs = std::filesystem;
using namespace e2e;
using namespace std::chrono_literals;

namespace {

void type(WebDriver& wd, const std::string& text) {
  json keys = json::array();
  for (char c : text) {
    std::string k(1, c);
    keys.push_back({{"type", "keyDown"}, {"value", k}});
    keys.push_back({{"type", "keyUp"}, {"value", k}});
  }
  wd.actions(json::array({{{"type", "key"}, {"id", "kbd"}, {"actions", keys}}}));
}

// Presses U on the page until "Grab videos" is open (a key that arrives while the window is
// still taking the focus after a load may go to no element).
bool open_grab(WebDriver& wd) {
  for (int i = 0; i < 5; ++i) {
    wd.execute("document.activeElement && document.activeElement.blur(); return 1");
    type(wd, "u");
    if (until(wd, "document.getElementById('dlgGrab') && document.getElementById('dlgGrab').open", 5s)) return true;
  }
  return false;
}

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

TEST(GrabVideos, SearchLinkStreamAndSave) {
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  TempDir root;
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";

  // A clip on a local web server stands for the video site's media (Python's server answers no
  // ranges, so the clip carries its index first).
  std::string site = root.path + "/site";
  fs::create_directories(site);
  ASSERT_EQ(make_clip(site + "/clip.mp4", 12), "");
  Program server({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", site}, env);
  auto served = server.line_starting("Serving HTTP", 20s);
  ASSERT_TRUE(served) << server.stderr_text();
  auto at = served->find("port ");
  ASSERT_NE(at, std::string::npos);
  std::string origin = "http://127.0.0.1:" + std::to_string(std::stoi(served->substr(at + 5)));
  std::string watch = origin + "/watch/clip";

  // The stand-in downloader in the program's own tool folder, with its answers.
  std::string tools = root.path + "/data/app.quintora.player/tools";
  fs::create_directories(tools + "/fake");
  fs::copy_file(OVS_FAKE_YTDLP, tools + "/yt-dlp");
  json info = {{"id", "clip"},           {"title", "Test clip"},
               {"duration", 12},         {"webpage_url", watch},
               {"extractor", "generic"}, {"url", origin + "/clip.mp4"},
               {"ext", "mp4"},           {"vcodec", "avc1.64000d"},
               {"acodec", "mp4a.40.2"},  {"width", 320},
               {"height", 240}};
  write(tools + "/fake/info.json", info.dump());
  write(tools + "/fake/version.script", "1:2025.06.30\n");
  write(tools + "/fake/info.script", "@file " + tools + "/fake/info.json\n");
  write(tools + "/fake/job.script", "@ovsp 20\n@sleep 400\n@touch clip.mp4\n1:OVSF {P}/clip.mp4\n");

  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(OVS_PLAYER)) << wd.last_error;
  ASSERT_TRUE(until(wd, "window.__qn && window.__qn.grab && document.documentElement.dataset.boot === 'done'", 60s));
  ASSERT_TRUE(reload_page(wd, "localStorage.setItem('qn.defaultAsked', String(Date.now() + 315360000000))",
                          "window.__qn && window.__qn.grab && document.documentElement.dataset.boot === 'done'"));

  // U opens the dialog; the engine line names the installed version.
  ASSERT_TRUE(open_grab(wd))
      << wd.execute(
               "return [document.activeElement && document.activeElement.outerHTML.slice(0, 80), "
               "document.hasFocus(), [...document.querySelectorAll('dialog[open]')].map((d) => d.id)]")
             .dump();
  ASSERT_TRUE(until(wd, "/2025\\.06\\.30/.test(document.getElementById('gEngineText').textContent)"))
      << wd.execute("return document.getElementById('gEngineText').textContent").dump();

  // The page link typed into the search becomes one result.
  ASSERT_TRUE(click(wd, "#grabSearch"));
  type(wd, watch);
  ASSERT_TRUE(click(wd, "#grabFind"));
  ASSERT_TRUE(until(wd, "document.querySelectorAll('#grabList .gx-row').length === 1", 60s))
      << wd.execute("return document.getElementById('grabStatus').textContent").dump();
  EXPECT_EQ(wd.execute("return document.querySelector('#grabList .gx-title').textContent"), "Test clip");
  shot(wd, "grab-01-result");

  // Play streams it into the player.
  ASSERT_TRUE(click(wd, "#grabList .gx-play"));
  ASSERT_TRUE(until(wd,
                    "(() => { const v = document.getElementById('video'); return v && !v.paused && v.currentTime > "
                    "0.5 && document.title.startsWith('Test clip'); })()",
                    60s))
      << wd.execute(
               "const v = document.getElementById('video'); return [document.title, v.paused, v.currentTime, "
               "v.readyState, v.error && v.error.message, v.currentSrc, __qn.pb.snap(), __qn.pb.card()]")
             .dump();
  EXPECT_EQ(wd.execute("return document.getElementById('dlgGrab').open"), false);
  shot(wd, "grab-02-playing");
  wd.execute("document.getElementById('video').pause(); return 1");

  // Save: the job runs through the save queue and the file lands in the save folder.
  ASSERT_TRUE(open_grab(wd));
  ASSERT_TRUE(click(wd, "#grabList .gx-save"));
  ASSERT_TRUE(click(wd, "#gTab-queue"));
  ASSERT_TRUE(until(wd, "document.querySelector('#grabQueue li[data-state=done]')", 60s))
      << wd.execute("return document.getElementById('grabQueue').textContent").dump();
  EXPECT_EQ(wd.execute("return document.querySelector('#grabQueue .gx-meta').textContent"), "Saved");
  shot(wd, "grab-03-saved");
  json lib = wd.execute("return JSON.parse(localStorage.getItem('qn.grab.lib'))");
  ASSERT_TRUE(lib.is_array() && !lib.empty()) << lib.dump();
  std::string path = lib[0]["path"];
  EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(fs::path(path).filename(), "clip.mp4");

  // The clipboard offer: a platform link on the clipboard is offered when the window gains focus.
  wd.execute("document.getElementById('dlgGrab').close(); return 1");
  json wrote = wd.execute(
      "return navigator.clipboard.writeText('https://www.youtube.com/watch?v=e2eClip').then(() => 'ok', (e) => "
      "String(e))");
  ASSERT_EQ(wrote, "ok");
  wd.execute("return __qn.grab.clipboardCheck().then(() => 1)");
  ASSERT_TRUE(until(wd, "(document.getElementById('toast') || {}).textContent.includes('youtube.com link you copied')"))
      << wd.execute("return (document.getElementById('toast') || {}).textContent").dump();
  shot(wd, "grab-04-clipboard");
  ASSERT_TRUE(click(wd, "#toast button", "Grab videos"));
  ASSERT_TRUE(until(wd, "document.getElementById('dlgGrab').open"));
  EXPECT_EQ(wd.execute("return document.getElementById('grabSearch').value"),
            "https://www.youtube.com/watch?v=e2eClip");
  wd.end_session();
}
#endif
