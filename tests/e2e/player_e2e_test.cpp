// The player page in the real program: what a user sees and hears, driven through
// WebDriver under Xvfb + openbox, with media made by ffmpeg and the real native side.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "harness.h"

namespace fs = std::filesystem;
using namespace e2e;
using namespace std::chrono_literals;

namespace {

const std::string kPlayer = OVS_PLAYER;

void need_display() {
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
}

std::string state(WebDriver& wd) {
  return wd
      .execute(
          "const p = window.__qn && window.__qn.pb; return p ? {snap: p.snap(), log: p.log().slice(-12), "
          "card: p.card(), boot: document.documentElement.dataset.boot} : 'no page state'")
      .dump(1);
}

// The program's window (the child of the driver).
std::string window_of(WebDriver& wd, const std::map<std::string, std::string>& env) {
  auto pids = children_running(wd.driver_pid(), kPlayer);
  if (pids.size() != 1) return "";
  Program find({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pids[0])}, env);
  auto wid = find.line(15s);
  return wid ? *wid : "";
}

const char* kBooted = "return document.documentElement.dataset.boot === 'done' && !!(window.__qn && window.__qn.pb)";

}  // namespace

// A file with sound opened from the command line starts playing by itself: the web
// view's autoplay policy lets our page start media with sound, and nothing on the
// page waits for a gesture.
TEST(PlayerPage, ClipWithSoundFromTheCommandLinePlays) {
  need_display();
  TempDir root, work;
  std::string clip = work.path + "/with sound.mp4";
  ASSERT_EQ(make_clip(clip, 8), "");
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(kPlayer, {"--automation", clip})) << wd.last_error;
  ASSERT_TRUE(until_script(wd, kBooted, 90s)) << state(wd);
  // The item is loaded and its source set (a sanitized build starts slowly)…
  ASSERT_TRUE(until_script(wd, "const s = window.__qn.pb.snap(); return s.src !== null && s.state !== 'loading'", 90s))
      << state(wd);
  // …and from there it is playing within 2 s.
  EXPECT_TRUE(until_script(wd,
                           "const v = document.getElementById('video'); "
                           "return !v.paused && v.currentTime > 0 && !window.__qn.pb.snap().refused",
                           2s))
      << state(wd);
  EXPECT_EQ(wd.execute("return !!document.getElementById('playHint')"), false);
  EXPECT_EQ(wd.execute("return window.__qn.pb.snap().name"), "with sound.mp4");
  EXPECT_EQ(wd.execute("return document.title"), "with sound.mp4 — Orvellascope");
}

