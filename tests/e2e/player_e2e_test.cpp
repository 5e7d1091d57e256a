// The player page in the real program: what a user sees and hears, driven through
// WebDriver under Xvfb + openbox, with media made by ffmpeg and the real native side.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

namespace {

// The page's key of a file: FNV-1a over the UTF-16 units of "name|size" (ASCII names here)
// in base 36, then the size in base 36.
std::string base36(std::uint64_t v) {
  std::string s;
  do {
    s.insert(s.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  } while (v);
  return s;
}

std::string file_key(const std::string& name, std::uint64_t size) {
  std::string text = name + "|" + std::to_string(size);
  std::uint32_t h = 0x811c9dc5u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return base36(h) + base36(size);
}

}  // namespace

// The start screen's tiles; a file that starts with its remembered speed and picture shape,
// says so, and after days away recalls the last subtitle line; the info tab describes it.
TEST(PlayerPage, RememberedSettingsRecapTilesAndInfo) {
  need_display();
  TempDir root, work;
  std::string dir = work.path + "/Series";
  fs::create_directories(dir);
  std::string clip = dir + "/Show S01E01.mp4";
  ASSERT_EQ(make_clip(clip, 30, false), "");
  std::ofstream(dir + "/Show S01E01.srt") << "1\n00:00:01,000 --> 00:00:02,000\nfirst\n\n"
                                             "2\n00:00:08,000 --> 00:00:09,500\nthe line before the break\n\n"
                                             "3\n00:00:12,000 --> 00:00:13,000\nlater\n";
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(kPlayer)) << wd.last_error;
  ASSERT_TRUE(until_script(wd, kBooted, 90s)) << state(wd);

  // The desktop start screen offers all ten ways in (the downloader among them) and sixteen tools.
  EXPECT_EQ(wd.execute("return document.querySelectorAll('#homeTiles .home-tile').length"), 10);
  EXPECT_EQ(wd.execute("return document.querySelectorAll('#homeTools .tool-tile').length"), 16);
  EXPECT_EQ(wd.execute("return [...document.querySelectorAll('#homeTiles .tile-t')].map(x => x.textContent).includes("
                       "'Grab videos')"),
            true);
  EXPECT_EQ(wd.execute("const r = document.querySelector('#homeTools').getBoundingClientRect(); "
                       "return document.getElementById('home').contains(document.elementFromPoint(r.left + 20, r.top + "
                       "20))"),
            true);
  screen_shot(wd, "home-tiles");

  // Left at 20 s three days ago (it resumes at 10 s: half the position at most), with a speed and a
  // picture shape of its own.
  std::string key = file_key("Show S01E01.mp4", fs::file_size(clip));
  wd.execute(
      "const k = arguments[0]; localStorage.setItem('qn.resume.' + k, '20'); "
      "localStorage.setItem('qn.rs.' + k, String(Date.now() - 3 * 86400000)); "
      "localStorage.setItem('qn.pf.' + k, JSON.stringify({speed: 1.5, aspect: 'fill', zoom: 120})); "
      "localStorage.setItem('qn.defaultAsked', String(Date.now())); localStorage.setItem('qn.diagAsked', "
      "String(Date.now())); window.__old = 1; location.reload(); return 1",
      json::array({key}));
  ASSERT_TRUE(until_script(
      wd, "return !window.__old && document.documentElement.dataset.boot === 'done' && !!window.__qn", 90s))
      << state(wd);
  // Every line the toast and the on-screen display show from here on.
  wd.execute(
      "window.__seen = []; const note = (s) => { const m = document.querySelector(s); const x = m && m.textContent; "
      "if (x && !window.__seen.includes(x)) window.__seen.push(x); }; "
      "new MutationObserver(() => { note('#toast .toast-msg'); note('#osd'); })"
      ".observe(document.body, {subtree: true, childList: true, characterData: true}); return 1");
  EXPECT_EQ(wd.execute("return window.__qn.lib.openFolder(arguments[0])", json::array({dir})), 1);
  ASSERT_TRUE(until_script(wd,
                           "const v = document.getElementById('video'); return window.__qn.pb.snap().name === 'Show "
                           "S01E01.mp4' && v.currentTime >= 9.9 && !v.paused",
                           60s))
      << state(wd);
  ASSERT_TRUE(until_script(wd, "return window.__seen.includes('Previously: the line before the break')", 20s))
      << wd.execute("return window.__seen").dump()
      << wd.execute(
               "return [arguments[0], window.__qn.lib.keyOf(), window.__qn.lib.resume(), "
               "Object.keys(localStorage).filter(k => k.startsWith('qn.r')), window.__qn.lib.restoreSeen()]",
               json::array({key}))
             .dump();
  auto seen = wd.execute("return window.__seen");
  EXPECT_NE(std::find(seen.begin(), seen.end(), json("Resumed from 0:10")), seen.end()) << seen.dump();
  EXPECT_NE(std::find(seen.begin(), seen.end(), json("This file’s settings: 1.5× · Fill (crop) 120%")), seen.end())
      << seen.dump();
  EXPECT_EQ(wd.execute("return document.getElementById('video').playbackRate"), 1.5);
  EXPECT_EQ(wd.execute("return document.getElementById('video').style.objectFit"), "cover");
  screen_shot(wd, "recap");

