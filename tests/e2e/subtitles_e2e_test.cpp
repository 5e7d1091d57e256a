// Subtitles in the real program: a clip made by ffmpeg with a SubRip file
// beside it is opened from the command line; the overlay over the video
// shows each line while the playback position is inside it, only as safe
// markup, and the subtitle menu moves the lines in time.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "harness.h"

#ifdef OVS_PLAYER
namespace fs = std::filesystem;
using namespace e2e;
using namespace std::chrono_literals;

namespace {

const std::string kPlayerBin = OVS_PLAYER;

// Seeks the paused element and answers the overlay's text once the seek is done.
const char* kSeekAndRead =
    "const v = document.getElementById('video'); v.pause();"
    "return new Promise(res => { v.addEventListener('seeked', () => setTimeout(() => "
    "res(document.getElementById('subs').innerText), 50),"
    " {once: true}); v.currentTime = arguments[0]; });";

}  // namespace

TEST(PlayerSubtitles, SiblingSubRipShowsOverTheVideo) {
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  TempDir root, work;
  const std::string clip = work.path + "/Holiday.Trip.2021.mp4";
  Program ff({"ffmpeg",
              "-hide_banner",
              "-loglevel",
              "error",
              "-nostdin",
              "-f",
              "lavfi",
              "-i",
              "testsrc2=size=1280x720:rate=25",
              "-f",
              "lavfi",
              "-i",
              "sine=frequency=440",
              "-t",
              "8",
              "-c:v",
              "libx264",
              "-preset",
              "ultrafast",
              "-pix_fmt",
              "yuv420p",
              "-c:a",
              "aac",
              "-shortest",
              clip},
             {{"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"}});
  ASSERT_EQ(ff.wait(120s), 0) << ff.stderr_text();
  {
    // Windows line ends, a BOM, formatting, and markup that must never run.
    std::ofstream srt(work.path + "/Holiday.Trip.2021.srt", std::ios::binary);
    srt << "\xEF\xBB\xBF"
        << "1\r\n00:00:00,300 --> 00:00:02,700\r\nWelcome to the <i>trip</i>\r\n\r\n"
        << "2\r\n00:00:03,500 --> 00:00:06,000\r\nSecond line<img src=x onerror=\"window.__pwned=1\">\r\n\r\n"
        << "3\r\n00:00:06,600 --> 00:00:07,800\r\n<script>window.__pwned=2</script><a "
           "href=\"javascript:window.__pwned=3\">x</a>"
        << "&lt;img src=x onerror=window.__pwned=4&gt;<b onmouseover=\"window.__pwned=5\">bold</b><b unclosed\r\n";
  }

  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(kPlayerBin, {"--automation", clip})) << wd.last_error;

  // The file plays and its sibling subtitles are found and loaded on their own.
  EXPECT_EQ(wait_for(wd,
                     "const v = document.getElementById('video'); return document.querySelector('#subs[data-loaded]') "
                     "!== null && (!v.paused || v.currentTime > 0)",
                     true),
            true);
  // Each line shows while the position is inside it, with its italics.
  EXPECT_EQ(wd.execute(kSeekAndRead, json::array({1.0})), "Welcome to the trip");
  EXPECT_EQ(wd.execute("return document.querySelector('#subs i')?.textContent ?? null"), "trip");
  shot(wd, "subtitles");

  // Seeking inside and between the lines shows the right one (the element's time is the media time).
  EXPECT_EQ(wd.execute(kSeekAndRead, json::array({4.0})), "Second line");
  EXPECT_EQ(wd.execute("return [...document.querySelectorAll('#subs *')].map(e => e.tagName.toLowerCase()).join(',')"),
            "span");
  EXPECT_EQ(wd.execute("return window.__pwned === undefined"), true);
  EXPECT_EQ(wd.execute(kSeekAndRead, json::array({3.0})), "");
  EXPECT_EQ(wd.execute(kSeekAndRead, json::array({1.0})), "Welcome to the trip");
  // Markup from the file never becomes elements other than the formatting ones.
  EXPECT_EQ(wd.execute(kSeekAndRead, json::array({7.0})),
            "window.__pwned=2x<img src=x onerror=window.__pwned=4>bold<b unclosed");
  EXPECT_EQ(wd.execute("return [...document.querySelectorAll('#subs *')].map(e => e.tagName.toLowerCase() + "
                       "e.attributes.length).join(',')"),
            "span1,b0");
  EXPECT_EQ(wd.execute("return window.__pwned === undefined"), true);

  // The menu's "later" entry delays the lines by 0.5 s: at 3.2 s the first line still shows.
  wd.execute("document.getElementById('subBtn').click(); return 1");
  json entries = wd.execute("return [...document.querySelectorAll('#subMenu button')].map(b => b.textContent)");
  ASSERT_TRUE(entries.is_array()) << entries.dump();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "Subtitles 0.5 s later"), entries.end()) << entries.dump();
  wd.execute(
      "[...document.querySelectorAll('#subMenu button')].find(b => b.textContent === 'Subtitles 0.5 s later').click(); "
      "return 1");
  EXPECT_EQ(wd.execute(kSeekAndRead, json::array({3.05})), "Welcome to the trip");
  EXPECT_EQ(wd.execute(kSeekAndRead, json::array({6.3})), "Second line");

  // Legacy files handed over while the clip plays are decoded by WebKit's own decoders.
  const std::vector<std::pair<std::string, std::string>> legacy = {
      {"CP949", "안녕하세요. 오늘은 정말 좋은 날이네요."},
      {"SHIFT_JIS", "こんにちは。今日はいい天気ですね。"},
      {"GB18030", "你好，我们今天一起去学校吧。"},
      {"BIG5", "你好，我們今天一起去學校吧。"},
      {"CP1251", "Привет! Как дела? Сегодня мы пойдём в кино."},
      {"KOI8-R", "Привет! Как дела? Сегодня мы пойдём в кино."},
      {"CP1252", "Déjà vu : où est le café ? Il était une fois, à Noël."},
  };
  for (const auto& [enc, text] : legacy) {
    const std::string utf8 = work.path + "/" + enc + ".utf8";
    const std::string file = work.path + "/" + enc + ".srt";
    std::ofstream(utf8) << "1\n00:00:00,000 --> 01:00:00,000\n" << text << "\n";
    Program conv({"sh", "-c", "iconv -f UTF-8 -t \"$1\" \"$2\" > \"$3\"", "sh", enc, utf8, file}, env);
    ASSERT_EQ(conv.wait(30s), 0) << enc;
    Program second({kPlayerBin, file}, env);
    EXPECT_EQ(second.wait(60s), 0) << second.stderr_text();
    EXPECT_EQ(wait_for(wd, "return document.getElementById('subs').innerText", text), text) << enc;
  }
}
#endif

