/*
 * Switches the main window into a small undecorated always-on-top mini mode and back, snaps it to
 * work-area edges after the user drags it, and slides it mostly off that edge on request. enter
 * undoes its own steps when one fails; leave restores the saved geometry, or stays in mini mode if
 * decorations cannot return. Each user move bumps a counter and at most one detached thread waits
 * for moves to stop before snap_pass stores the edge and work area that peek uses. Shared state
 * lives in Mini under its mutex, and moved_by_program makes on_move skip moves the code itself
 * caused.
 */
#include "miniwin/miniwin.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>

#include "lib/lib.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace miniwin {

// Counts user moves; snap_to_edge compares it across a sleep to tell when moving has stopped.
std::atomic<std::uint64_t> MINI_MOVE_COUNT{0};
// on_move's exchange lets only one snap thread wait at a time; it is cleared before the pass, or
// when the thread cannot start, so a later move can start another.
std::atomic<bool> SNAP_RUNNING{false};

namespace {

std::int32_t sat32(std::int64_t v) { return platform::saturate_cast<std::int32_t>(v); }
std::int64_t abs64(std::int64_t v) { return v < 0 ? -v : v; }

constexpr shell::Size kMiniMinSize{kMinWidth, kMinHeight};

shell::Result<void> enter(Mini& m, shell::Window& w, std::optional<double> width, std::optional<double> height) {
  // The prior states are read before unmaximize and fullscreen-off so undo and leave can restore
  // them.
  const bool on_top = w.is_always_on_top().value_or(false);
  const bool maximized = w.is_maximized().value_or(false);
  const bool fullscreen = w.is_fullscreen().value_or(false);
  (void)w.unmaximize();
  (void)w.set_fullscreen(false);

  // Puts back what the steps below changed when a later one fails.
  bool decorations_off = false, min_changed = false, resized = false;
  shell::Position pos;
  shell::Size size;
  // Each flag is set before its step, so a step that fails partway is still undone.
  auto undo = [&] {
    if (min_changed) (void)w.set_min_size(kNormalMinSize);
    if (decorations_off) (void)w.set_decorations(true);
    if (resized) (void)w.set_size(size);
    if (fullscreen) (void)w.set_fullscreen(true);
    else if (maximized) (void)w.maximize();
  };

  // Read after unmaximizing, so the saved geometry is the normal window's.
  auto p = w.outer_position();
  auto s = w.inner_size();
  if (!p || !s) {
    undo();
    return std::unexpected(!p ? p.error() : s.error());
  }
  pos = *p;
  size = *s;
  decorations_off = true;
  if (auto r = w.set_decorations(false); !r) {
    undo();
    return r;
  }
  min_changed = true;
  (void)w.set_min_size(kMiniMinSize);
  const shell::Size logical = mini_size(width, height);
  // Logical size times scale gives physical pixels: 400×240 at scale 1.5 becomes 600×360.
  const double scale = w.scale_factor().value_or(1.0);
  const shell::Size physical{static_cast<std::uint32_t>(std::lround(logical.width * scale)),
                             static_cast<std::uint32_t>(std::lround(logical.height * scale))};
  resized = true;
  if (auto r = w.set_size(physical); !r) {
    undo();
    return r;
  }
  (void)w.set_always_on_top(true);
  (void)w.set_shadow(true);

  // Saved geometry and active are stored only once every earlier step has succeeded.
  std::lock_guard lk(m.mu);
  m.saved_x = pos.x;
  m.saved_y = pos.y;
  m.saved_w = size.width;
  m.saved_h = size.height;
  m.was_on_top = on_top;
  m.was_maximized = maximized;
  m.active = true;
  m.moved_by_program = false;
  return {};
}

shell::Result<void> leave(Mini& m, shell::Window& w) {
  std::optional<shell::Rect> work_area;
  std::optional<Edge> edge;
  bool hidden = false;
  shell::Position pos;
  shell::Size size;
  std::optional<bool> was_on_top;
  bool was_maximized = false;
  {
    // State is taken and cleared in one locked step; swap leaves m.was_on_top empty and carries
    // the saved value out.
    std::lock_guard lk(m.mu);
    hidden = m.hidden;
    edge = m.edge;
    work_area = m.work_area;
    m.active = false;
    m.hidden = false;
    m.edge.reset();
    m.work_area.reset();
    m.moved_by_program = false;
    pos = {m.saved_x, m.saved_y};
    size = {m.saved_w, m.saved_h};
    was_on_top.swap(m.was_on_top);
    was_maximized = m.was_maximized;
  }
  (void)w.set_min_size(kNormalMinSize);
  if (auto r = w.set_decorations(true); !r) {
    // Still undecorated: stay in mini mode so that leaving can be tried again.
    (void)w.set_min_size(kMiniMinSize);
    std::lock_guard lk(m.mu);
    if (!m.active) {
      m.active = true;
      m.hidden = hidden;
      m.edge = edge;
      m.work_area = work_area;
      m.was_on_top = was_on_top;
    }
    return r;
  }
  // Opacity returns to full before the geometry; set_opacity touches nothing if the window was
  // never translucent.
  set_opacity(m, w, 1.0);
  // was_on_top holds a value only after enter stored one, so position, size, on-top and maximize
  // are restored only then.
  if (was_on_top) {
    (void)w.set_position(pos);
    (void)w.set_size(size);
    (void)w.set_always_on_top(*was_on_top);
    if (was_maximized) (void)w.maximize();
  }
  return {};
}

// On spawn failure the flag is cleared so the next move can try again; the error only goes to
// stderr.
void start_snap_thread(const shell::App& app) {
  if (auto started = platform::spawn_detached("snap", [app] { snap_to_edge(app); }); !started) {
    SNAP_RUNNING.store(false);
    std::fprintf(stderr, "orvellascope: snapping thread not started: %s\n", started.error().c_str());
  }
}

}  // namespace

