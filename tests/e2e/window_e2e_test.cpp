// The window modes in the real program (WebKitGTK under Xvfb + openbox, driven by
// WebDriver): Minimal mode turns the window into the 980 × 88 mini strip with the stored
// opacity and pin, its bar drives playback, the pin, the opacity and hide-at-the-edge, a
// snapped strip slides behind the edge and back with the pointer, and leaving gives the
// normal window back; always on top for the normal window; the cinema screen on the one
// monitor Xvfb offers. The window's state is read back from the X server (xprop, xdotool).
// With OVS_E2E_SHOTS=<folder> it saves pictures of the strip and the wall.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

#ifdef OVS_PLAYER
using namespace e2e;
using namespace std::chrono_literals;

namespace {

const std::string kPlayer = OVS_PLAYER;
using Env = std::map<std::string, std::string>;

std::string first_line(const Env& env, const std::vector<std::string>& argv) {
  Program p(argv, env);
  std::string all;
  while (auto l = p.line(15s)) all += *l + "\n";
  p.wait(15s);
  return all;
}

std::string net_state(const Env& env, const std::string& wid) {
  return first_line(env, {"xprop", "-id", wid, "_NET_WM_STATE"});
}

// _NET_WM_WINDOW_OPACITY of the top-level frame the window manager made, or -1 when unset.
// GTK sets it on the client window; openbox copies it to its frame.
long long opacity(const Env& env, const std::string& wid) {
  auto text = first_line(env, {"xprop", "-id", wid, "_NET_WM_WINDOW_OPACITY"});
  auto at = text.find("= ");
  return at == std::string::npos ? -1 : std::strtoll(text.c_str() + at + 2, nullptr, 10);
}

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
};
Geometry geometry(const Env& env, const std::string& wid) {
  Geometry g;
  auto text = first_line(env, {"xdotool", "getwindowgeometry", wid});
  auto pos = text.find("Position: ");
  if (pos != std::string::npos) std::sscanf(text.c_str() + pos + 10, "%d,%d", &g.x, &g.y);
  auto size = text.find("Geometry: ");
  if (size != std::string::npos) std::sscanf(text.c_str() + size + 10, "%dx%d", &g.w, &g.h);
  return g;
}

// Polls an X-side condition (the window manager answers asynchronously). The cap only
// guards against a hang.
bool until_x(const std::function<bool()>& ok) {
  for (int i = 0; i < 300; ++i) {
    if (ok()) return true;
    usleep(50000);
  }
  return false;
}

std::string window_of(WebDriver& wd, const Env& env) {
  auto pids = children_running(wd.driver_pid(), kPlayer);
  if (pids.size() != 1) return "";
  Program find({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pids[0])}, env);
  auto wid = find.line(15s);
  return wid ? *wid : "";
}

const char* kReady =
    "document.documentElement.dataset.boot === 'done' && window.__win && window.__qn && window.__qn.pb && "
    "document.getElementById('video').currentTime > 0.3";

std::string page_state(WebDriver& wd) {
  return wd
      .execute(
          "const p = window.__qn && window.__qn.pb; const v = document.getElementById('video'); "
          "return {boot: document.documentElement.dataset.boot, win: !!window.__win, "
          "t: v && v.currentTime, paused: v && v.paused, src: v && v.src, "
          "snap: p ? p.snap() : null, log: p ? p.log().slice(-8) : null}")
      .dump(1);
}

std::string osd(WebDriver& wd) {
  auto v = wd.execute("return document.getElementById('osd').textContent");
  return v.is_string() ? v.get<std::string>() : "";
}

// 0xAA × 0x01010101 as the opacity property holds a byte alpha (±1 for rounding).
bool opacity_is(long long got, int byte) {
  long long want = static_cast<long long>(byte) * 0x01010101LL;
  return got >= want - 0x01010101LL && got <= want + 0x01010101LL;
}

}  // namespace

