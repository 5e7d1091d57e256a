// The mini window: sizes, opacity, entering and leaving (with the roll-back), the snapping and
// edge tables, peek and the debounced snapping thread, on a recording window.
#include <gtest/gtest.h>

#include <thread>

#include "../winstate/fake_app.h"

namespace {

using miniwin::Edge;
using shell::Position;
using shell::Rect;
using shell::Size;

TEST(Mini, SizeDefaultsAndClamps) {
  struct Case {
    std::optional<double> w, h;
    Size want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {760, 96}},
      {100, std::nullopt, {320, 96}},
      {5000, std::nullopt, {1600, 96}},
      {std::nullopt, 10, {760, 56}},
      {std::nullopt, 2000, {760, 900}},
      {-5, -5, {320, 56}},
      {640.4, 120.5, {640, 121}},
  };
  for (const auto& c : cases) EXPECT_EQ(miniwin::mini_size(c.w, c.h), c.want);
}

TEST(Mini, OpacityByte) {
  struct Case {
    double alpha;
    int want;
  };
  const Case cases[] = {{0, 51}, {0.5, 128}, {1.0, 255}, {-3, 51}, {7, 255}, {0.2, 51}, {0.3, 77}, {0.999, 255}};
  for (const auto& c : cases) EXPECT_EQ(miniwin::alpha_byte(c.alpha), c.want) << c.alpha;
}