  // The info tab.
  wd.execute("document.getElementById('panelBtn').click(); document.getElementById('tab-info').click(); return 1");
  EXPECT_EQ(wd.execute("const dt = [...document.querySelectorAll('#infoList dt')].map(x => x.textContent); "
                       "return ['Name', 'Type', 'Duration', 'Resolution', 'Video codec', 'Engine', 'Location']"
                       ".every(k => dt.includes(k))"),
            true)
      << wd.execute("return document.getElementById('infoList').innerText").dump();
  EXPECT_EQ(wd.execute("const dt = [...document.querySelectorAll('#infoList dt')]; const i = dt.findIndex(x => "
                       "x.textContent === 'Resolution'); return dt[i].nextElementSibling.textContent"),
            "320 × 240");
  screen_shot(wd, "info-tab");
}

// A browser file the web view's element refuses goes to the in-page decoder: the
// same H.264 + Opus MKV the chromium tests play. What this WebKit offers decides
// how: with WebCodecs' VideoDecoder the file plays through the engine with
// pictures and sound; without it the engine refuses the file with its own words
// ("video codec h264") and the road goes on to its error card.
TEST(PlayerPage, MkvThroughTheInPageDecoderWhenTheElementCannot) {
  need_display();
  TempDir root, work;
  const std::string mkv = work.path + "/engine.mkv";
  {
    Program ff({"ffmpeg",    "-hide_banner",
                "-loglevel", "error",
                "-nostdin",  "-y",
                "-f",        "lavfi",
                "-i",        "testsrc2=size=320x240:rate=25:duration=6",
                "-f",        "lavfi",
                "-i",        "sine=frequency=440:sample_rate=48000:duration=6",
                "-c:v",      "libx264",
                "-preset",   "ultrafast",
                "-g",        "25",
                "-pix_fmt",  "yuv420p",
                "-c:a",      "libopus",
                mkv},
               {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}});
    ASSERT_EQ(ff.wait(120s), 0) << ff.stderr_text();
  }
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(kPlayer, {"--automation"})) << wd.last_error;
  ASSERT_TRUE(until_script(wd, kBooted, 90s)) << state(wd);
  const json offers = wd.execute(
      "return {videoDecoder: typeof VideoDecoder === 'function', audioDecoder: typeof AudioDecoder === 'function', "
      "engine: window.__qn.engine.available()}");
  std::printf("web view offers: %s\n", offers.dump().c_str());
  ASSERT_EQ(offers["engine"], true) << offers.dump();
  // The element is told it cannot play browser files; the MKV arrives as a browser File
  // (its bytes through the program's loopback server).
  const json size = wd.execute(
      "const d = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'src');"
      "Object.defineProperty(HTMLMediaElement.prototype, 'src', {configurable: true, get() { return d.get.call(this); "
      "},"
      "  set(v) { d.set.call(this, String(v).startsWith('blob:') ? 'ovs://localhost/refused-by-test' : v); }});"
      "return window.__OVS__.invoke('media_url', {path: arguments[0], mode: 'direct', start: 0, audio: null, maxH: "
      "null,"
      "  fps: null, boost: null}).then(u => fetch(u)).then(r => r.arrayBuffer()).then(b => {"
      "  const f = new File([b], 'engine.mkv'); const pb = window.__qn.pb;"
      "  pb.playList([pb.item({kind: 'file', file: f, name: 'engine.mkv', size: f.size})]); return f.size; })",
      json::array({mkv}));
  ASSERT_EQ(size, json(fs::file_size(mkv))) << size.dump();
  if (offers["videoDecoder"] == true) {
    ASSERT_TRUE(until_script(wd, "return window.__qn.pb.snap().mode === 'wasm' && !!window.__qn.engine.session()", 60s))
        << state(wd);
    const json info = wd.execute("return window.__qn.engine.info()");
    EXPECT_EQ(info["vcodec"], "h264");
    EXPECT_EQ(info["acodec"], "opus");
    EXPECT_TRUE(
        until_script(wd,
                     "return window.__qn.pb.road().currentTime() > 1.5 && window.__qn.engine.quality().shown > 20 && "
                     "window.__qn.engine.level() > 0.03",
                     30s))
        << state(wd) << wd.execute("return window.__qn.engine.quality()").dump();
    // The element shows the pictures at their own size (the canvas's capture track carries it).
    EXPECT_EQ(wd.execute("const v = document.getElementById('video'); return [v.videoWidth, v.videoHeight]"),
              json::array({320, 240}));
    screen_shot(wd, "engine-playing");
  } else {
    // No WebCodecs video here: the engine refuses and the road ends on its card, having tried it.
    ASSERT_TRUE(until_script(wd, "return !!window.__qn.pb.card()", 60s)) << state(wd);
    EXPECT_EQ(wd.execute("return window.__qn.pb.snap().decoderTried"), true) << state(wd);
    EXPECT_EQ(wd.execute("return window.__qn.pb.log().some(l => /video codec h264/.test(l))"), true) << state(wd);
    screen_shot(wd, "engine-refused");
  }
}