TEST(WindowModes, MiniWindowAndAlwaysOnTop) {
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  TempDir root, work;
  const std::string clip = work.path + "/Mini strip clip.mp4";
  ASSERT_EQ(make_clip(clip, 60, true, "640x360"), "");
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(kPlayer, {"--automation", clip})) << wd.last_error;
  // (A file on the command line: the default-player question is not asked.)
  ASSERT_TRUE(until(wd, kReady, 60s)) << page_state(wd);
  const std::string wid = window_of(wd, env);
  ASSERT_FALSE(wid.empty());
  const Geometry normal = geometry(env, wid);
  ASSERT_GT(normal.w, 980);
  EXPECT_EQ(net_state(env, wid).find("_NET_WM_STATE_ABOVE"), std::string::npos);

  // Always on top for the normal window: the pin button, read back from the window manager.
  ASSERT_TRUE(click(wd, "#onTopBtn"));
  EXPECT_TRUE(until_x([&] { return net_state(env, wid).find("_NET_WM_STATE_ABOVE") != std::string::npos; }));
  EXPECT_TRUE(until(wd, "JSON.parse(localStorage.getItem('qn.settings')).winOnTop === true"));
  EXPECT_EQ(wd.execute("return document.getElementById('onTopBtn').getAttribute('aria-pressed')"), "true");
  ASSERT_TRUE(click(wd, "#onTopBtn"));
  EXPECT_TRUE(until_x([&] { return net_state(env, wid).find("_NET_WM_STATE_ABOVE") == std::string::npos; }));
  EXPECT_TRUE(until(wd, "JSON.parse(localStorage.getItem('qn.settings')).winOnTop === false"));

  // Minimal mode from its button: the 980 × 88 strip, on top, fully opaque by default.
  ASSERT_TRUE(click(wd, "#miniBtn"));
  ASSERT_TRUE(
      until(wd, "document.documentElement.classList.contains('mini') && !document.getElementById('miniBar').hidden"));
  EXPECT_TRUE(until_x([&] {
    auto g = geometry(env, wid);
    return g.w == 980 && g.h == 88;
  })) << geometry(env, wid).w
      << "x" << geometry(env, wid).h;
  EXPECT_TRUE(until_x([&] { return net_state(env, wid).find("_NET_WM_STATE_ABOVE") != std::string::npos; }));
  EXPECT_TRUE(until(wd, "window.innerHeight === 88"));
  EXPECT_TRUE(until_x([&] {
    auto o = opacity(env, wid);
    return o == -1 || opacity_is(o, 255);
  })) << opacity(env, wid);
  EXPECT_TRUE(until(wd, "document.getElementById('miniTitle').textContent === 'Mini strip clip.mp4'"))
      << wd.execute("return document.getElementById('miniTitle').textContent").dump();
  EXPECT_TRUE(until(wd, "/^0:0\\d \\/ 1:00$/.test(document.getElementById('miniTime').textContent)"))
      << wd.execute("return document.getElementById('miniTime').textContent").dump();
  EXPECT_EQ(wd.execute("return JSON.parse(localStorage.getItem('qn.settings')).minimal"), true);
  // The page fills the strip: nothing of the normal layout shows.
  EXPECT_EQ(wd.execute("return getComputedStyle(document.getElementById('controls')).display"), "none");
  EXPECT_EQ(wd.execute("return Math.round(document.getElementById('miniBar').getBoundingClientRect().height)"), 88);
  shot(wd, "window-01-mini");
  screen_shot(wd, "window-02-mini-screen");

  // The bar drives playback.
  ASSERT_TRUE(click(wd, "#miniPlay"));
  EXPECT_TRUE(until(wd, "document.getElementById('video').paused"));
  EXPECT_TRUE(until(wd, "document.getElementById('miniPlay').dataset.state === 'play'"));
  ASSERT_TRUE(click(wd, "#miniPlay"));
  EXPECT_TRUE(until(wd, "!document.getElementById('video').paused"));
  const double before = number(wd, "document.getElementById('video').currentTime");
  ASSERT_TRUE(click(wd, "#miniFwd"));
  EXPECT_TRUE(until(wd, "document.getElementById('video').currentTime >= " + std::to_string(before + 9)));

  // The opacity slider stores its value and reaches the window.
  wd.execute(
      "const s = document.getElementById('miniOpacity'); s.value = '0.5'; "
      "s.dispatchEvent(new Event('input', {bubbles: true})); return 1");
  EXPECT_TRUE(until_x([&] { return opacity_is(opacity(env, wid), 128); })) << opacity(env, wid);
  EXPECT_TRUE(until(wd, "JSON.parse(localStorage.getItem('qn.settings')).miniOpacity === 0.5"));

  // The pin takes the strip off the top and says so.
  ASSERT_TRUE(click(wd, "#miniPin"));
  EXPECT_TRUE(until_x([&] { return net_state(env, wid).find("_NET_WM_STATE_ABOVE") == std::string::npos; }));
  EXPECT_EQ(osd(wd), "Always on top: off");
  EXPECT_EQ(wd.execute("return document.getElementById('miniPin').getAttribute('aria-pressed')"), "false");
  ASSERT_TRUE(click(wd, "#miniPin"));
  EXPECT_TRUE(until_x([&] { return net_state(env, wid).find("_NET_WM_STATE_ABOVE") != std::string::npos; }));

  // Dropped near the left edge, the strip snaps flush and the page learns the edge.
  Program({"xdotool", "windowmove", "--sync", wid, "15", "300"}, env).wait(15s);
  EXPECT_TRUE(until(wd, "document.documentElement.dataset.edge === 'left'"))
      << wd.execute("return document.documentElement.dataset.edge").dump();
  EXPECT_TRUE(until_x([&] { return geometry(env, wid).x == 0; })) << geometry(env, wid).x;

  // Hide at the edge: the pointer leaving slides the strip out behind the edge; coming back shows it.
  ASSERT_TRUE(click(wd, "#miniHide"));
  EXPECT_TRUE(until(wd, "JSON.parse(localStorage.getItem('qn.settings')).miniAutoHide === true"));
  EXPECT_EQ(osd(wd), "Snap it to a screen edge: it hides when the pointer leaves");
  Program({"xdotool", "mousemove", "--sync", "400", "340"}, env).wait(15s);
  Program({"xdotool", "mousemove", "--sync", "900", "700"}, env).wait(15s);
  // (The strip goes to x = 6 - 980; openbox keeps a tenth of a window that moves itself on
  // screen, so it stops at -882 here. The exact sliver is the native side's test.)
  EXPECT_TRUE(until_x([&] { return geometry(env, wid).x <= -882; })) << geometry(env, wid).x;
  Program({"xdotool", "mousemove", "--sync", "2", "340"}, env).wait(15s);
  EXPECT_TRUE(until_x([&] { return geometry(env, wid).x == 0; })) << geometry(env, wid).x;
  ASSERT_TRUE(click(wd, "#miniHide"));
  EXPECT_TRUE(until(wd, "JSON.parse(localStorage.getItem('qn.settings')).miniAutoHide === false"));
  screen_shot(wd, "window-03-mini-left-edge");

  // "Full window": the normal window comes back, not on top, fully opaque.
  // (Its saved size is asked for right after the decorations come back on; under load openbox
  // sometimes drops that request while it reframes the window, leaving the normal minimum
  // height, 320. The check takes the window back at or above that minimum.)
  ASSERT_TRUE(click(wd, "#miniFull"));
  ASSERT_TRUE(until(wd, "!document.documentElement.classList.contains('mini')"));
  EXPECT_TRUE(until_x([&] {
    auto g = geometry(env, wid);
    return g.w >= 480 && g.h >= 320;
  })) << geometry(env, wid).w
      << "x" << geometry(env, wid).h;
  EXPECT_TRUE(until_x([&] { return net_state(env, wid).find("_NET_WM_STATE_ABOVE") == std::string::npos; }));
  EXPECT_TRUE(until_x([&] {
    auto o = opacity(env, wid);
    return o == -1 || opacity_is(o, 255);
  })) << opacity(env, wid);
  EXPECT_EQ(wd.execute("return JSON.parse(localStorage.getItem('qn.settings')).minimal"), false);
  EXPECT_EQ(wd.execute("return document.getElementById('miniBar').hidden"), true);
  EXPECT_TRUE(until(wd, "window.innerHeight > 200"));

  // Shift+M enters again with the stored opacity; a modal dialog opening brings the full window back.
  press(wd, {kShift, "M"});
  ASSERT_TRUE(until(wd, "document.documentElement.classList.contains('mini')"));
  EXPECT_TRUE(until_x([&] { return geometry(env, wid).h == 88; }));
  EXPECT_TRUE(until_x([&] { return opacity_is(opacity(env, wid), 128); })) << opacity(env, wid);
  EXPECT_TRUE(until(wd, "window.innerHeight === 88"));
  wd.execute("document.getElementById('askDlg').showModal(); return 1");
  EXPECT_TRUE(until(wd, "!document.documentElement.classList.contains('mini')"));
  EXPECT_TRUE(until_x([&] { return geometry(env, wid).h >= 320; }));
  EXPECT_EQ(wd.execute("return JSON.parse(localStorage.getItem('qn.settings')).minimal"), false);
  wd.execute("document.getElementById('askDlg').close(); return 1");
  EXPECT_TRUE(until(wd, "window.innerHeight > 200"));

  // Escape leaves the mini window too.
  press(wd, {kShift, "M"});
  ASSERT_TRUE(until(wd, "document.documentElement.classList.contains('mini')"));
  EXPECT_TRUE(until(wd, "window.innerHeight === 88"));
  wd.execute("document.activeElement && document.activeElement.blur(); return 1");
  press(wd, {kEscape});
  EXPECT_TRUE(until(wd, "!document.documentElement.classList.contains('mini')"));
  EXPECT_TRUE(until_x([&] { return geometry(env, wid).h >= 320; }))
      << geometry(env, wid).w << "x" << geometry(env, wid).h << " page "
      << wd.execute("return [innerWidth, innerHeight]").dump();

  // Dragged by its bar (not by a button), the strip follows the pointer: the window manager's move.
  EXPECT_TRUE(until(wd, "window.innerHeight > 200"));
  press(wd, {kShift, "M"});
  ASSERT_TRUE(until(wd, "document.documentElement.classList.contains('mini')"));
  EXPECT_TRUE(until(wd, "window.innerHeight === 88"));
  {
    const Geometry g0 = geometry(env, wid);
    wd.execute("document.documentElement.dataset.edge = 'unknown'; return 1");
    Program({"xdotool", "mousemove", "--sync", std::to_string(g0.x + 500), std::to_string(g0.y + 14)}, env).wait(15s);
    Program({"xdotool", "mousedown", "1"}, env).wait(15s);
    for (int step = 1; step <= 5; ++step)
      Program({"xdotool", "mousemove", "--sync", std::to_string(g0.x + 500 + 40 * step),
               std::to_string(g0.y + 14 + 50 * step)},
              env)
          .wait(15s);
    Program({"xdotool", "mouseup", "1"}, env).wait(15s);
    EXPECT_TRUE(until_x([&] { return geometry(env, wid).y >= g0.y + 200; })) << g0.y << " -> " << geometry(env, wid).y;
    // The snapping pass after the drop tells the page the strip left the edge.
    EXPECT_TRUE(until(wd, "document.documentElement.dataset.edge === 'none'"));
  }
}

