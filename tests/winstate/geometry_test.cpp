// The geometry file, the visibility and fitting tables, the save at close and the restore at
// start-up, on a recording window.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fake_app.h"

namespace {

using winstate::Geom;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void spit(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(GeometryFile, StrictReader) {
  struct Case {
    const char* text;
    std::optional<Geom> want;
  };
  const Case cases[] = {
      {R"({"x":120,"y":64,"w":1280,"h":760,"max":false})", Geom{120, 64, 1280, 760, false}},
      {" \n{\"max\":true,\"h\":2,\"w\":1,\"y\":-5,\"x\":-7}\r\n\t ", Geom{-7, -5, 1, 2, true}},
      {R"({"x":-2147483648,"y":2147483647,"w":0,"h":4294967295,"max":false})",
       Geom{-2147483647 - 1, 2147483647, 0, 4294967295u, false}},
      // unknown keys are skipped, whatever they hold
      {R"({"x":1,"y":2,"w":3,"h":4,"max":false,"extra":{"a":[1,2.5,null]},"z":"t"})", Geom{1, 2, 3, 4, false}},
      // missing key
      {R"({"x":1,"y":2,"w":800,"h":600})", std::nullopt},
      // a key twice (also when both values are equal, and for an unknown key)
      {R"({"x":1,"y":2,"w":800,"h":600,"max":false,"x":5})", std::nullopt},
      {R"({"x":1,"x":1,"y":2,"w":800,"h":600,"max":false})", std::nullopt},
      {R"({"x":1,"y":2,"w":800,"h":600,"max":false,"k":1,"k":2})", std::nullopt},
      // integers only, in range
      {R"({"x":1.0,"y":2,"w":800,"h":600,"max":false})", std::nullopt},
      {R"({"x":1,"y":2,"w":8e2,"h":600,"max":false})", std::nullopt},
      {R"({"x":2147483648,"y":2,"w":800,"h":600,"max":false})", std::nullopt},
      {R"({"x":-2147483649,"y":2,"w":800,"h":600,"max":false})", std::nullopt},
      {R"({"x":1,"y":2,"w":-1,"h":600,"max":false})", std::nullopt},
      {R"({"x":1,"y":2,"w":800,"h":4294967296,"max":false})", std::nullopt},
      {R"({"x":"1","y":2,"w":800,"h":600,"max":false})", std::nullopt},
      {R"({"x":1,"y":2,"w":800,"h":600,"max":0})", std::nullopt},
      {R"({"x":1,"y":2,"w":800,"h":600,"max":null})", std::nullopt},
      // nothing but white space after the object
      {R"({"x":1,"y":2,"w":800,"h":600,"max":false} x)", std::nullopt},
      {R"({"x":1,"y":2,"w":800,"h":600,"max":false}{})", std::nullopt},
      // truncated, empty, not an object, comments, byte-order mark
      {R"({"x":1,"y":2,"w":800,"h":6)", std::nullopt},
      {"", std::nullopt},
      {"[1,2,3,4,false]", std::nullopt},
      {"{\"x\":1,/*c*/\"y\":2,\"w\":800,\"h\":600,\"max\":false}", std::nullopt},
      {"\xEF\xBB\xBF{\"x\":1,\"y\":2,\"w\":800,\"h\":600,\"max\":false}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(winstate::parse_geometry(c.text), c.want) << c.text;
}

TEST(GeometryFile, CompactWriteThroughRename) {
  fake::ConfigDir cfg;
  const Geom g{-1920, 64, 1280, 760, true};
  EXPECT_EQ(winstate::format_geometry(g), R"({"x":-1920,"y":64,"w":1280,"h":760,"max":true})");
  ASSERT_TRUE(winstate::write_geometry_file(cfg.file(), g));  // creates the missing folders
  EXPECT_EQ(slurp(cfg.file()), R"({"x":-1920,"y":64,"w":1280,"h":760,"max":true})");
  ASSERT_TRUE(winstate::write_geometry_file(cfg.file(), Geom{1, 2, 300, 400, false}));
  EXPECT_EQ(winstate::parse_geometry(slurp(cfg.file())), (Geom{1, 2, 300, 400, false}));
  // no temporary file stays behind
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(cfg.file().parent_path())) ++n;
  EXPECT_EQ(n, 1u);
}

TEST(GeometryFile, PathFollowsXdgConfigHome) {
  fake::ConfigDir cfg;
  shell::App app;
  EXPECT_EQ(winstate::geometry_path(app).value(), cfg.file());
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // not absolute: ignored
  const char* home = std::getenv("HOME");
  if (home && *home) {
    EXPECT_EQ(winstate::geometry_path(app).value(),
              std::filesystem::path(home) / ".config" / "app.quintora.player" / "window.json");
  }
}

TEST(Geometry, VisibilityTable) {
  const shell::Rect main{{0, 0}, {1920, 1040}};
  const shell::Rect left{{-1920, 0}, {1920, 1040}};
  struct Case {
    Geom g;
    std::vector<shell::Rect> rects;
    bool want;
  };
  const Case cases[] = {
      {{100, 100, 1280, 760, false}, {main}, true},
      {{100, 100, 199, 760, false}, {main}, false},  // too narrow
      {{100, 100, 200, 150, false}, {main}, true},
      {{100, 100, 800, 20001, false}, {main}, false},  // too high
      {{100, 100, 20000, 20000, false}, {main}, true},
      {{100, 100, 800, 149, false}, {main}, false},
      // the title strip must overlap 120 wide ...
      {{1800, 100, 800, 600, false}, {main}, true},   // 120 of it on the monitor
      {{1801, 100, 800, 600, false}, {main}, false},  // 119
      {{-680, 100, 800, 600, false}, {main}, true},   // 120 on the left side
      {{-681, 100, 800, 600, false}, {main}, false},
      // ... and 24 high
      {{100, 1016, 800, 600, false}, {main}, true},
      {{100, 1017, 800, 600, false}, {main}, false},
      {{100, -16, 800, 600, false}, {main}, true},
      {{100, -17, 800, 600, false}, {main}, false},  // only the body is on screen
      // negative coordinates on a monitor left of the primary one
      {{-1500, 200, 1280, 760, false}, {main, left}, true},
      {{-1500, 200, 1280, 760, false}, {main}, false},
      {{100, 100, 1280, 760, false}, {}, false},
      // sums saturate instead of wrapping
      {{2147483647, 2147483647, 20000, 20000, false}, {main}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(winstate::geom_visible(c.g, c.rects), c.want) << c.g.x << "," << c.g.y << " " << c.g.w << "x" << c.g.h;
}

TEST(Geometry, FitMaximizedTable) {
  const shell::Rect wa{{0, 0}, {1920, 1040}};
  struct Case {
    std::optional<Geom> saved;
    shell::Rect work;
    Geom want;
  };
  const Case cases[] = {
      // no saved rectangle: 1280 x 760 centred on the work area
      {std::nullopt, wa, {320, 140, 1280, 760, true}},
      // a visible saved rectangle stays as it is
      {Geom{10, 20, 1000, 700, false}, wa, {10, 20, 1000, 700, true}},
      // up to 32 pixels larger than the work area is kept
      {Geom{0, 0, 1952, 1072, false}, wa, {0, 0, 1952, 1072, true}},
      // larger: shrunk to the work area - 16 and centred
      {Geom{0, 0, 1953, 1072, false}, wa, {8, 8, 1904, 1024, true}},
      // not visible on this work area (another monitor): refitted here
      {Geom{-1800, 50, 1000, 700, false}, wa, {460, 170, 1000, 700, true}},
      // a tiny work area: at least 200 x 150, halves truncated toward zero
      {std::nullopt, {{100, 100}, {101, 11}}, {51, 31, 200, 150, true}},
      {std::nullopt, {{-1920, -40}, {1920, 1040}}, {-1600, 100, 1280, 760, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(winstate::fit_maximized(c.saved, c.work), c.want);
}

// ---- save ----

struct SaveTest : ::testing::Test {
  fake::ConfigDir cfg;
  fake::App t;
  fake::Window& w = *t.win;
};

TEST_F(SaveTest, NormalWindowWritesOuterPositionAndInnerSize) {
  w.pos = {-300, 40};
  w.inner = {1000, 700};
  winstate::save_geometry(t.app);
  EXPECT_EQ(slurp(cfg.file()), R"({"x":-300,"y":40,"w":1000,"h":700,"max":false})");
}

TEST_F(SaveTest, WritesOnlyWhenChanged) {
  spit(cfg.file(), " { \"x\" : 100, \"y\":100, \"w\":1280, \"h\":760, \"max\":false } ");
  winstate::save_geometry(t.app);  // same values: the file is left as it is
  EXPECT_EQ(slurp(cfg.file()), " { \"x\" : 100, \"y\":100, \"w\":1280, \"h\":760, \"max\":false } ");
  w.pos = {101, 100};
  winstate::save_geometry(t.app);
  EXPECT_EQ(slurp(cfg.file()), R"({"x":101,"y":100,"w":1280,"h":760,"max":false})");
}

TEST_F(SaveTest, MaximizedKeepsTheLastNormalRectangle) {
  w.maximized = true;
  w.pos = {0, 0};
  w.inner = {1920, 1010};
  // no saved file: 1280 x 760 centred on the work area (1920 x 1040)
  winstate::save_geometry(t.app);
  EXPECT_EQ(slurp(cfg.file()), R"({"x":320,"y":140,"w":1280,"h":760,"max":true})");
  // a saved normal rectangle is kept with max true
  spit(cfg.file(), R"({"x":50,"y":60,"w":900,"h":600,"max":false})");
  winstate::save_geometry(t.app);
  EXPECT_EQ(slurp(cfg.file()), R"({"x":50,"y":60,"w":900,"h":600,"max":true})");
  // without a monitor nothing is written
  spit(cfg.file(), "corrupt");
  w.forced_monitor = -1;
  winstate::save_geometry(t.app);
  EXPECT_EQ(slurp(cfg.file()), "corrupt");
}

TEST_F(SaveTest, SkippedWhileMinimizedFullscreenMiniOrWall) {
  spit(cfg.file(), "unchanged");
  w.pos = {5, 5};
  w.minimized = true;
  winstate::save_geometry(t.app);
  w.minimized = false;
  w.fullscreen = true;
  winstate::save_geometry(t.app);
  w.fullscreen = false;
  t.app.state<miniwin::Mini>().active = true;
  winstate::save_geometry(t.app);
  t.app.state<miniwin::Mini>().active = false;
  t.app.state<wall::Wall>().was_maximized = false;
  winstate::save_geometry(t.app);
  EXPECT_EQ(slurp(cfg.file()), "unchanged");
  t.app.state<wall::Wall>().was_maximized.reset();
  // failing getters count as "no"
  w.failing = {"is_minimized", "is_fullscreen", "is_maximized"};
  winstate::save_geometry(t.app);
  EXPECT_EQ(slurp(cfg.file()), R"({"x":5,"y":5,"w":1280,"h":760,"max":false})");
  // a failing position read skips the save
  spit(cfg.file(), "unchanged");
  w.failing = {"outer_position"};
  winstate::save_geometry(t.app);
  EXPECT_EQ(slurp(cfg.file()), "unchanged");
  // no window: nothing
  w.failing.clear();
  t.drop_window();
  winstate::save_geometry(t.app);
  EXPECT_EQ(slurp(cfg.file()), "unchanged");
}

TEST_F(SaveTest, UnwritableFolderLeavesNothingBehind) {
  // the configuration path is a file: the folder cannot be made; no error escapes
  spit(cfg.dir / "app.quintora.player", "a file where the folder should be");
  winstate::save_geometry(t.app);
  EXPECT_EQ(slurp(cfg.dir / "app.quintora.player"), "a file where the folder should be");
}

// ---- restore ----

TEST_F(SaveTest, RestoreVisibleSavedGeometry) {
  w.monitors = {fake::monitor(0, 0, 1920, 1080, 40), fake::monitor(-1920, 0, 1920, 1080, 40)};
  spit(cfg.file(), R"({"x":-1700,"y":100,"w":1000,"h":700,"max":false})");
  winstate::setup(t.app);
  EXPECT_EQ(w.pos, (shell::Position{-1700, 100}));
  EXPECT_EQ(w.inner, (shell::Size{1000, 700}));
  EXPECT_FALSE(w.maximized);
  EXPECT_EQ(w.take_log(), (std::vector<std::string>{"position -1700,100", "size 1000x700"}));
}

TEST_F(SaveTest, RestoreMaximized) {
  spit(cfg.file(), R"({"x":100,"y":100,"w":1000,"h":700,"max":true})");
  winstate::setup(t.app);
  EXPECT_EQ(w.take_log(), (std::vector<std::string>{"position 100,100", "size 1000x700", "maximize"}));
}

TEST_F(SaveTest, RestoreShrinksAnOversizedSavedWindow) {
  // visible, but its outer height is more than the work area + 32
  spit(cfg.file(), R"({"x":0,"y":0,"w":1900,"h":1100,"max":false})");
  winstate::setup(t.app);
  // outer 1900 x 1130 on a 1920 x 1040 work area: height min(1130, 1024) = 1024
  EXPECT_EQ(w.inner, (shell::Size{1900, 1024}));
  // at (0,0) 1900 x 1024 lies inside the work area: not centred
  EXPECT_EQ(w.take_log(), (std::vector<std::string>{"position 0,0", "size 1900x1100", "size 1900x1024"}));

  // the same at a position where it does not fit: centred
  spit(cfg.file(), R"({"x":100,"y":20,"w":1900,"h":1100,"max":false})");
  winstate::setup(t.app);
  auto log = w.take_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "center");
}

TEST_F(SaveTest, RestoreWithoutUsableGeometryFitsTheConfiguredWindow) {
  struct Case {
    const char* file;  // nullptr: none
    shell::Position pos;
    shell::Size inner;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // fits and lies inside: left alone
      {nullptr, {100, 100}, {1280, 760}, {}},
      // fits but lies partly outside: centred
      {nullptr, {1000, 100}, {1280, 760}, {"center"}},
      // a saved rectangle on a monitor that is gone counts as none
      {R"({"x":-3000,"y":100,"w":1000,"h":700,"max":false})", {1000, 100}, {1280, 760}, {"center"}},
      // too large (outer 2000 x 1030 on 1920 x 1040): the outer size shrunk to the work area - 16
      {"garbage", {0, 0}, {2000, 1000}, {"size 1904x1024", "center"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(cfg.file());
    if (c.file) spit(cfg.file(), c.file);
    w.pos = c.pos;
    w.inner = c.inner;
    w.take_log();
    winstate::setup(t.app);
    EXPECT_EQ(w.take_log(), c.want) << (c.file ? c.file : "no file");
  }
  // a tiny work area gives sizes below the usual minimum
  std::filesystem::remove(cfg.file());
  w.monitors = {fake::monitor(0, 0, 100, 80, 0)};
  w.forced_monitor = 0;
  w.pos = {0, 0};
  w.inner = {1280, 760};
  winstate::setup(t.app);
  EXPECT_EQ(w.inner, (shell::Size{84, 64}));
}

TEST_F(SaveTest, SaveAndRestoreTwiceDoesNotMove) {
  w.pos = {-37, 211};
  w.inner = {1111, 777};
  winstate::save_geometry(t.app);
  const std::string first = slurp(cfg.file());
  for (int i = 0; i < 2; ++i) {
    w.pos = {0, 0};
    w.inner = {640, 400};
    winstate::setup(t.app);
    winstate::save_geometry(t.app);
    EXPECT_EQ(slurp(cfg.file()), first);
  }
  EXPECT_EQ(w.pos, (shell::Position{-37, 211}));
}

}  // namespace