std::string_view edge_text(std::optional<Edge> e) {
  if (!e) return "None";
  switch (*e) {
    case Edge::Left:
      return "Some(Left)";
    case Edge::Right:
      return "Some(Right)";
    case Edge::Top:
      return "Some(Top)";
  }
  return "None";
}

bool is_active(const shell::App& app) {
  auto& m = app.state<Mini>();
  std::lock_guard lk(m.mu);
  return m.active;
}

shell::Size mini_size(std::optional<double> width, std::optional<double> height) {
  const double w = std::clamp(width.value_or(kDefaultWidth), double{kMinWidth}, double{kMaxWidth});
  const double h = std::clamp(height.value_or(kDefaultHeight), double{kMinHeight}, double{kMaxHeight});
  return {static_cast<std::uint32_t>(std::lround(w)), static_cast<std::uint32_t>(std::lround(h))};
}

shell::Result<void> set_mini(const shell::App& app, shell::Window& w, bool on, std::optional<double> width,
                             std::optional<double> height) {
  auto& m = app.state<Mini>();
  {
    std::lock_guard lk(m.mu);
    if (m.active == on) return {};
  }
  return on ? enter(m, w, width, height) : leave(m, w);
}

std::uint8_t alpha_byte(double alpha) {
  // Alpha is clamped to 0.2..1 first: 0.5 gives 127.5, rounded to 128, and 0.1 is raised to 0.2,
  // giving 51.
  const double a = std::min(1.0, std::max(0.2, alpha));
  return static_cast<std::uint8_t>(std::clamp(std::round(a * 255.0), 0.0, 255.0));
}

void set_opacity(Mini& m, shell::Window& w, double alpha) {
  const std::uint8_t byte = alpha_byte(alpha);
  {
    std::lock_guard lk(m.mu);
    // layered records that the window was ever made translucent; a later 255 is still applied so
    // it turns opaque again.
    if (byte < 255) m.layered = true;
    else if (!m.layered) return;  // never made translucent: leave the window untouched
  }
  (void)w.set_opacity(byte / 255.0);
}

