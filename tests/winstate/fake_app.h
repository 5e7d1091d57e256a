// A window that records what is done to it, and an application handle with every state the
// window code reads, for tests without a display.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cast/cast.h"
#include "download/download.h"
#include "lib/args.h"
#include "miniwin/miniwin.h"
#include "shell/shell.h"
#include "update/update.h"
#include "wall/wall.h"
#include "winstate/winstate.h"
#include "ytdl/ytdl.h"

namespace fake {

using shell::Monitor;
using shell::Position;
using shell::Rect;
using shell::Result;
using shell::Size;

// Builds a monitor named "m" whose rectangle is (x, y) of w by h, with the work area and scale
// given as they are.
inline Monitor monitor(int x, int y, unsigned w, unsigned h, Rect work, double scale = 1.0) {
  return Monitor{"m", {x, y}, {w, h}, work, scale};
}
// A monitor whose work area is its whole rectangle less a bottom panel of `panel` pixels.
inline Monitor monitor(int x, int y, unsigned w, unsigned h, unsigned panel = 0, double scale = 1.0) {
  // Example: monitor(0, 0, 1920, 1080, 40) has a work area at (0, 0) of 1920 x 1040. This matches
  // the default monitor of Window.
  return monitor(x, y, w, h, Rect{{x, y}, {w, h - panel}}, scale);
}

// Stands in for a shell window. Each getter returns a field, and each setter changes a field and
// appends a line to log. Any operation named in failing returns an error before it reads or
// changes anything. Most methods lock mu. Tests that read fields while threads from the code under
// test may still call in lock mu as well.
struct Window : shell::Window {
  mutable std::recursive_mutex mu;
  std::string name = "main";
  Position pos{100, 100};
  Size inner{1280, 760};
  unsigned title_bar = 30;  // frame height added to the outer size while decorated
  // Plain state flags. Only the setters below change them, and tests may set them directly to put
  // the window in a state.
  bool maximized = false, minimized = false, fullscreen = false, on_top = false, decorated = true, shadow = false;
  double opacity = 1.0;
  double scale = 1.0;
  std::optional<Size> min_size;
  std::vector<Monitor> monitors{monitor(0, 0, 1920, 1080, 40)};
  // When set to an index, holding() returns that entry of monitors, and at() throws if the index
  // is out of range. When unset, the monitor is chosen from the window's centre.
  std::optional<int> forced_monitor;  // -1: no monitor
  std::vector<std::string> log;       // every call that changes something, in order
  std::set<std::string> failing;      // calls that fail with "<name> failed"
  // Counts successful close() calls. Nothing else reacts to it, so the window stays usable after a
  // close.
  int closes = 0;

  // Returns the error "<op> failed" when op is listed in failing, so callers return early and
  // leave the state and the log unchanged.
  std::optional<std::unexpected<std::string>> fails(const std::string& op) {
    if (failing.count(op)) return std::unexpected(op + " failed");
    return std::nullopt;
  }
  void note(std::string s) { log.push_back(std::move(s)); }
  // Example: inner 1280 x 760 with decorations gives 1280 x 790. Without decorations the outer
  // size equals the inner size.
  Size outer() const { return {inner.width, inner.height + (decorated ? title_bar : 0)}; }

