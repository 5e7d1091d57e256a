// Online video in the real program: the stand-in downloader is installed in the private
// data folder, the U key opens "Grab videos", a page link typed into the search is looked up,
// its result streams into the player, and "Save" puts the video on disk through the save
// queue. With OVS_E2E_SHOTS=<folder> it saves screenshots of the dialog.
#include <unistd.h>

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

bool until(WebDriver& wd, const std::string& script, int tries = 600) {
  for (int i = 0; i < tries; ++i) {
    if (wd.execute("return !!(" + script + ")") == true) return true;
    usleep(50000);
  }
  return false;
}

bool click(WebDriver& wd, const std::string& selector, const std::string& text = "") {
  json box = wd.execute(
      "const t = arguments[1]; const e = [...document.querySelectorAll(arguments[0])]"
      ".find((x) => !t || x.textContent.includes(t)); if (!e) return null; e.scrollIntoView({block: 'center', "
      "behavior: 'instant'}); const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]",
      json::array({selector, text}));
  if (!box.is_array()) return false;
  wd.actions(json::array({{{"type", "pointer"},
                           {"id", "mouse"},
                           {"parameters", {{"pointerType", "mouse"}}},
                           {"actions",
                            {{{"type", "pointerMove"},
                              {"x", static_cast<int>(box[0].get<double>())},
                              {"y", static_cast<int>(box[1].get<double>())},
                              {"origin", "viewport"},
                              {"duration", 0}},
                             {{"type", "pointerDown"}, {"button", 0}},
                             {{"type", "pointerUp"}, {"button", 0}}}}}}));
  return true;
}

void type(WebDriver& wd, const std::string& text) {
  json keys = json::array();
  for (char c : text) {
    std::string k(1, c);
    keys.push_back({{"type", "keyDown"}, {"value", k}});
    keys.push_back({{"type", "keyUp"}, {"value", k}});
  }
  wd.actions(json::array({{{"type", "key"}, {"id", "kbd"}, {"actions", keys}}}));
}

void shot(WebDriver& wd, const std::string& name) {
  const char* dir = std::getenv("OVS_E2E_SHOTS");
  if (!dir || !*dir) return;
  wd.execute("return new Promise((r) => setTimeout(() => requestAnimationFrame(() => r(1)), 500))");
  fs::create_directories(dir);
  std::ofstream(std::string(dir) + "/" + name + ".png", std::ios::binary) << wd.screenshot();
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
  std::string make =
      "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -t 12 "
      "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest -movflags +faststart " +
      site + "/clip.mp4";
  ASSERT_EQ(std::system(make.c_str()), 0);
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
  ASSERT_TRUE(until(wd, "window.__qn && window.__qn.grab && document.documentElement.dataset.boot === 'done'"));
  wd.execute("localStorage.setItem('qn.defaultAsked', String(Date.now() + 315360000000)); location.reload(); return 1");
  ASSERT_TRUE(until(wd, "window.__qn && window.__qn.grab && document.documentElement.dataset.boot === 'done'"));

  // U opens the dialog; the engine line names the installed version.
  wd.execute("document.activeElement && document.activeElement.blur(); return 1");
  type(wd, "u");
  ASSERT_TRUE(until(wd, "document.getElementById('dlgGrab') && document.getElementById('dlgGrab').open"));
  ASSERT_TRUE(until(wd, "/2025\\.06\\.30/.test(document.getElementById('gEngineText').textContent)"))
      << wd.execute("return document.getElementById('gEngineText').textContent").dump();

  // The page link typed into the search becomes one result.
  ASSERT_TRUE(click(wd, "#grabSearch"));
  type(wd, watch);
  ASSERT_TRUE(click(wd, "#grabFind"));
  ASSERT_TRUE(until(wd, "document.querySelectorAll('#grabList .gx-row').length === 1"))
      << wd.execute("return document.getElementById('grabStatus').textContent").dump();
  EXPECT_EQ(wd.execute("return document.querySelector('#grabList .gx-title').textContent"), "Test clip");
  shot(wd, "grab-01-result");

  // Play streams it into the player.
  ASSERT_TRUE(click(wd, "#grabList .gx-play"));
  ASSERT_TRUE(until(wd,
                    "(() => { const v = document.getElementById('video'); return v && !v.paused && v.currentTime > "
                    "0.5 && document.title.startsWith('Test clip'); })()"))
      << wd.execute(
               "const v = document.getElementById('video'); return [document.title, v.paused, v.currentTime, "
               "v.readyState, v.error && v.error.message, v.currentSrc, __qn.pb.snap(), __qn.pb.card()]")
             .dump();
  EXPECT_EQ(wd.execute("return document.getElementById('dlgGrab').open"), false);
  shot(wd, "grab-02-playing");
  wd.execute("document.getElementById('video').pause(); return 1");

  // Save: the job runs through the save queue and the file lands in the save folder.
  type(wd, "u");
  ASSERT_TRUE(until(wd, "document.getElementById('dlgGrab').open"));
  ASSERT_TRUE(click(wd, "#grabList .gx-save"));
  ASSERT_TRUE(click(wd, "#gTab-queue"));
  ASSERT_TRUE(until(wd, "document.querySelector('#grabQueue li[data-state=done]')"))
      << wd.execute("return document.getElementById('grabQueue').textContent").dump();
  EXPECT_EQ(wd.execute("return document.querySelector('#grabQueue .gx-meta').textContent"), "Saved");
  shot(wd, "grab-03-saved");
  json lib = wd.execute("return JSON.parse(localStorage.getItem('qn.grab.lib'))");
  ASSERT_TRUE(lib.is_array() && !lib.empty()) << lib.dump();
  std::string path = lib[0]["path"];
  EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(fs::path(path).filename(), "clip.mp4");
  wd.end_session();
}
#endif
