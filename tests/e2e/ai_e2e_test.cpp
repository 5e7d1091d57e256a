// The AI and language-learning features in the real program: a lecture clip spoken by
// espeak-ng with a SubRip file beside it that runs 2 s late. The script tab lists the
// lines as text and follows clicks; a tapped word goes into the word book; auto-sync
// reads the sound's levels through the native side (ffmpeg) and moves the lines back by
// 2 s, and Undo restores them; the AI subtitle entry tells that this system has no engine
// build, and the summary dialog that no local AI is available.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "harness.h"

#ifdef OVS_PLAYER
using namespace e2e;
using namespace std::chrono_literals;

namespace {

const std::string kPlayerBin = OVS_PLAYER;

std::map<std::string, std::string> tool_env() { return {{"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"}}; }

double duration_of(const std::string& file) {
  Program probe({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file}, tool_env());
  auto line = probe.line(30s);
  probe.wait(30s);
  return line ? std::atof(line->c_str()) : 0;
}

std::string srt_time(double t) {
  long ms = std::lround(t * 1000);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld,%03ld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  return buf;
}

// The toast line now, or "".
const char* kToast = "return (document.querySelector('#toast .toast-msg')?.textContent ?? '')";

// Clicks the subtitle menu entry whose text starts with `prefix`; answers whether it was there.
bool menu_entry(WebDriver& wd, const std::string& prefix) {
  wd.execute("document.getElementById('subBtn').click(); return 1");
  json ok = wd.execute(
      "const b = [...document.querySelectorAll('#subMenu button')].find(b => b.textContent.startsWith(arguments[0]));"
      "if (!b) { document.getElementById('subBtn').click(); return false; } b.click(); return true",
      json::array({prefix}));
  return ok == true;
}

}  // namespace