  std::string label() const override { return name; }
  Result<Position> outer_position() override {
    std::lock_guard lk(mu);
    if (auto e = fails("outer_position")) return *e;
    return pos;
  }
  Result<Size> outer_size() override {
    std::lock_guard lk(mu);
    if (auto e = fails("outer_size")) return *e;
    return outer();
  }
  Result<Size> inner_size() override {
    std::lock_guard lk(mu);
    if (auto e = fails("inner_size")) return *e;
    return inner;
  }
  // Never fails: failing is not consulted here.
  Result<double> scale_factor() override {
    std::lock_guard lk(mu);
    return scale;
  }
// The setter body shared by the overrides below: lock, return early with the error when the
// operation is failing, apply the statements, then return success. Because the macro ends in a
// brace, the next declaration follows it on the same line.
#define FAKE_SET(op, ...)              \
  {                                    \
    std::lock_guard lk(mu);            \
    if (auto e = fails(op)) return *e; \
    __VA_ARGS__;                       \
    return {};                         \
  }
  // set_size changes the inner size only, and the outer size follows through outer(). center()
  // uses the monitor holding the window, or the first monitor when there is none, and centres the
  // outer size on its work area. Example: a 1920 x 1040 work area at (0, 0) with outer 1280 x 790
  // gives (320, 125). The signed long difference lets an oversized window get a negative offset,
  // for example -40 for a width of 2000 on 1920.
  Result<void> set_position(Position p) override
      FAKE_SET("set_position", pos = p; note("position " + std::to_string(p.x) + "," +
                                             std::to_string(p.y))) Result<void> set_size(Size s) override
      FAKE_SET("set_size", inner = s;
               note("size " + std::to_string(s.width) + "x" +
                    std::to_string(s.height))) Result<void> set_min_size(std::optional<Size> s) override
      FAKE_SET("set_min_size", min_size = s;
               note(s ? "min " + std::to_string(s->width) + "x" + std::to_string(s->height)
                      : "min none")) Result<void> center() override FAKE_SET("center", {
        auto m = holding();
        const Monitor& mon = m ? *m : monitors.at(0);
        const Rect& wa = mon.work_area;
        pos = {static_cast<int>(wa.position.x + (static_cast<long>(wa.size.width) - outer().width) / 2),
               static_cast<int>(wa.position.y + (static_cast<long>(wa.size.height) - outer().height) / 2)};
        note("center");
      }) Result<bool> is_maximized() override {
    std::lock_guard lk(mu);
    if (auto e = fails("is_maximized")) return *e;
    return maximized;
  }
  // Maximising only flips the flag and logs it. Position and size stay as they are, so tests read
  // the log to see what was requested.
  Result<void> maximize() override
      FAKE_SET("maximize", maximized = true; note("maximize")) Result<void> unmaximize() override
      FAKE_SET("unmaximize", maximized = false; note("unmaximize")) Result<bool> is_minimized() override {
    std::lock_guard lk(mu);
    if (auto e = fails("is_minimized")) return *e;
    return minimized;
  }
  Result<void> minimize() override
      FAKE_SET("minimize", minimized = true; note("minimize")) Result<void> unminimize() override
      FAKE_SET("unminimize", minimized = false; note("unminimize")) Result<bool> is_fullscreen() override {
    std::lock_guard lk(mu);
    if (auto e = fails("is_fullscreen")) return *e;
    return fullscreen;
  }
  Result<void> set_fullscreen(bool on) override
      FAKE_SET("set_fullscreen", fullscreen = on;
               note(on ? "fullscreen on" : "fullscreen off")) Result<bool> is_visible() override {
    // Visibility, show and hide always succeed and leave nothing in the log.
    return true;
  }
  Result<void> show() override { return {}; }
  Result<void> hide() override { return {}; }
  // Focus changes no field, so the log entry "focus" is its only trace.
  Result<void> set_focus() override FAKE_SET("set_focus", note("focus")) Result<bool> is_always_on_top() override {
    std::lock_guard lk(mu);
    if (auto e = fails("is_always_on_top")) return *e;
    return on_top;
  }
  Result<void> set_always_on_top(bool on) override
      FAKE_SET("set_always_on_top", on_top = on;
               note(on ? "on_top on" : "on_top off")) Result<bool> is_decorated() override {
    std::lock_guard lk(mu);
    if (auto e = fails("is_decorated")) return *e;
    return decorated;
  }
  Result<void> set_decorations(bool on) override
      FAKE_SET("set_decorations", decorated = on;
               note(on ? "decorations on" : "decorations off")) Result<void> set_shadow(bool on) override
      FAKE_SET("set_shadow", shadow = on;
               note(on ? "shadow on" : "shadow off")) Result<void> set_title(const std::string&) override {
    return {};
  }
  // The log stores the opacity on a 0 to 255 scale, rounded to nearest. For example, 0.5 gives 0.5
  // * 255 + 0.5 = 128.
  Result<void> set_opacity(double a) override
      FAKE_SET("set_opacity", opacity = a;
               note("opacity " +
                    std::to_string(static_cast<int>(a * 255 + 0.5)))) Result<void> start_dragging() override {
    return {};
  }
  Result<std::optional<Monitor>> current_monitor() override {
    std::lock_guard lk(mu);
    if (auto e = fails("current_monitor")) return *e;
    return holding();
  }
  // The first monitor counts as primary. This call cannot be made to fail, and it returns an empty
  // optional when there are no monitors.
  Result<std::optional<Monitor>> primary_monitor() override {
    std::lock_guard lk(mu);
    if (monitors.empty()) return std::optional<Monitor>{};
    return std::optional<Monitor>(monitors[0]);
  }
  Result<std::vector<Monitor>> available_monitors() override {
    std::lock_guard lk(mu);
    if (auto e = fails("available_monitors")) return *e;
    return monitors;
  }
  // destroy() does nothing and is not logged, so the log shows only close requests.
  Result<void> close() override FAKE_SET("close", ++closes; note("close")) Result<void> destroy() override {
    return {};
  }
#undef FAKE_SET