// Returns the hidden state after the call; it changes nothing unless mini mode is active with
// auto-hide on, an edge and work area are stored, and hide differs from the current state.
bool peek(const shell::App& app, bool hide) {
  auto win = lib::main_window(app);
  if (!win) return false;
  shell::Window& w = **win;
  auto& m = app.state<Mini>();
  shell::Rect wa;
  Edge edge;
  bool hidden;
  {
    std::lock_guard lk(m.mu);
    hidden = m.hidden;
    if (!m.edge || !m.work_area || !m.active || !m.auto_hide || m.hidden == hide) return hidden;
    wa = *m.work_area;
    edge = *m.edge;
  }
  auto p = w.outer_position();
  auto s = w.outer_size();
  if (!p || !s) return hidden;
  const std::int64_t x = p->x, y = p->y, ww = s->width, wh = s->height;
  const std::int64_t WX = wa.position.x, WY = wa.position.y, WW = wa.size.width;
  std::int64_t nx = x, ny = y;
  // Hiding leaves kPeekSliver pixels inside the work area, e.g. on the left x = WX - width +
  // kPeekSliver; showing puts the window flush against the edge.
  switch (edge) {
    case Edge::Left:
      nx = hide ? WX - ww + kPeekSliver : WX;
      break;
    case Edge::Right:
      nx = hide ? WX + WW - kPeekSliver : WX + WW - ww;
      break;
    case Edge::Top:
      ny = hide ? WY - wh + kPeekSliver : WY;
      break;
  }
  {
    std::lock_guard lk(m.mu);
    // Set before set_position so on_move skips the move this causes.
    m.moved_by_program = true;
    m.hidden = hide;
  }
  (void)w.set_position({sat32(nx), sat32(ny)});
  return hide;
}

// Right is tried before left, so it wins when both are near; top is the edge only without a side,
// and bottom aligns but is never an edge. A 400-wide window at x 1515 in an area ending at 1920 is
// 5 px off the right and, within kSnapDistance, moves to 1520 with edge Right.
Snap compute_snap(shell::Position pos, shell::Size outer, const shell::Rect& work) {
  const std::int64_t x = pos.x, y = pos.y, w = outer.width, h = outer.height;
  const std::int64_t WX = work.position.x, WY = work.position.y;
  const std::int64_t R = WX + work.size.width, B = WY + work.size.height;
  std::optional<Edge> edge;
  std::int64_t nx = x, ny = y;
  if (abs64(R - (x + w)) <= kSnapDistance) {
    nx = R - w;
    edge = Edge::Right;
  } else if (abs64(x - WX) <= kSnapDistance) {
    nx = WX;
    edge = Edge::Left;
  }
  if (abs64(y - WY) <= kSnapDistance) {
    ny = WY;
    if (!edge) edge = Edge::Top;
  }
  if (abs64(B - (y + h)) <= kSnapDistance) ny = B - h;
  // The clamp keeps the window inside the area; max(WX, R - w) pins a window wider than the area
  // to its left side.
  nx = std::clamp(nx, WX, std::max(WX, R - w));
  ny = std::clamp(ny, WY, std::max(WY, B - h));
  return {{sat32(nx), sat32(ny)}, edge};
}

// Clears the edge when a monitor's facing side lies within kAdjoinSlack of that work-area edge and
// the monitor overlaps the area along it.
std::optional<Edge> drop_adjoined(std::optional<Edge> edge, const shell::Rect& work,
                                  const std::vector<shell::Monitor>& monitors) {
  if (!edge) return edge;
  const std::int64_t WX = work.position.x, WY = work.position.y;
  const std::int64_t R = WX + work.size.width, B = WY + work.size.height;
  for (const auto& mon : monitors) {
    const std::int64_t mx = mon.position.x, my = mon.position.y, mw = mon.size.width, mh = mon.size.height;
    const bool vertical = my < B && my + mh > WY;
    const bool horizontal = mx < R && mx + mw > WX;
    switch (*edge) {
      case Edge::Left:
        if (vertical && abs64(mx + mw - WX) <= kAdjoinSlack) return std::nullopt;
        break;
      case Edge::Right:
        if (vertical && abs64(mx - R) <= kAdjoinSlack) return std::nullopt;
        break;
      case Edge::Top:
        if (horizontal && abs64(my + mh - WY) <= kAdjoinSlack) return std::nullopt;
        break;
    }
  }
  return edge;
}