TEST(Mini, OpacityTouchesAnOpaqueWindowOnlyAfterItWasTranslucent) {
  fake::App t;
  auto& w = *t.win;
  EXPECT_EQ(fake::call(miniwin::cmd_win_opacity, t.app, {{"alpha", 1.0}}).value(), "null");
  EXPECT_TRUE(w.take_log().empty());  // never layered: untouched
  ASSERT_TRUE(fake::call(miniwin::cmd_win_opacity, t.app, {{"alpha", 0}}));
  EXPECT_EQ(w.take_log(), std::vector<std::string>{"opacity 51"});
  ASSERT_TRUE(fake::call(miniwin::cmd_win_opacity, t.app, {{"alpha", 1}}));
  EXPECT_EQ(w.take_log(), std::vector<std::string>{"opacity 255"});
  auto bad = fake::call(miniwin::cmd_win_opacity, t.app, {{"alpha", "0.5"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid args `alpha`")) << bad.error();
  t.drop_window();
  EXPECT_EQ(fake::call(miniwin::cmd_win_opacity, t.app, {{"alpha", 0.5}}).error(), "no window");
}

struct MiniTest : ::testing::Test {
  fake::App t;
  fake::Window& w = *t.win;
  miniwin::Mini& m = t.app.state<miniwin::Mini>();
  shell::Answer mini(bool on, shell::json extra = shell::json::object()) {
    extra["on"] = on;
    return fake::call(miniwin::cmd_win_mini, t.app, extra);
  }
};

TEST_F(MiniTest, EnterAndLeaveRestoreTheWindow) {
  w.maximized = true;
  w.on_top = false;
  w.pos = {40, 50};
  w.inner = {1200, 700};
  w.scale = 2;
  ASSERT_EQ(mini(true).value(), "null");
  EXPECT_EQ(w.take_log(), (std::vector<std::string>{"unmaximize", "fullscreen off", "decorations off", "min 320x56",
                                                    "size 1520x192", "on_top on", "shadow on"}));
  EXPECT_TRUE(m.active);
  EXPECT_EQ(m.was_on_top, false);
  EXPECT_TRUE(m.was_maximized);

  // a second "on" changes nothing, and the saved geometry stays that of the first call
  w.pos = {7, 7};
  ASSERT_EQ(mini(true, {{"width", 400}}).value(), "null");
  EXPECT_TRUE(w.take_log().empty());
  EXPECT_EQ(m.saved_x, 40);

  ASSERT_TRUE(fake::call(miniwin::cmd_win_opacity, t.app, {{"alpha", 0.5}}));
  w.take_log();
  ASSERT_EQ(mini(false).value(), "null");
  EXPECT_EQ(w.take_log(), (std::vector<std::string>{"min 480x320", "decorations on", "opacity 255", "position 40,50",
                                                    "size 1200x700", "on_top off", "maximize"}));
  EXPECT_FALSE(m.active);
  EXPECT_FALSE(m.was_on_top.has_value());
  ASSERT_EQ(mini(false).value(), "null");  // already off
  EXPECT_TRUE(w.take_log().empty());
}

TEST_F(MiniTest, FailedEntryRollsBack) {
  struct Case {
    const char* failing;
    std::vector<std::string> want_log;
  };
  const Case cases[] = {
      {"outer_position", {"unmaximize", "fullscreen off", "maximize"}},
      {"set_decorations",
       {"unmaximize", "fullscreen off", "maximize"}},  // turning them back on fails too, and is ignored
      {"set_size",
       {"unmaximize", "fullscreen off", "decorations off", "min 320x56", "min 480x320", "decorations on", "maximize"}},
  };
  for (const auto& c : cases) {
    fake::App u;
    auto& win = *u.win;
    win.maximized = true;
    win.failing = {c.failing};
    auto r = fake::call(miniwin::cmd_win_mini, u.app, {{"on", true}});
    ASSERT_FALSE(r) << c.failing;
    EXPECT_EQ(r.error(), std::string(c.failing) + " failed");
    EXPECT_EQ(win.take_log(), c.want_log) << c.failing;
    EXPECT_TRUE(win.decorated) << c.failing;
    EXPECT_TRUE(win.maximized) << c.failing;
    EXPECT_FALSE(miniwin::is_active(u.app)) << c.failing;
  }
}

TEST_F(MiniTest, FailedExitStaysInMiniMode) {
  ASSERT_TRUE(mini(true));
  m.edge = Edge::Right;
  w.failing = {"set_decorations"};
  auto r = mini(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "set_decorations failed");
  EXPECT_TRUE(m.active);
  EXPECT_EQ(m.edge, Edge::Right);
  w.failing.clear();
  ASSERT_TRUE(mini(false));  // tried again: works
  EXPECT_TRUE(w.decorated);
  EXPECT_FALSE(m.active);
}

TEST_F(MiniTest, NoWindow) {
  t.drop_window();
  EXPECT_EQ(mini(true).error(), "no window");
  EXPECT_EQ(fake::call(miniwin::cmd_win_peek, t.app, {{"hide", true}}).error(), "no window");
  EXPECT_EQ(fake::call(miniwin::cmd_win_auto_hide, t.app, {{"on", true}}).value(), "null");
  EXPECT_TRUE(m.auto_hide);
}

// ---- snapping ----

TEST(Snap, EdgeAndPositionTable) {
  const Rect wa{{0, 0}, {1920, 1040}};
  const Size s{760, 96};
  struct Case {
    Position at;
    Position want;
    std::optional<Edge> edge;
  };
  const Case cases[] = {
      {{1920 - 760 - 20, 500}, {1160, 500}, Edge::Right},   // 20 px from the right: flush right
      {{1920 - 760 - 29, 500}, {1131, 500}, std::nullopt},  // 29 px: stays
      {{1920 - 760 + 28, 500}, {1160, 500}, Edge::Right},   // past the edge by 28: back in
      {{15, 20}, {0, 0}, Edge::Left},                       // near left and top: corner, Left
      {{1150, 10}, {1160, 0}, Edge::Right},                 // right beats top
      {{500, 10}, {500, 0}, Edge::Top},
      {{500, 1040 - 96 - 20}, {500, 944}, std::nullopt},  // bottom snaps without an edge
      {{10, 1040 - 96 - 5}, {0, 944}, Edge::Left},
      {{-400, 500}, {0, 500}, std::nullopt},    // off the left side: clamped in, no edge
      {{500, 2000}, {500, 944}, std::nullopt},  // below the work area: clamped
      {{500, 300}, {500, 300}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = miniwin::compute_snap(c.at, s, wa);
    EXPECT_EQ(r.position, c.want) << c.at.x << "," << c.at.y;
    EXPECT_EQ(r.edge, c.edge) << c.at.x << "," << c.at.y;
  }
  // a window as high as the work area: the bottom wins the position, the top gives the edge
  auto tall = miniwin::compute_snap({500, 10}, {760, 1040}, wa);
  EXPECT_EQ(tall.position, (Position{500, 0}));
  EXPECT_EQ(tall.edge, Edge::Top);
  // a work area on a monitor left of the primary one, with negative coordinates
  const Rect left{{-1920, -200}, {1920, 1040}};
  auto neg = miniwin::compute_snap({-1920 + 12, 100}, s, left);
  EXPECT_EQ(neg.position, (Position{-1920, 100}));
  EXPECT_EQ(neg.edge, Edge::Left);
}

TEST(Snap, EdgeDroppedWhereAnotherMonitorAdjoins) {
  const Rect wa{{0, 0}, {1920, 1040}};
  const auto self = fake::monitor(0, 0, 1920, 1080, 40);
  struct Case {
    Edge edge;
    shell::Monitor other;
    bool kept;
  };
  const Case cases[] = {
      {Edge::Right, fake::monitor(1920, 0, 1920, 1080), false},
      {Edge::Right, fake::monitor(1922, 0, 1920, 1080), false},  // within 2 px
      {Edge::Right, fake::monitor(1923, 0, 1920, 1080), true},
      {Edge::Right, fake::monitor(1920, 1040, 1920, 1080), true},  // beside, but below the work area
      {Edge::Left, fake::monitor(-1920, 0, 1920, 1080), false},
      {Edge::Left, fake::monitor(-1918, 300, 1920, 1080), false},
      {Edge::Left, fake::monitor(1920, 0, 1920, 1080), true},  // on the other side
      {Edge::Top, fake::monitor(0, -1080, 1920, 1080), false},
      {Edge::Top, fake::monitor(-1920, -1080, 1920, 1080), true},  // above, but not overlapping horizontally
      {Edge::Top, fake::monitor(0, 1080, 1920, 1080), true},
  };
  for (const auto& c : cases) {
    auto got = miniwin::drop_adjoined(c.edge, wa, {self, c.other});
    EXPECT_EQ(got.has_value(), c.kept) << miniwin::edge_text(c.edge) << " " << c.other.position.x << ","
                                       << c.other.position.y;
  }
  EXPECT_EQ(miniwin::drop_adjoined(std::nullopt, wa, {self}), std::nullopt);
  EXPECT_EQ(miniwin::drop_adjoined(Edge::Right, wa, {self}), Edge::Right);
}

TEST(Snap, EdgeTexts) {
  EXPECT_EQ(miniwin::edge_text(std::nullopt), "None");
  EXPECT_EQ(miniwin::edge_text(Edge::Left), "Some(Left)");
  EXPECT_EQ(miniwin::edge_text(Edge::Right), "Some(Right)");
  EXPECT_EQ(miniwin::edge_text(Edge::Top), "Some(Top)");
}

TEST_F(MiniTest, SnapPassStoresTheEdgeAndSwallowsItsOwnMove) {
  ASSERT_TRUE(mini(true));
  w.pos = {1920 - 760 - 20, 500};
  w.take_log();
  t.take_events();
  miniwin::snap_pass(t.app);
  EXPECT_EQ(w.take_log(), std::vector<std::string>{"position 1160,500"});
  auto ev = t.take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "mini-edge");
  EXPECT_EQ(ev[0].second, "\"Some(Right)\"");
  EXPECT_EQ(m.edge, Edge::Right);
  ASSERT_TRUE(m.work_area.has_value());
  EXPECT_EQ(*m.work_area, (Rect{{0, 0}, {1920, 1040}}));
  // the move the pass made comes back as a move event and is swallowed
  EXPECT_TRUE(m.moved_by_program);
  const auto before = miniwin::MINI_MOVE_COUNT.load();
  miniwin::on_move(t.app);
  EXPECT_FALSE(m.moved_by_program);
  EXPECT_EQ(miniwin::MINI_MOVE_COUNT.load(), before);
  // X11 may report a programmatic move twice: the extra pass is harmless (already aligned)
  miniwin::snap_pass(t.app);
  EXPECT_TRUE(w.take_log().empty());
  EXPECT_EQ(t.take_events()[0].second, "\"Some(Right)\"");
}

TEST_F(MiniTest, SnapPassWithoutMonitorOrOutsideMiniMode) {
  miniwin::snap_pass(t.app);  // mini mode off: the stored edge (none)
  EXPECT_EQ(t.take_events().at(0).second, "\"None\"");
  ASSERT_TRUE(mini(true));
  m.edge = Edge::Top;
  w.forced_monitor = -1;
  w.take_log();
  miniwin::snap_pass(t.app);
  EXPECT_EQ(t.take_events().at(0).second, "\"None\"");
  EXPECT_EQ(m.edge, Edge::Top);  // state unchanged
  EXPECT_TRUE(w.take_log().empty());
  m.hidden = true;  // hidden windows only repeat their edge
  miniwin::snap_pass(t.app);
  EXPECT_EQ(t.take_events().at(0).second, "\"Some(Top)\"");
}

TEST_F(MiniTest, SecondMonitorToTheRightDropsTheEdgeAndPeekDoesNothing) {
  w.monitors.push_back(fake::monitor(1920, 0, 1920, 1080, 40));
  ASSERT_TRUE(mini(true));
  ASSERT_TRUE(fake::call(miniwin::cmd_win_auto_hide, t.app, {{"on", true}}));
  w.pos = {1920 - 760 - 10, 300};
  miniwin::snap_pass(t.app);
  EXPECT_EQ(w.pos, (Position{1160, 300}));  // aligned
  EXPECT_EQ(t.take_events().back().second, "\"None\"");
  EXPECT_EQ(fake::call(miniwin::cmd_win_peek, t.app, {{"hide", true}}).value(), "false");
  EXPECT_EQ(w.pos, (Position{1160, 300}));
}

TEST_F(MiniTest, PeekTable) {
  struct Case {
    Edge edge;
    bool hide;
    Position from;
    Position want;
  };
  // work area (0,0) 1920 x 1040; the mini window is 760 x 96 without a frame
  const Case cases[] = {
      {Edge::Left, true, {0, 300}, {-754, 300}},     {Edge::Left, false, {-754, 300}, {0, 300}},
      {Edge::Right, true, {1160, 300}, {1914, 300}}, {Edge::Right, false, {1914, 300}, {1160, 300}},
      {Edge::Top, true, {500, 0}, {500, -90}},       {Edge::Top, false, {500, -90}, {500, 0}},
  };
  for (const auto& c : cases) {
    fake::App u;
    auto& win = *u.win;
    ASSERT_TRUE(miniwin::set_mini(u.app, win, true, std::nullopt, std::nullopt));
    auto& mm = u.app.state<miniwin::Mini>();
    mm.auto_hide = true;
    mm.edge = c.edge;
    mm.work_area = Rect{{0, 0}, {1920, 1040}};
    mm.hidden = !c.hide;
    win.pos = c.from;
    EXPECT_EQ(miniwin::peek(u.app, c.hide), c.hide);
    EXPECT_EQ(win.pos, c.want) << miniwin::edge_text(c.edge) << c.hide;
    EXPECT_EQ(mm.hidden, c.hide);
    EXPECT_TRUE(mm.moved_by_program);  // the move it causes starts no snapping pass
    const auto before = miniwin::MINI_MOVE_COUNT.load();
    miniwin::on_move(u.app);
    EXPECT_EQ(miniwin::MINI_MOVE_COUNT.load(), before);
  }
}

TEST_F(MiniTest, PeekNeedsEdgeWorkAreaActiveAndAutoHide) {
  ASSERT_TRUE(mini(true));
  m.edge = Edge::Top;
  m.work_area = Rect{{0, 0}, {1920, 1040}};
  w.pos = {500, 0};
  w.take_log();
  EXPECT_FALSE(miniwin::peek(t.app, true));  // auto-hide off
  m.auto_hide = true;
  m.edge.reset();
  EXPECT_FALSE(miniwin::peek(t.app, true));  // no edge
  m.edge = Edge::Top;
  w.failing = {"outer_size"};
  EXPECT_FALSE(miniwin::peek(t.app, true));  // size unreadable: unchanged
  w.failing.clear();
  EXPECT_TRUE(w.take_log().empty());
  EXPECT_TRUE(miniwin::peek(t.app, true));
  EXPECT_TRUE(miniwin::peek(t.app, true));  // already hidden: nothing more
  EXPECT_EQ(w.take_log(), std::vector<std::string>{"position 500,-90"});
  // auto-hide off keeps a hidden window hidden
  ASSERT_TRUE(fake::call(miniwin::cmd_win_auto_hide, t.app, {{"on", false}}));
  EXPECT_TRUE(m.hidden);
  // leaving mini mode clears edge, work area, hidden
  ASSERT_TRUE(mini(false));
  EXPECT_FALSE(m.hidden);
  EXPECT_FALSE(m.edge.has_value());
  EXPECT_FALSE(m.work_area.has_value());
}

TEST_F(MiniTest, BurstOfMovesGivesOneSnappingPass) {
  ASSERT_TRUE(mini(true));
  w.pos = {15, 300};
  t.take_events();
  for (int i = 0; i < 200; ++i) {
    shell::WindowEvent ev = fake::event(shell::WindowEventKind::Moved);
    winstate::handle_window_event(t.app, t.win, ev);
  }
  for (int i = 0; i < 200 && t.count("mini-edge") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // let a stray second pass (there must be none) show up
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  auto ev = t.take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].second, "\"Some(Left)\"");
  EXPECT_FALSE(miniwin::SNAP_RUNNING.load());
  std::lock_guard lk(w.mu);
  EXPECT_EQ(w.pos, (Position{0, 300}));
}

TEST_F(MiniTest, MovesOutsideMiniModeStartNothing) {
  const auto before = miniwin::MINI_MOVE_COUNT.load();
  miniwin::on_move(t.app);
  EXPECT_EQ(miniwin::MINI_MOVE_COUNT.load(), before);
  EXPECT_FALSE(miniwin::SNAP_RUNNING.load());
}

}  // namespace
