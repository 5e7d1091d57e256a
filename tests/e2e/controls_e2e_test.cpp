// The player's controls in the real program: keys and the mouse reach the page through
// GTK and WebKit (WebDriver input actions and X key events from xdotool), the progress bar
// seeks, the F key and Escape put the window in and out of full screen, and the system's
// media keys arrive through the Media Session handlers. With OVS_E2E_SHOTS=<folder> the
// test also saves screenshots of the controls, the menus and the popovers.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "harness.h"

#ifdef OVS_PLAYER
using namespace e2e;
using namespace std::chrono_literals;

namespace {

const std::string kPlayer = OVS_PLAYER;

std::string window_state(const std::map<std::string, std::string>& env, const std::string& wid) {
  Program p({"xprop", "-id", wid, "_NET_WM_STATE"}, env);
  auto l = p.line(15s);
  p.wait(15s);
  return l.value_or("");
}

bool until_state(const std::map<std::string, std::string>& env, const std::string& wid, bool full) {
  for (int i = 0; i < 200; ++i) {
    bool is = window_state(env, wid).find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
    if (is == full) return true;
    usleep(50000);
  }
  return false;
}

}  // namespace

TEST(PlayerControls, KeysMouseFullScreenAndMediaKeys) {
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  TempDir root, work;
  const std::string clip = work.path + "/clip.mp4";
  ASSERT_EQ(make_clip(clip, 40, true, "640x360"), "");

  auto env = gui_env(root.path);
  // A private session bus: the web view offers its media session there (MPRIS).
  Program bus({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, env);
  auto address = bus.line(30s);
  ASSERT_TRUE(address && !address->empty());
  env["DBUS_SESSION_BUS_ADDRESS"] = *address;
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(kPlayer)) << wd.last_error;
  ASSERT_TRUE(until(wd, "window.__ctl && document.documentElement.dataset.boot === 'done'"));
  shot(wd, "01-start");

  // The file arrives the way a second launch hands it over.
  Program second({kPlayer, clip}, env);
  EXPECT_EQ(second.wait(60s), 0) << second.stderr_text();
  ASSERT_TRUE(
      until(wd, "document.getElementById('video').readyState >= 2 && document.getElementById('video').duration > 30"))
      << wd.execute("return document.getElementById('video').error && document.getElementById('video').error.message")
             .dump();
  wd.execute(
      "document.getElementById('video').pause(); document.activeElement && document.activeElement.blur(); return 1");
  ASSERT_TRUE(until(wd, "document.getElementById('video').paused"));

  // Play and pause with keys.
  press(wd, {"k"});
  EXPECT_TRUE(until(wd, "!document.getElementById('video').paused")) << wd.last_error;
  press(wd, {" "});
  EXPECT_TRUE(until(wd, "document.getElementById('video').paused"));
  // Seek with the arrows.
  wd.execute("document.getElementById('video').currentTime = 10; return 1");
  ASSERT_TRUE(until(wd,
                    "!document.getElementById('video').seeking && "
                    "Math.abs(document.getElementById('video').currentTime - 10) < 0.1"));
  press(wd, {kArrowRight});
  EXPECT_TRUE(until(wd, "Math.abs(__ctl.state && document.getElementById('video').currentTime - 15) < 0.3"))
      << number(wd, "document.getElementById('video').currentTime");
  press(wd, {kShift, kArrowLeft});
  EXPECT_TRUE(until(wd, "document.getElementById('video').currentTime < 0.3"));
  // Volume and speed.
  press(wd, {kArrowDown});
  press(wd, {kArrowDown});
  EXPECT_TRUE(until(wd, "Math.abs(document.getElementById('video').volume - 0.9) < 1e-3"))
      << number(wd, "document.getElementById('video').volume");
  press(wd, {kArrowUp});
  EXPECT_TRUE(until(wd, "Math.abs(document.getElementById('video').volume - 0.95) < 1e-3"));
  EXPECT_EQ(wd.execute("return JSON.parse(localStorage.getItem('qn.settings')).volume"), 0.95);
  press(wd, {"]"});
  press(wd, {"]"});
  EXPECT_TRUE(until(wd, "document.getElementById('video').playbackRate === 1.2"));
  EXPECT_EQ(wd.execute("return document.getElementById('speedBtn').textContent"), "1.2×");
  press(wd, {"="});
  EXPECT_TRUE(until(wd, "document.getElementById('video').playbackRate === 1"));

  // The progress bar with the mouse: a click at the middle goes to the middle.
  json box = wd.execute(
      "const r = document.getElementById('seekBar').getBoundingClientRect(); return [r.left, r.top, r.width, "
      "r.height]");
  ASSERT_TRUE(box.is_array() && box.size() == 4) << box.dump();
  const int y = static_cast<int>(box[1].get<double>() + box[3].get<double>() / 2);
  click_at(wd, static_cast<int>(box[0].get<double>() + box[2].get<double>() / 2), y);
  EXPECT_TRUE(until(wd, "Math.abs(document.getElementById('video').currentTime - 20) < 0.5"))
      << number(wd, "document.getElementById('video').currentTime");
  click_at(wd, static_cast<int>(box[0].get<double>() + box[2].get<double>() * 0.75), y);
  EXPECT_TRUE(until(wd, "Math.abs(document.getElementById('video').currentTime - 30) < 0.5"));
  shot(wd, "02-controls");

  // A frame step lands on the next frame (25 fps: frame 250 starts at 10 s).
  wd.execute("document.getElementById('video').currentTime = 10; return 1");
  ASSERT_TRUE(until(wd,
                    "!document.getElementById('video').seeking && "
                    "Math.abs(document.getElementById('video').currentTime - 10) < 0.01"));
  press(wd, {"."});
  EXPECT_TRUE(until(wd,
                    "!document.getElementById('video').seeking && "
                    "Math.floor(document.getElementById('video').currentTime * 25 + 1e-6) === 251"))
      << number(wd, "document.getElementById('video').currentTime")
      << " frames measured: " << number(wd, "__ctl.frames.count")
      << " rVFC: " << wd.execute("return typeof document.getElementById('video').requestVideoFrameCallback").dump();

  // Keys typed on the X server reach the page too.
  auto pids = children_running(wd.driver_pid(), kPlayer);
  ASSERT_EQ(pids.size(), 1u);
  Program find({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pids[0])}, env);
  auto wid = find.line(15s);
  ASSERT_TRUE(wid && !wid->empty());
  wd.execute("document.activeElement && document.activeElement.blur(); return 1");
  // (XTEST input to the focused window: events sent to a window directly are ignored by GTK.)
  Program({"xdotool", "windowactivate", "--sync", *wid}, env).wait(15s);
  Program({"xdotool", "windowfocus", "--sync", *wid}, env).wait(15s);
  Program({"xdotool", "key", "k"}, env).wait(15s);
  EXPECT_TRUE(until(wd, "!document.getElementById('video').paused"));
  Program({"xdotool", "key", "k"}, env).wait(15s);
  EXPECT_TRUE(until(wd, "document.getElementById('video').paused"));

  // F puts the window in full screen through the shell; Escape takes it out.
  press(wd, {"f"});
  EXPECT_TRUE(until_state(env, *wid, true)) << window_state(env, *wid);
  EXPECT_EQ(wd.execute("return document.documentElement.dataset.full || ''"), "1");
  EXPECT_EQ(wd.execute("return document.fullscreenElement === null"), true);
  press(wd, {kEscape});
  EXPECT_TRUE(until_state(env, *wid, false)) << window_state(env, *wid);
  EXPECT_TRUE(until(wd, "window.innerWidth < 1900 && !document.documentElement.dataset.full"));

  // Menus and the popover, for the eye.
  press(wd, {"t"});
  EXPECT_TRUE(until(wd, "__ctl.openMenuId() === 'tools'"));
  shot(wd, "03-tools-menu");
  press(wd, {kEscape});
  EXPECT_TRUE(until(wd, "__ctl.openMenuId() === null"));
  wd.execute("document.getElementById('speedBtn').click(); return 1");
  EXPECT_TRUE(until(wd, "__ctl.openMenuId() === 'speed'"));
  shot(wd, "04-speed-menu");
  press(wd, {kEscape});
  press(wd, {"o"});
  EXPECT_TRUE(until(wd, "__ctl.quickOpen()"));
  shot(wd, "05-quick-settings");
  press(wd, {kEscape});
  EXPECT_TRUE(until(wd, "!__ctl.quickOpen()"));
  press(wd, {"i"});
  EXPECT_TRUE(until(wd, "__ctl.state.stats"));
  press(wd, {"?"});
  EXPECT_TRUE(until(wd, "document.getElementById('dlgHelp') && document.getElementById('dlgHelp').open"));
  shot(wd, "06-shortcuts");
  press(wd, {kEscape});
  EXPECT_TRUE(until(wd, "!document.getElementById('dlgHelp').open"));

  // The system's media keys: WebKit offers the page's media session on the bus (MPRIS) and
  // calls the page's handlers.
  EXPECT_EQ(wd.execute("return 'mediaSession' in navigator"), true);
  wd.execute("document.getElementById('video').play(); return 1");
  ASSERT_TRUE(until(wd, "!document.getElementById('video').paused"));
  std::string mpris;
  for (int i = 0; i < 100 && mpris.empty(); ++i) {
    Program names({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                   "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"},
                  env);
    auto l = names.line(15s).value_or("");
    names.wait(15s);
    auto at = l.find("'org.mpris.MediaPlayer2.");
    if (at != std::string::npos) mpris = l.substr(at + 1, l.find('\'', at + 1) - at - 1);
    if (mpris.empty()) usleep(100000);
  }
  ASSERT_FALSE(mpris.empty()) << "no MPRIS name on the session bus";
  Program pause_call({"gdbus", "call", "--session", "--dest", mpris, "--object-path", "/org/mpris/MediaPlayer2",
                      "--method", "org.mpris.MediaPlayer2.Player.Pause"},
                     env);
  pause_call.wait(15s);
  EXPECT_TRUE(until(wd, "__ctl.mediaSessionLog.includes('pause') && document.getElementById('video').paused"))
      << wd.execute("return __ctl.mediaSessionLog").dump();
  Program play_call({"gdbus", "call", "--session", "--dest", mpris, "--object-path", "/org/mpris/MediaPlayer2",
                     "--method", "org.mpris.MediaPlayer2.Player.Play"},
                    env);
  play_call.wait(15s);
  EXPECT_TRUE(until(wd, "__ctl.mediaSessionLog.includes('play') && !document.getElementById('video').paused"))
      << wd.execute("return __ctl.mediaSessionLog").dump();
  wd.end_session();
  bus.kill9();
}
#endif