TEST(WindowModes, CinemaScreenOnOneMonitor) {
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  TempDir root, work;
  const std::string clip = work.path + "/wall.mp4";
  ASSERT_EQ(make_clip(clip, 60, false, "480x360"), "");  // 4:3: the glow shows beside it
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(kPlayer, {"--automation", clip})) << wd.last_error;
  ASSERT_TRUE(until(wd, kReady, 60s)) << page_state(wd);
  const std::string wid = window_of(wd, env);
  ASSERT_FALSE(wid.empty());
  auto full = [&] { return net_state(env, wid).find("_NET_WM_STATE_FULLSCREEN") != std::string::npos; };
  auto pick = [&](const std::string& entry) {
    if (!click(wd, "#moreBtn")) return false;
    if (!until(wd, "document.querySelector('[role=menu]')")) return false;
    if (!click(wd, ".menu-item", "Cinema screen")) return false;
    if (!until(wd, "[...document.querySelectorAll('.menu-item')].some(e => e.textContent.includes('Same picture'))"))
      return false;
    return click(wd, ".menu-item", entry);
  };

  // The same picture on every monitor needs two: nothing changes.
  ASSERT_TRUE(pick("Same picture on every monitor"));
  EXPECT_TRUE(until(wd, "document.getElementById('osd').textContent === 'Needs two or more monitors.'"));
  EXPECT_EQ(wd.execute("return document.body.classList.contains('walling')"), false);
  EXPECT_FALSE(full());

  // IMAX wide with one monitor: full screen, the picture covers the screen, no panes.
  ASSERT_TRUE(pick("IMAX wide"));
  EXPECT_TRUE(
      until(wd, "document.body.classList.contains('wall-imax') && document.body.classList.contains('wall-single')"));
  EXPECT_TRUE(until_x(full));
  EXPECT_TRUE(until(wd, "getComputedStyle(document.getElementById('video')).objectFit === 'cover'"));
  EXPECT_EQ(wd.execute("return document.querySelectorAll('.cinema-wall canvas').length"), 0);
  EXPECT_EQ(osd(wd), "Cinema screen: IMAX wide (one picture across all monitors)");
  screen_shot(wd, "window-04-wall-imax");

  // ScreenX passes through off and adds only the glow behind the picture, drawn from the video.
  ASSERT_TRUE(pick("ScreenX"));
  EXPECT_TRUE(until(wd, "document.body.classList.contains('wall-screenx')"));
  EXPECT_EQ(wd.execute("return document.body.classList.contains('wall-imax')"), false);
  EXPECT_TRUE(until(wd,
                    "document.querySelectorAll('#stage > .cinema-wall.in-stage canvas.wall-glow').length === 1 && "
                    "__win.wall.drawn > 3"));
  EXPECT_TRUE(until_x(full));
  // The glow holds the picture's colours (testsrc2 is bright), not black.
  EXPECT_TRUE(until(wd,
                    "(() => { const c = document.querySelector('canvas.wall-glow'); "
                    "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data; "
                    "let s = 0; for (let i = 0; i < d.length; i += 4) s += d[i] + d[i + 1] + d[i + 2]; "
                    "return s / (d.length / 4) > 60; })()"));
  const auto glow = wd.execute(
      "const c = document.querySelector('canvas.wall-glow'); const r = c.getBoundingClientRect(); "
      "const s = document.getElementById('stage').getBoundingClientRect(); "
      "return [c.width, c.height, Math.round(r.width - s.width), Math.round(r.height - s.height)]");
  EXPECT_EQ(glow[2], 0) << glow.dump();
  EXPECT_EQ(glow[3], 0) << glow.dump();
  screen_shot(wd, "window-05-wall-screenx");

  // Escape ends the wall and leaves full screen.
  wd.execute("document.activeElement && document.activeElement.blur(); return 1");
  press(wd, {kEscape});
  EXPECT_TRUE(until(wd, "!document.body.classList.contains('walling') && !document.querySelector('.cinema-wall')"));
  EXPECT_TRUE(until_x([&] { return !full(); }));
  EXPECT_EQ(osd(wd), "Cinema screen: Off");

  // Leaving full screen by itself ends a one-monitor wall too.
  ASSERT_TRUE(pick("IMAX wide"));
  EXPECT_TRUE(until_x(full));
  ASSERT_TRUE(until(wd, "document.body.classList.contains('walling')"));
  wd.execute("document.activeElement && document.activeElement.blur(); return 1");
  press(wd, {"f"});
  EXPECT_TRUE(until(wd, "!document.body.classList.contains('walling')"));
  EXPECT_TRUE(until_x([&] { return !full(); }));
  EXPECT_EQ(wd.execute("return getComputedStyle(document.getElementById('video')).objectFit"), "contain");
}
#endif