void on_move(const shell::App& app) {
  auto& m = app.state<Mini>();
  {
    std::lock_guard lk(m.mu);
    if (!m.active) return;
    // The flag absorbs exactly one move event, the one the program caused.
    if (m.moved_by_program) {
      m.moved_by_program = false;
      return;
    }
  }
  MINI_MOVE_COUNT.fetch_add(1);
  if (!SNAP_RUNNING.exchange(true)) start_snap_thread(app);
}

void snap_to_edge(const shell::App& app, std::chrono::milliseconds debounce) {
  // Loops until one full debounce period passes with no new move.
  for (;;) {
    const auto seen = MINI_MOVE_COUNT.load();
    std::this_thread::sleep_for(debounce);
    if (MINI_MOVE_COUNT.load() == seen) break;
  }
  // Cleared before the pass so a move during it starts a fresh thread.
  SNAP_RUNNING.store(false);
  snap_pass(app);
}

void snap_pass(const shell::App& app) {
  auto win = lib::main_window(app);
  if (!win) return;
  shell::Window& w = **win;
  auto& m = app.state<Mini>();
  // Past the window lookup, every path emits mini-edge, so a listener always learns the current
  // edge.
  auto send = [&](std::optional<Edge> e) { app.emit("mini-edge", shell::json(std::string(edge_text(e)))); };
  {
    std::unique_lock lk(m.mu);
    if (!m.active || m.hidden) {
      auto e = m.edge;
      lk.unlock();
      send(e);
      return;
    }
  }
  auto pos = w.outer_position();
  auto size = w.outer_size();
  auto mon = w.current_monitor();
  if (!pos || !size || !mon || !*mon) {
    send(std::nullopt);
    return;
  }
  const shell::Rect wa = (**mon).work_area;
  Snap snap = compute_snap(*pos, *size, wa);
  if (snap.edge)
    if (auto all = w.available_monitors()) snap.edge = drop_adjoined(snap.edge, wa, *all);
  bool move = false;
  {
    std::lock_guard lk(m.mu);
    // Checked again under the lock because the window was read without it.
    if (!m.active) {
      // Mini mode ended during the pass: nothing to store or move.
      snap.edge.reset();
    } else {
      m.edge = snap.edge;
      m.work_area = wa;
      // Moved only when the snapped position differs, and flagged so on_move ignores the resulting
      // event.
      move = snap.position != *pos;
      if (move) m.moved_by_program = true;
    }
  }
  if (move) (void)w.set_position(snap.position);
  send(snap.edge);
}

// ---------------------------------------------------------------------------

shell::Answer cmd_win_mini(shell::Invoke& inv, const MiniArgs& a) {
  OVS_TRY(w, lib::main_window(inv.app));
  if (auto r = set_mini(inv.app, *w, a.on, a.width, a.height); !r) return shell::fail(r.error());
  return shell::ok_null();
}

shell::Answer cmd_win_opacity(shell::Invoke& inv, const OpacityArgs& a) {
  OVS_TRY(w, lib::main_window(inv.app));
  set_opacity(inv.app.state<Mini>(), *w, a.alpha);
  return shell::ok_null();
}

shell::Answer cmd_win_auto_hide(shell::Invoke& inv, const lib::OnArgs& a) {
  auto& m = inv.app.state<Mini>();
  std::lock_guard lk(m.mu);
  m.auto_hide = a.on;
  return shell::ok_null();
}

shell::Answer cmd_win_peek(shell::Invoke& inv, const PeekArgs& a) {
  OVS_TRY(w, lib::main_window(inv.app));
  return shell::ok(shell::json(peek(inv.app, a.hide)));
}

}  // namespace miniwin