// From the minimum window size up, in both themes: nothing spills out of the window,
// the title line never covers the controls, the error card fits the stage with real
// buttons. Pictures of each state go to $OVS_E2E_SHOTS when it is set.
TEST(PlayerPage, LooksFinishedAtEverySize) {
  need_display();
  TempDir root, work;
  std::string broken = work.path + "/a rather long file name of a broken video, season 1 episode 12.mp4";
  std::ofstream(broken) << std::string(4000, 'x');
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(kPlayer, {"--automation", broken})) << wd.last_error;
  ASSERT_TRUE(until_script(wd, kBooted, 90s)) << state(wd);
  ASSERT_TRUE(until_script(wd, "return !!window.__qn.pb.card()", 90s)) << state(wd);
  std::string wid = window_of(wd, env);
  ASSERT_FALSE(wid.empty());

  // Layout checks of the page as it is: a list of faults, empty when it looks right.
  const std::string faults = R"JS(
    // The bar hides while idle over a playing picture: a pointer move shows it, as for a user.
    document.dispatchEvent(new PointerEvent('pointermove', { bubbles: true }));
    const out = [];
    const r = (el) => el.getBoundingClientRect();
    const W = innerWidth, H = innerHeight;
    if (document.documentElement.scrollWidth > W + 1) out.push('page wider than window ' + document.documentElement.scrollWidth);
    const bar = document.getElementById('controls');
    const b = r(bar);
    if (b.bottom > H + 1 || b.top < 0) out.push('controls outside the window');
    for (const btn of bar.querySelectorAll('button:not([hidden])')) {
      const x = r(btn);
      if (x.width === 0) continue;
      if (x.right > W + 1 || x.bottom > H + 1) out.push('control outside: ' + btn.id);
      const hit = document.elementFromPoint(x.left + x.width / 2, x.top + x.height / 2);
      // A first-use tip may point at a control on purpose; anything else on top of it is a fault.
      if (hit && hit.closest('#tip')) continue;
      if (!hit || !btn.contains(hit)) out.push('control covered: ' + btn.id + ' by ' + (hit && (hit.id || hit.tagName)));
    }
    const title = document.getElementById('pbTitle');
    if (title && title.textContent) {
      const t = r(title);
      if (t.bottom > b.top + 1 && t.top < b.bottom) out.push('title line over the controls');
      if (getComputedStyle(title).pointerEvents !== 'none') out.push('title line takes clicks');
    }
    const card = document.getElementById('errCard');
    if (card) {
      const c = r(card), s = r(document.getElementById('stage'));
      if (c.top < s.top - 1 || c.bottom > s.bottom + 1 || c.left < s.left - 1 || c.right > s.right + 1) out.push('card outside the stage');
      if (card.scrollHeight <= card.clientHeight + 1 && c.height > 0.9 * s.height && s.height > 400) out.push('card stretched');
      for (const btn of card.querySelectorAll('button')) {
        const st = getComputedStyle(btn);
        if (st.borderTopStyle === 'none' || parseFloat(st.borderTopWidth) === 0) out.push('borderless button: ' + btn.id);
      }
    }
    return out;
  )JS";

  const std::vector<std::pair<int, int>> sizes = {{480, 320}, {640, 400}, {800, 600}, {1280, 760}, {1900, 1000}};
  auto each_size = [&](const std::string& what) {
    for (const char* theme : {"dark", "light"}) {
      wd.execute(std::string("document.documentElement.dataset.theme = '") + theme + "'; return 1");
      for (auto [w, h] : sizes) {
        Program({"xdotool", "windowsize", "--sync", wid, std::to_string(w), std::to_string(h)}, env).wait(15s);
        until_script(
            wd, "return innerWidth >= " + std::to_string(w - 40) + " && innerWidth <= " + std::to_string(w + 40), 5s);
        // The page settles: the bar's height is known to the layout (--ctl-h follows the bar).
        until_script(
            wd,
            "document.dispatchEvent(new PointerEvent('pointermove', { bubbles: true }));"
            "const h = document.getElementById('controls').getBoundingClientRect().height;"
            "return Math.abs(parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--ctl-h')) - h) "
            "< 2",
            5s);
        usleep(300000);
        std::string tag = what + "-" + theme + "-" + std::to_string(w) + "x" + std::to_string(h);
        screen_shot(wd, tag);
        EXPECT_EQ(wd.execute(faults), json::array())
            << tag << " "
            << wd.execute(
                     "return [getComputedStyle(document.documentElement).getPropertyValue('--ctl-h'), "
                     "document.getElementById('controls').getBoundingClientRect().height, innerHeight]")
                   .dump();
      }
    }
  };
  each_size("card");
  // The card's Home leads to the start screen.
  wd.execute("document.getElementById('errHome').click(); return 1");
  ASSERT_TRUE(until_script(wd, "return !window.__qn.pb.card() && document.title === 'Orvellascope Player'", 10s))
      << state(wd);
  each_size("home");
  // The side panel open on its notes tab: it stays inside the window above the controls.
  wd.execute("document.getElementById('panelBtn').click(); document.getElementById('tab-notes').click(); return 1");
  ASSERT_EQ(wd.execute("return !document.getElementById('panel').hidden"), true);
  each_size("panel");
  EXPECT_EQ(wd.execute("const p = document.getElementById('panel').getBoundingClientRect(), c = "
                       "document.getElementById('controls').getBoundingClientRect();"
                       "return p.bottom <= c.top + 1 && p.right <= innerWidth + 1 && p.left >= 0"),
            true);
}

