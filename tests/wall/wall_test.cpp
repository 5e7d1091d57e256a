// The video wall: the monitor table and switching on and off on a recording window.
#include <gtest/gtest.h>

#include "../winstate/fake_app.h"

namespace {

using namespace std::chrono_literals;
using shell::Position;
using shell::Size;
using wall::WallMonitor;

// Output keeps the input order, shifted so the union's top-left is 0,0: for monitors at 0 and
// -1920 the bounds start at -1920 with width 3840, and the monitor at 0 becomes x 1920; main is
// the first monitor at here, or the first listed when none matches or here is unknown.
TEST(WallLayout, MonitorTable) {
  struct Case {
    const char* name;
    std::vector<shell::Monitor> monitors;
    std::optional<Position> here;
    std::vector<WallMonitor> want;
    shell::Rect bounds;
  };
  const Case cases[] = {
      {"second monitor on the left, listed second",
       {fake::monitor(0, 0, 1920, 1080), fake::monitor(-1920, 0, 1920, 1080)},
       Position{0, 0},
       {{1920, 0, 1920, 1080, 1.0, true}, {0, 0, 1920, 1080, 1.0, false}},
       {{-1920, 0}, {3840, 1080}}},
      {"window on the left monitor",
       {fake::monitor(0, 0, 1920, 1080), fake::monitor(-1920, 0, 1920, 1080)},
       Position{-1920, 0},
       {{1920, 0, 1920, 1080, 1.0, false}, {0, 0, 1920, 1080, 1.0, true}},
       {{-1920, 0}, {3840, 1080}}},
      {"different heights, top edges aligned",
       {fake::monitor(0, 0, 1920, 1080), fake::monitor(1920, 0, 2560, 1440)},
       Position{1920, 0},
       {{0, 0, 1920, 1080, 1.0, false}, {1920, 0, 2560, 1440, 1.0, true}},
       {{0, 0}, {4480, 1440}}},
      {"unknown window monitor: the first is main",
       {fake::monitor(0, 0, 1920, 1080, 0, 2.0), fake::monitor(0, -1080, 1920, 1080, 0, 2.0)},
       std::nullopt,
       {{0, 1080, 1920, 1080, 2.0, true}, {0, 0, 1920, 1080, 2.0, false}},
       {{0, -1080}, {1920, 2160}}},
      {"no monitor at the window's position: the first is main",
       {fake::monitor(0, 0, 1920, 1080), fake::monitor(1920, 0, 1920, 1080)},
       Position{5000, 0},
       {{0, 0, 1920, 1080, 1.0, true}, {1920, 0, 1920, 1080, 1.0, false}},
       {{0, 0}, {3840, 1080}}},
      {"two monitors at one position (mirrored): the first listed is main",
       {fake::monitor(1920, 0, 1920, 1080), fake::monitor(0, 0, 1920, 1080), fake::monitor(0, 0, 1280, 720)},
       Position{0, 0},
       {{1920, 0, 1920, 1080, 1.0, false}, {0, 0, 1920, 1080, 1.0, true}, {0, 0, 1280, 720, 1.0, false}},
       {{0, 0}, {3840, 1080}}},
  };
  for (const auto& c : cases) {
    auto lay = wall::layout(c.monitors, c.here);
    EXPECT_EQ(lay.monitors, c.want) << c.name;
    EXPECT_EQ(lay.bounds, c.bounds) << c.name;
  }
  // to_json field names and order, with scale as a float.
  EXPECT_EQ(wall::to_json({{1920, 0, 1920, 1080, 1.0, true}}).dump(),
            R"([{"x":1920,"y":0,"w":1920,"h":1080,"scale":1.0,"main":true}])");
}

struct WallTest : ::testing::Test {
  fake::App t;
  fake::Window& w = *t.win;
  void SetUp() override {
    // Two 1920x1080 monitors, the second left of the first, and a window inside the first.
    w.monitors = {fake::monitor(0, 0, 1920, 1080, 40), fake::monitor(-1920, 0, 1920, 1080, 40)};
    w.pos = {200, 100};
    w.inner = {1280, 760};
  }
};

// Position and size are each applied twice, then focus; switching off undoes on_top and
// decorations before restoring position, size and then maximize.
TEST_F(WallTest, OnAndOffRestoresTheWindow) {
  w.maximized = true;
  w.on_top = false;
  auto r = wall::toggle(t.app, true, 0ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  EXPECT_TRUE((*r)[0].main);
  EXPECT_EQ(w.take_log(), (std::vector<std::string>{"fullscreen off", "unmaximize", "decorations off", "on_top on",
                                                    "position -1920,0", "size 3840x1080", "position -1920,0",
                                                    "size 3840x1080", "focus"}));
  EXPECT_TRUE(wall::is_on(t.app));
  // on twice keeps the state from before the first
  ASSERT_TRUE(wall::toggle(t.app, true, 0ms));
  // take_log empties the log, so the next comparison sees only the switch-off.
  w.take_log();
  auto off = wall::toggle(t.app, false, 0ms);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->empty());
  EXPECT_EQ(w.take_log(), (std::vector<std::string>{"on_top off", "decorations on", "position 200,100", "size 1280x760",
                                                    "maximize"}));
  EXPECT_FALSE(wall::is_on(t.app));
  EXPECT_TRUE(w.decorated);
  EXPECT_TRUE(w.maximized);
}

// Off while off answers an empty list and only clears always-on-top.
TEST_F(WallTest, OffWhileOffOnlyClearsAlwaysOnTop) {
  w.on_top = true;
  auto r = fake::call(wall::cmd_win_wall, t.app, {{"on", false}});
  EXPECT_EQ(r.value(), "[]");
  EXPECT_EQ(w.take_log(), std::vector<std::string>{"on_top off"});
}

// After drop_window the command fails with "no window".
TEST_F(WallTest, CommandAnswersTheMonitorsRelativeToTheUnion) {
  auto r = fake::call(wall::cmd_win_wall, t.app, {{"on", true}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"([{"x":1920,"y":0,"w":1920,"h":1080,"scale":1.0,"main":true},)"
                R"({"x":0,"y":0,"w":1920,"h":1080,"scale":1.0,"main":false}])");
  EXPECT_EQ(w.pos, (Position{-1920, 0}));
  EXPECT_EQ(w.inner, (Size{3840, 1080}));
  EXPECT_FALSE(w.decorated);
  EXPECT_TRUE(w.on_top);
  t.drop_window();
  EXPECT_EQ(fake::call(wall::cmd_win_wall, t.app, {{"on", false}}).error(), "no window");
}

// Each getter failing before the state is saved ends with "<op> failed", no window change and the
// wall still off.
TEST_F(WallTest, FailuresBeforeTheSaveChangeNothing) {
  for (const char* op : {"available_monitors", "outer_position", "inner_size"}) {
    fake::App u;
    u.win->failing = {op};
    auto r = wall::toggle(u.app, true, 0ms);
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error(), std::string(op) + " failed");
    EXPECT_TRUE(u.win->take_log().empty()) << op;
    EXPECT_FALSE(wall::is_on(u.app)) << op;
  }
}

// A failure after the save leaves the wall on, so switching off restores the saved position, size,
// decorations and on-top state.
TEST_F(WallTest, FailedPlacementKeepsTheStateForTheSwitchOff) {
  w.failing = {"set_size"};
  auto r = wall::toggle(t.app, true, 0ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "set_size failed");
  EXPECT_TRUE(wall::is_on(t.app));
  EXPECT_FALSE(w.decorated);
  w.failing.clear();
  ASSERT_TRUE(wall::toggle(t.app, false, 0ms));
  EXPECT_TRUE(w.decorated);
  EXPECT_FALSE(w.on_top);
  EXPECT_EQ(w.pos, (Position{200, 100}));
  EXPECT_EQ(w.inner, (Size{1280, 760}));
}

// Failing getters are saved as decorated, not on top and not maximized, which the switch-off then
// restores.
TEST_F(WallTest, FailingStateGettersUseTheirDefaults) {
  w.failing = {"is_maximized", "is_decorated", "is_always_on_top"};
  w.decorated = false;
  w.on_top = true;
  ASSERT_TRUE(wall::toggle(t.app, true, 0ms));
  w.failing.clear();
  ASSERT_TRUE(wall::toggle(t.app, false, 0ms));
  EXPECT_TRUE(w.decorated);   // "decorated" on failure
  EXPECT_FALSE(w.on_top);     // "not on top" on failure
  EXPECT_FALSE(w.maximized);  // "not maximized" on failure
}

}  // namespace