#ifdef OVS_PLAYER
TEST(PlayerSubtitles, EmbeddedTrackFromTheMenu) {
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  TempDir root, work;
  const std::string srt = work.path + "/in.srt";
  std::ofstream(srt) << "1\n00:00:00,200 --> 00:00:07,000\nFrom inside the <b>file</b>\n";
  const std::string mkv = work.path + "/Inside.mkv";
  Program ff({"ffmpeg",
              "-hide_banner",
              "-loglevel",
              "error",
              "-nostdin",
              "-f",
              "lavfi",
              "-i",
              "testsrc2=size=640x360:rate=25",
              "-f",
              "lavfi",
              "-i",
              "sine=frequency=330",
              "-i",
              srt,
              "-t",
              "8",
              "-map",
              "0:v",
              "-map",
              "1:a",
              "-map",
              "2:s",
              "-c:v",
              "libx264",
              "-preset",
              "ultrafast",
              "-pix_fmt",
              "yuv420p",
              "-c:a",
              "aac",
              "-c:s",
              "srt",
              "-metadata:s:s:0",
              "language=eng",
              "-metadata:s:s:0",
              "title=Director",
              "-shortest",
              mkv},
             {{"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"}});
  ASSERT_EQ(ff.wait(120s), 0) << ff.stderr_text();
  fs::remove(srt);

  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(kPlayerBin, {"--automation", mkv})) << wd.last_error;

  // The menu lists the file's text track once the native probe answered.
  const std::string label = "Embedded #2 · English · Director";
  const std::string entries =
      "document.getElementById('subBtn').click(); const l = [...document.querySelectorAll('#subMenu button')].map(b => "
      "b.textContent);"
      "document.getElementById('subBtn').click(); return l.includes(arguments[0])";
  json listed;
  for (int i = 0; i < 300 && listed != true; ++i) {
    listed = wd.execute(entries, json::array({label}));
    if (listed != true) usleep(100000);
  }
  ASSERT_EQ(listed, true);
  wd.execute(
      "document.getElementById('subBtn').click();"
      "[...document.querySelectorAll('#subMenu button')].find(b => b.textContent === arguments[0]).click(); return 1",
      json::array({label}));
  // The native side extracts the track; its line shows at its time.
  EXPECT_EQ(wait_for(wd, "return document.querySelector('#subs[data-loaded]') !== null", true), true);
  EXPECT_EQ(wd.execute(kSeekAndRead, json::array({3.0})), "From inside the file");
  EXPECT_EQ(wd.execute("return document.querySelector('#subs b')?.textContent ?? null"), "file");
  // Choosing it again from the menu shows it checked.
  EXPECT_EQ(wd.execute(
                "document.getElementById('subBtn').click(); const b = [...document.querySelectorAll('#subMenu button')]"
                ".find(b => b.textContent === arguments[0]); const c = b.getAttribute('aria-checked');"
                "document.getElementById('subBtn').click(); return c",
                json::array({label})),
            "true");
  if (getenv("OVS_E2E_SHOTS")) {
    wd.execute("document.getElementById('video').pause(); document.getElementById('subBtn').click(); return 1");
    shot(wd, "subtitle-menu");
    wd.execute(
        "[...document.querySelectorAll('#subMenu button')].find(b => b.textContent.includes('online')).click(); return "
        "1");
    shot(wd, "subtitle-search");
  }
}
#endif