// The library's main path: a folder opens in natural order through the real
// `list_media`, Next follows the list, and a position left in a clip comes back
// when the clip is opened again after the program was started anew.
TEST(PlayerPage, FolderOrderNextAndResumeAfterRestart) {
  need_display();
  TempDir root, work;
  std::string dir = work.path + "/Show";
  fs::create_directories(dir);
  // Silent clips: this test is about the library, the sound test is the one above.
  for (const char* n : {"Ep 10.mp4", "Ep 2.mp4", "Ep 1.mp4"}) ASSERT_EQ(make_clip(dir + "/" + n, 30, false), "");
  std::ofstream(dir + "/Ep 1.srt") << "1\n00:00:01,000 --> 00:00:02,000\nhello\n";
  std::ofstream(dir + "/notes.txt") << "not media";
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  const std::string playing =
      "const v = document.getElementById('video'); return !v.paused && v.currentTime > 0.3 && "
      "window.__qn.pb.snap().name === arguments[0]";
  {
    WebDriver wd(env);
    ASSERT_TRUE(wd.new_session(kPlayer)) << wd.last_error;
    ASSERT_TRUE(until_script(wd, kBooted, 90s)) << state(wd);
    EXPECT_EQ(wd.execute("return window.__qn.lib.openFolder(arguments[0])", json::array({dir})), 3);
    EXPECT_EQ(wd.execute("return window.__qn.lib.playlist().names"),
              json::array({"Ep 1.mp4", "Ep 2.mp4", "Ep 10.mp4"}));
    auto is_playing = [&](const std::string& name) {
      auto until = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < until) {
        if (wd.execute(playing, json::array({name})) == json(true)) return true;
        usleep(100000);
      }
      return false;
    };
    ASSERT_TRUE(is_playing("Ep 1.mp4")) << state(wd);
    // The panel lists the folder in order and marks the item playing.
    wd.execute("document.getElementById('panelBtn').click(); return 1");
    EXPECT_EQ(wd.execute("return [...document.querySelectorAll('#plList .pl-name')].map(x => x.textContent)"),
              json::array({"Ep 1.mp4", "Ep 2.mp4", "Ep 10.mp4"}));
    EXPECT_EQ(wd.execute("return document.querySelector('#plList [aria-current=\"true\"] .pl-name').textContent"),
              "Ep 1.mp4");
    EXPECT_EQ(wd.execute("const p = document.getElementById('panel'); const r = p.getBoundingClientRect(); "
                         "return !p.hidden && r.width > 200 && document.elementFromPoint(r.left + r.width / 2, r.top + "
                         "20) !== null && "
                         "p.contains(document.elementFromPoint(r.left + r.width / 2, r.top + 20))"),
              true)
        << wd.execute(
                 "const p = document.getElementById('panel'); const r = p.getBoundingClientRect(); return [p.hidden, "
                 "r.x, r.y, r.width, r.height, getComputedStyle(p).display, p.outerHTML.slice(0, 200)]")
               .dump();
    screen_shot(wd, "panel");
    // Leave Ep 1 at 12 s: a pause stores the point at once.
    wd.execute("window.__qn.pb.road().seek(12); return 1");
    ASSERT_TRUE(until_script(wd, "return window.__qn.pb.road().currentTime() > 12.2", 30s)) << state(wd);
    wd.execute("document.getElementById('video').pause(); return 1");
    ASSERT_TRUE(until_script(wd, "const r = window.__qn.lib.resume(); return !!r && r.pos === 12", 10s))
        << wd.execute("return window.__qn.lib.resume()").dump() << state(wd);
    wd.execute("document.getElementById('nextBtn').click(); return 1");
    ASSERT_TRUE(is_playing("Ep 2.mp4")) << state(wd);
    EXPECT_EQ(wd.execute("return window.__qn.lib.recent().map(e => e.name)"), json::array({"Ep 2.mp4", "Ep 1.mp4"}));
    wd.execute("document.getElementById('video').pause(); return 1");
    wd.end_session();
  }
  // A new start of the program: the recent list shows Ep 1 with its position, and opening it resumes there.
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(kPlayer)) << wd.last_error;
  ASSERT_TRUE(until_script(wd, kBooted, 90s)) << state(wd);
  // Ep 1's entry (written well before the end of the first run) shows its position.
  const std::string ep1 =
      "[...document.querySelectorAll('#recentList .recent')].find(r => r.querySelector('.recent-name').textContent === "
      "'Ep 1.mp4')";
  ASSERT_TRUE(until_script(wd, "return !!" + ep1, 10s))
      << wd.execute("return document.getElementById('home').innerText").dump();
  EXPECT_EQ(wd.execute("return " + ep1 + ".querySelector('.recent-meta').textContent.startsWith('0:12 / 0:30')"), true)
      << wd.execute("return document.getElementById('home').innerText").dump();
  screen_shot(wd, "home-recent");
  wd.execute(ep1 + ".querySelector('.recent-open').click(); return 1");
  ASSERT_TRUE(until_script(
      wd, "const s = window.__qn.pb.snap(); return s.name === 'Ep 1.mp4' && s.time >= 11.9 && s.time < 20", 60s))
      << state(wd);
  EXPECT_EQ(wd.execute("return document.querySelector('#toast .toast-msg') && document.querySelector('#toast "
                       ".toast-msg').textContent"),
            "Resumed from 0:12");
  screen_shot(wd, "resumed");
}