  // The monitor that holds the window's centre (or the forced one).
  std::optional<Monitor> holding() const {
    // A negative forced index simulates a window with no monitor.
    if (forced_monitor) {
      if (*forced_monitor < 0) return std::nullopt;
      return monitors.at(static_cast<std::size_t>(*forced_monitor));
    }
    // The centre uses the outer size. Example: pos (100, 100) with outer 1280 x 790 gives centre
    // (740, 495). Ranges are half-open, so a centre on a shared edge belongs to the monitor on the
    // right or below.
    const long cx = pos.x + static_cast<long>(outer().width) / 2, cy = pos.y + static_cast<long>(outer().height) / 2;
    for (const auto& m : monitors)
      if (cx >= m.position.x && cx < m.position.x + static_cast<long>(m.size.width) && cy >= m.position.y &&
          cy < m.position.y + static_cast<long>(m.size.height))
        return m;
    return std::nullopt;
  }
  // Returns the log so far and leaves it empty, so each test step checks only its own calls.
  std::vector<std::string> take_log() {
    std::lock_guard lk(mu);
    return std::exchange(log, {});
  }
};

// An application handle with the states, a "main" window and an event recorder.
struct App {
  shell::App app;
  // Shared, so threads started by the code under test can keep the window after the App is gone.
  std::shared_ptr<Window> win = std::make_shared<Window>();
  // Guards window_alive and events only. The window's fields have their own mutex.
  std::mutex mu;
  bool window_alive = true;
  std::vector<std::pair<std::string, std::string>> events;

  // Registers every state the window code asks for by type, then hooks window lookup and event
  // emission into this object.
  App() {
    app.manage(std::make_shared<download::Downloads>());
    app.manage(std::make_shared<ytdl::Jobs>());
    app.manage(std::make_shared<miniwin::Mini>());
    app.manage(std::make_shared<wall::Wall>());
    app.manage(std::make_shared<update::Pending>());
    app.manage(std::make_shared<cast::Cast>());
    app.manage(std::make_shared<winstate::Gate>());
    // Only the label "main" resolves, and only until drop_window(). Every other lookup gets
    // nullptr, which is how tests simulate a missing window.
    app.core()->window = [this](std::string_view label) -> std::shared_ptr<shell::Window> {
      std::lock_guard lk(mu);
      if (!window_alive || label != "main") return nullptr;
      return win;
    };
    // Records each emitted event as a name and payload, in call order.
    app.core()->emit = [this](std::string_view name, const std::string& payload) {
      std::lock_guard lk(mu);
      events.emplace_back(std::string(name), payload);
    };
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App() {
    // Threads started by the code under test may still hold the handle: cut it loose.
    app.core()->window = nullptr;
    app.core()->emit = nullptr;
  }

  // Later lookups return nullptr. The Window object itself stays alive through the shared pointer.
  void drop_window() {
    std::lock_guard lk(mu);
    window_alive = false;
  }
  std::vector<std::pair<std::string, std::string>> take_events() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }
  // Counts the recorded events with this name without consuming them, unlike take_events().
  std::size_t count(const std::string& name) {
    std::lock_guard lk(mu);
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](auto& e) { return e.first == name; }));
  }
};

// A fresh configuration folder for the geometry file, removed at the end.
struct ConfigDir {
  std::filesystem::path dir;
  std::string old;
  bool had_old = false;
  ConfigDir() {
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, which is why it gets tmpl.data().
    std::string tmpl = (std::filesystem::temp_directory_path() / "ovs-winstate-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    // The previous value is kept so the destructor can put it back, or unset the variable if there
    // was none.
    if (const char* o = std::getenv("XDG_CONFIG_HOME")) {
      had_old = true;
      old = o;
    }
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
  // Restores the environment first, then removes the folder. The error_code overload keeps a
  // failed removal from throwing in a destructor.
  ~ConfigDir() {
    if (had_old) ::setenv("XDG_CONFIG_HOME", old.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The path where the geometry code is expected to place its file under XDG_CONFIG_HOME.
  // GeometryFile.PathFollowsXdgConfigHome checks this.
  std::filesystem::path file() const { return dir / "app.quintora.player" / "window.json"; }
};

// A window event of the given kind, with every other member value-initialised.
inline shell::WindowEvent event(shell::WindowEventKind kind) {
  shell::WindowEvent e{};
  e.kind = kind;
  return e;
}

// Calls one command of the table against an application handle and returns its answer.
template <class R>
shell::Answer call(shell::Answer (*fn)(shell::Invoke&, const R&), const shell::App& app,
                   shell::json args = shell::json::object()) {
  // Wraps the body in an Invoke for this application handle and runs the command through
  // lib::run_with_args, which reads its arguments from the body. The default body is an empty
  // object.
  shell::Invoke inv;
  inv.body = std::move(args);
  inv.app = app;
  return lib::run_with_args(fn, inv);
}

}  // namespace fake