TEST(PlayerAi, ScriptPanelWordBookAndAutoSync) {
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  TempDir root, work;
  const std::vector<std::string> said = {
      "Welcome to the lecture about the water cycle.", "Water evaporates from the sea and rises into the sky.",
      "Clouds form when the vapour cools down.",       "Rain falls back to the ground and flows into rivers.",
      "Plants take up the water through their roots.", "The sun gives the energy for all of this.",
      "Some of the water sinks deep into the soil.",   "Then the cycle starts all over again.",
  };
  // Each sentence spoken on its own, then joined with 3 s of silence first and 2.5 s after each.
  std::vector<double> starts, lengths;
  double at = 3.0;
  std::string filter, inputs;
  std::vector<std::string> ff_audio = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
  for (std::size_t i = 0; i < said.size(); ++i) {
    const std::string wav = work.path + "/s" + std::to_string(i) + ".wav";
    Program speak({"espeak-ng", "-v", "en", "-s", "150", "-w", wav, said[i]}, tool_env());
    ASSERT_EQ(speak.wait(60s), 0) << speak.stderr_text();
    double d = duration_of(wav);
    ASSERT_GT(d, 0.5);
    starts.push_back(at);
    lengths.push_back(d);
    at += d + 2.5;
    ff_audio.insert(ff_audio.end(), {"-i", wav});
    filter += "[" + std::to_string(i) + "]aresample=22050,apad=pad_dur=2.5[p" + std::to_string(i) + "];";
    inputs += "[p" + std::to_string(i) + "]";
  }
  filter += inputs + "concat=n=" + std::to_string(said.size()) + ":v=0:a=1,adelay=3000[out]";
  const std::string speech = work.path + "/speech.wav";
  ff_audio.insert(ff_audio.end(), {"-filter_complex", filter, "-map", "[out]", speech});
  Program mix(ff_audio, tool_env());
  ASSERT_EQ(mix.wait(120s), 0) << mix.stderr_text();
  const std::string clip = work.path + "/Water.Cycle.Lecture.mp4";
  Program ff({"ffmpeg",
              "-hide_banner",
              "-loglevel",
              "error",
              "-nostdin",
              "-f",
              "lavfi",
              "-i",
              "testsrc2=size=960x540:rate=25",
              "-i",
              speech,
              "-t",
              std::to_string(at),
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
             tool_env());
  ASSERT_EQ(ff.wait(180s), 0) << ff.stderr_text();
  {
    // The subtitle runs 2.0 s late; one line carries markup that must stay text.
    std::ofstream srt(work.path + "/Water.Cycle.Lecture.srt", std::ios::binary);
    for (std::size_t i = 0; i < said.size(); ++i) {
      std::string text = said[i];
      if (i == 2) text = "<b>Clouds</b> form when the vapour cools down. &lt;img src=x onerror=window.__pwned=1&gt;";
      srt << i + 1 << "\n"
          << srt_time(starts[i] + 2.0) << " --> " << srt_time(starts[i] + lengths[i] + 2.0) << "\n"
          << text << "\n\n";
    }
  }

  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(kPlayerBin, {"--automation", clip})) << wd.last_error;
  ASSERT_EQ(wait_for(wd, "return document.querySelector('#subs[data-loaded]') !== null", true), true);

  // The script tab lists the six lines as text, with their times.
  wd.execute("document.getElementById('panelBtn').click(); document.getElementById('tab-script').click(); return 1");
  ASSERT_EQ(wait_for(wd, "return document.querySelectorAll('#scList .sc-line').length", 8), 8);
  EXPECT_EQ(wd.execute("return document.querySelectorAll('#scList .sc-line')[2].querySelector('.sc-text').textContent"),
            "Clouds form when the vapour cools down. <img src=x onerror=window.__pwned=1>");
  EXPECT_EQ(wd.execute("return document.querySelectorAll('#scList img, #scList b').length"), 0);
  EXPECT_EQ(wd.execute("return document.querySelector('#scList .sc-time').textContent"), "0:05");

  // A click on a line seeks to just before it; the line playing is marked as the position moves.
  wd.execute("document.querySelectorAll('#scList .sc-line')[3].click(); return 1");
  EXPECT_EQ(wait_for(wd,
                     "return Math.abs(document.getElementById('video').currentTime - " +
                         std::to_string(starts[3] + 2.0 - 0.1) + ") < 0.4",
                     true),
            true);
  EXPECT_NEAR(wd.execute("return document.getElementById('video').currentTime").get<double>(), starts[3] + 2.0 - 0.1,
              0.4);
  wd.execute("const v = document.getElementById('video'); v.pause(); v.currentTime = arguments[0]; return 1",
             json::array({starts[3] + 2.5}));
  EXPECT_EQ(wait_for(wd, "return document.querySelector('#scList .sc-line.now')?.dataset.i ?? null", "3"), "3");

  // A tapped word opens its popup; saving it puts it into the word book.
  wd.execute("[...document.querySelectorAll('#scList .sc-word')].find(w => w.dataset.w === 'cycle').click(); return 1");
  ASSERT_EQ(wait_for(wd, "return !!document.getElementById('scPop')", true), true);
  EXPECT_EQ(wd.execute("return document.querySelector('#scPop strong').textContent"), "cycle");
  screen_shot(wd, "ai-word-popup");
  wd.execute("document.getElementById('scSave').click(); return 1");
  EXPECT_EQ(wd.execute("return document.getElementById('scWords').textContent"), "★ Word book (1)");
  wd.execute("document.getElementById('scWords').click(); return 1");
  EXPECT_EQ(wait_for(wd, "return document.querySelector('#wordsList strong')?.textContent ?? null", "cycle"), "cycle");
  screen_shot(wd, "ai-word-book");
  // The new word is due: the review shows it, and Good schedules it a day later.
  wd.execute(
      "[...document.querySelectorAll('#dlgWords button')].find(b => b.textContent.startsWith('🧠')).click(); return "
      "1");
  ASSERT_EQ(wait_for(wd, "return document.querySelector('#dlgReview .review-word')?.textContent ?? null", "cycle"),
            "cycle");
  wd.execute(
      "[...document.querySelectorAll('#dlgReview button')].find(b => b.textContent === 'Show answer').click(); return "
      "1");
  EXPECT_EQ(wd.execute("return document.activeElement.textContent"), "Good");
  wd.execute("document.activeElement.click(); return 1");
  EXPECT_EQ(wait_for(wd, kToast, "Review done (1)."), "Review done (1).");
  EXPECT_EQ(wd.execute("const b = JSON.parse(localStorage.getItem('qn.words')); return [b.length, b[0].iv, b[0].reps]"),
            json::array({1, 1, 1}));

  // Auto-sync hears the speech 2 s before the lines and moves them back.
  ASSERT_TRUE(menu_entry(wd, "🎯 "));
  json moved = wait_for(wd, std::string(kToast) + ".startsWith('Subtitle moved')", true, 120s);
  ASSERT_EQ(moved, true) << wd.execute(kToast).dump();
  std::string text = wd.execute(kToast).get<std::string>();
  EXPECT_TRUE(std::regex_search(text, std::regex("^Subtitle moved -(1\\.9|2|2\\.1) s to match the speech"))) << text;
  // The first line (at 5.0 s) now starts about 2 s earlier.
  json first = wait_for(
      wd, "const t = document.querySelector('#scList .sc-time').textContent; return t === '0:02' || t === '0:03'",
      true);
  EXPECT_EQ(first, true) << wd.execute("return document.querySelector('#scList .sc-time').textContent").dump();
  screen_shot(wd, "ai-script-synced");
  // Undo brings the old timing back.
  wd.execute("document.querySelector('#toast button').click(); return 1");
  EXPECT_EQ(wait_for(wd, "return document.querySelector('#scList .sc-time').textContent", "0:05"), "0:05");

  // This system has no speech engine build: the entry says so instead of failing silently.
  ASSERT_TRUE(menu_entry(wd, "✨ "));
  EXPECT_EQ(
      wait_for(wd, kToast, "The local AI engine is not available for this system yet, so this cannot be done here."),
      "The local AI engine is not available for this system yet, so this cannot be done here.");

  // The summary dialog says that no local AI is available.
  ASSERT_TRUE(menu_entry(wd, "📝 "));
  EXPECT_EQ(wait_for(wd, "return document.getElementById('studyStatus')?.textContent ?? null",
                     "This device has no local AI available, so summaries and quizzes cannot be made here."),
            "This device has no local AI available, so summaries and quizzes cannot be made here.");
  screen_shot(wd, "ai-summary-dialog");
  wd.execute("document.getElementById('dlgStudy').close(); return 1");

  // The panel's own scrolls never stop it following; a scroll of the user's does, and
  // "Back to the current line" resumes it.
  EXPECT_EQ(wd.execute("return document.getElementById('scFollow').hidden"), true);
  EXPECT_EQ(wait_for(wd,
                     "const l = document.getElementById('scList'); l.scrollTop = l.scrollTop > 0 ? 0 : 40;"
                     "return new Promise(r => setTimeout(() => r(!document.getElementById('scFollow').hidden), 100))",
                     true),
            true);
  wd.execute("document.getElementById('scFollow').click(); return 1");
  EXPECT_EQ(wd.execute("return document.getElementById('scFollow').hidden"), true);

  // The lines were kept in the script library: the search across videos finds them.
  wd.execute(
      "document.getElementById('scAll').click(); const s = document.getElementById('scSearch');"
      "s.value = 'VAPOUR cools'; s.dispatchEvent(new Event('input')); return 1");
  EXPECT_EQ(wait_for(wd, "return document.querySelector('#scList .sc-hit .sc-text')?.textContent ?? null",
                     "Clouds form when the vapour cools down. <img src=x onerror=window.__pwned=1>"),
            "Clouds form when the vapour cools down. <img src=x onerror=window.__pwned=1>");
  EXPECT_EQ(wd.execute("return document.querySelector('#scList .sc-hit .sc-src').textContent"),
            "Water.Cycle.Lecture.mp4");
  screen_shot(wd, "ai-library-search");
  wd.execute(
      "const s = document.getElementById('scSearch'); s.value = ''; s.dispatchEvent(new Event('input'));"
      "document.getElementById('scHere').click(); return 1");

  // Dictation: a line typed with a word left out scores below 100, typed whole it scores 100.
  wd.execute("document.getElementById('scPractice').click(); return 1");
  ASSERT_EQ(wait_for(wd, "return !!document.getElementById('dlgPractice')?.open", true), true);
  const char* kCheck =
      "const ans = document.getElementById('prAnswer').textContent; const w = ans.split(' ');"
      "if (arguments[0]) w.splice(1, 1); const f = document.getElementById('prTyped'); f.value = w.join(' ');"
      "document.getElementById('prCheck').click(); return document.querySelector('#prResult strong').textContent";
  std::string partial = wd.execute(kCheck, json::array({true})).get<std::string>();
  EXPECT_TRUE(std::regex_match(partial, std::regex("[1-9][0-9]% correct"))) << partial;
  EXPECT_EQ(wd.execute("return document.getElementById('prAnswer').hidden"), false);
  screen_shot(wd, "ai-practice");
  EXPECT_EQ(wd.execute(kCheck, json::array({false})), "100% correct");
  EXPECT_EQ(wd.execute("return document.getElementById('prAnswer').hidden"), true);
  wd.execute("document.getElementById('dlgPractice').close(); return 1");
  EXPECT_EQ(wd.execute("return window.__pwned === undefined"), true);
}
#endif
