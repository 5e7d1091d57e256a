// The main window's lifecycle on a real GTK window under Xvfb + openbox: a close request sent
// by the window manager held and released, opacity read back from the X property, the
// geometry saved and restored twice without creeping, and one snapping pass after a drag.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <thread>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

bool have(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a shell command with DISPLAY set; answers its standard output.
std::string sh(const std::string& display, const std::string& cmd) {
  std::string full = "DISPLAY=" + display + " " + cmd + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(full.c_str(), "r"), pclose);
  if (!p) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  return out;
}

struct RealWindow : ::testing::Test {
  e2e::TempDir root;
  std::map<std::string, std::string> env;
  std::string display;

  void SetUp() override {
    for (const char* tool : {"Xvfb", "openbox", "xdotool", "wmctrl", "xprop"})
      if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
    display = e2e::Display::name();
    if (display.empty()) GTEST_SKIP() << "Xvfb did not start";
    env = e2e::gui_env(root.path);
    if (::geteuid() == 0) env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
  }
  std::unique_ptr<e2e::Program> start(const std::string& scenario, std::map<std::string, std::string> extra = {}) {
    auto e = env;
    for (auto& [k, v] : extra) e[k] = v;
    return std::make_unique<e2e::Program>(std::vector<std::string>{OVS_WINDOW_PROBE, scenario}, e);
  }
  // The X id of the probe's toplevel.
  std::string window_id() {
    for (int i = 0; i < 100; ++i) {
      std::string out = sh(display, "xdotool search --onlyvisible --name '^Window probe$'");
      if (auto nl = out.find('\n'); nl != std::string::npos && nl > 0) return out.substr(0, nl);
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }
};

TEST_F(RealWindow, CloseRequestIsHeldThenReleased) {
  auto p = start("close");
  ASSERT_TRUE(p->line_starting("READY")) << p->stderr_text();
  ASSERT_FALSE(window_id().empty());
  sh(display, "wmctrl -c 'Window probe'");
  // the event goes out from inside the hook, before the hook reports what it did
  auto ev = p->line_starting("EVENT close-requested");
  ASSERT_TRUE(ev) << p->stderr_text();
  EXPECT_EQ(*ev, "EVENT close-requested null");
  auto held = p->line_starting("CLOSE");
  ASSERT_TRUE(held) << p->stderr_text();
  EXPECT_EQ(*held, "CLOSE held");
  // nobody answers and nothing is busy: the deferred close lets it through
  auto passed = p->line_starting("CLOSE", 30s);
  ASSERT_TRUE(passed) << p->stderr_text();
  EXPECT_EQ(*passed, "CLOSE passed");
  EXPECT_TRUE(p->line_starting("DESTROYED", 30s));
  EXPECT_EQ(p->wait(30s), 0);
  // the close saved the geometry
  EXPECT_TRUE(std::filesystem::exists(root.path + "/config/app.quintora.player/window.json"));
}

TEST_F(RealWindow, OpacityReadBackFromTheWindowProperty) {
  auto p = start("opacity");
  ASSERT_TRUE(p->line_starting("OPACITY set")) << p->stderr_text();
  std::string id = window_id();
  ASSERT_FALSE(id.empty());
  // 0.5 is byte 128: 128/255 of 0xffffffff, within one step
  const double want = 128.0 / 255.0 * 4294967295.0;
  double got = -1;
  for (int i = 0; i < 50; ++i) {
    std::string out = sh(display, "xprop -id " + id + " _NET_WM_WINDOW_OPACITY");
    std::smatch m;
    if (std::regex_search(out, m, std::regex("= ([0-9]+)"))) {
      got = std::stod(m[1]);
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NEAR(got, want, 2.0 * 16843009.0) << "property not set";
  p->kill9();
}

TEST_F(RealWindow, SaveAndRestoreTwiceWithoutCreep) {
  std::string first_pos, first_saved;
  for (int run = 0; run < 3; ++run) {
    auto p = run == 0 ? start("geometry", {{"OVS_PROBE_MOVE", "300,200,900,600"}}) : start("geometry");
    auto pos = p->line_starting("POS");
    ASSERT_TRUE(pos) << p->stderr_text();
    auto saved = p->line_starting("SAVED");
    ASSERT_TRUE(saved) << p->stderr_text();
    EXPECT_EQ(p->wait(30s), 0);
    if (run == 0) {
      first_pos = *pos;
      first_saved = *saved;
      EXPECT_NE(first_saved.find("\"w\":900,\"h\":600"), std::string::npos) << first_saved;
    } else {
      EXPECT_EQ(*pos, first_pos) << "run " << run;
      EXPECT_EQ(*saved, first_saved) << "run " << run;
    }
  }
}

TEST_F(RealWindow, DragThenOneSnappingPass) {
  auto p = start("snap");
  auto mini = p->line_starting("MINI");
  ASSERT_TRUE(mini) << p->stderr_text();
  ASSERT_EQ(*mini, "MINI on");
  std::string id = window_id();
  ASSERT_FALSE(id.empty());
  std::string geom = sh(display, "xdotool getwindowgeometry " + id);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(geom, m, std::regex("Geometry: ([0-9]+)x([0-9]+)"))) << geom;
  const int w = std::stoi(m[1]);
  // Settle: a pass caused by entering mini mode may still report.
  while (p->line_starting("EVENT mini-edge", 1500ms)) {
  }
  // A drag: many quick moves from one client, ending 20 pixels left of the right edge.
  const int end_x = 1920 - w - 20;
  std::string drag = "xdotool";
  for (int i = 0; i <= 40; ++i)
    drag += " windowmove " + id + " " + std::to_string(200 + (end_x - 200) * i / 40) + " 500";
  sh(display, drag);
  auto edge = p->line_starting("EVENT mini-edge", 30s);
  ASSERT_TRUE(edge) << p->stderr_text();
  EXPECT_EQ(*edge, "EVENT mini-edge \"Some(Right)\"");
  // no second pass follows the one drag (its own move is swallowed)
  auto more = p->line_starting("EVENT mini-edge", 1500ms);
  EXPECT_FALSE(more) << *more;
  std::string after = sh(display, "xdotool getwindowgeometry " + id);
  ASSERT_TRUE(std::regex_search(after, m, std::regex("Position: ([0-9-]+),([0-9-]+)"))) << after;
  EXPECT_EQ(std::stoi(m[1]) + w, 1920) << after;
  p->kill9();
}

}  // namespace
