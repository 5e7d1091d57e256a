/*
 * Builds the video-wall layout from the shell's monitor list and moves "main" into and out of it.
 * layout computes the union of all monitors in 64-bit arithmetic and places each monitor relative
 * to its top-left corner, marking one as main. switch_on records the window's pre-wall geometry in
 * the shared Wall state, then strips decorations, pins the window on top and applies the union
 * bounds twice around a settle pause. switch_off swaps that record out, which is what makes is_on
 * report false, and puts the window back. toggle picks the direction, and cmd_win_wall answers the
 * monitor list as JSON.
 */
#include "wall/wall.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "lib/lib.h"
#include "platform/text.h"

namespace wall {
namespace {
// Offsets and sizes are computed in 64 bits and clamped back to the 32-bit fields, so extreme
// monitor coordinates cannot wrap.
std::int32_t sat32(std::int64_t v) { return platform::saturate_cast<std::int32_t>(v); }
std::uint32_t sat_u32(std::int64_t v) { return platform::saturate_cast<std::uint32_t>(v); }
}  // namespace

Layout layout(const std::vector<shell::Monitor>& monitors, std::optional<shell::Position> window_monitor) {
  Layout out;
  if (monitors.empty()) return out;
  // The extremes start at the opposite limits so the first monitor replaces them. Example: (0,0)
  // 1920x1080 and (1920,-200) 1280x1024 give left 0, top -200, right 3200, bottom 1080.
  std::int64_t left = std::numeric_limits<std::int64_t>::max(), top = left;
  std::int64_t right = std::numeric_limits<std::int64_t>::min(), bottom = right;
  for (const auto& m : monitors) {
    left = std::min<std::int64_t>(left, m.position.x);
    top = std::min<std::int64_t>(top, m.position.y);
    right = std::max<std::int64_t>(right, std::int64_t{m.position.x} + m.size.width);
    bottom = std::max<std::int64_t>(bottom, std::int64_t{m.position.y} + m.size.height);
  }
  // main stays 0 when the window's monitor is unknown or matches no position; if two monitors
  // share a position, the first one wins.
  std::size_t main = 0;
  if (window_monitor)
    for (std::size_t i = 0; i < monitors.size(); ++i)
      if (monitors[i].position == *window_monitor) {
        main = i;
        break;
      }
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    // In the example above, the first monitor lands at (0,200) and the second at (1920,0) inside a
    // 3200x1280 wall.
    out.monitors.push_back(
        {sat32(m.position.x - left), sat32(m.position.y - top), m.size.width, m.size.height, m.scale, i == main});
  }
  // right and bottom come from at least one monitor, so the differences are not negative for
  // non-negative sizes; the bounds keep absolute coordinates so the window can be placed with
  // them.
  out.bounds = {{sat32(left), sat32(top)}, {sat_u32(right - left), sat_u32(bottom - top)}};
  return out;
}

shell::ordered_json to_json(const std::vector<WallMonitor>& monitors) {
  shell::ordered_json a = shell::ordered_json::array();
  for (const auto& m : monitors) {
    shell::ordered_json o;
    o["x"] = m.x;
    o["y"] = m.y;
    o["w"] = m.w;
    o["h"] = m.h;
    o["scale"] = m.scale;
    o["main"] = m.main;
    a.push_back(std::move(o));
  }
  return a;
}

bool is_on(const shell::App& app) {
  // The wall is on exactly while was_maximized holds a value; switch_on sets it and switch_off
  // empties it.
  auto& s = app.state<Wall>();
  std::lock_guard lk(s.mu);
  return s.was_maximized.has_value();
}

static shell::Result<std::vector<WallMonitor>> switch_on(const shell::App& app, shell::Window& w,
                                                         std::chrono::milliseconds settle) {
  auto list = w.available_monitors();
  if (!list) return std::unexpected(list.error());
  std::optional<shell::Position> here;
  // A failed or empty current-monitor query leaves `here` unset, so the first monitor becomes
  // main.
  if (auto cur = w.current_monitor(); cur && *cur) here = (**cur).position;
  Layout lay = layout(*list, here);

  auto pos = w.outer_position();
  if (!pos) return std::unexpected(pos.error());
  auto size = w.inner_size();
  if (!size) return std::unexpected(size.error());
  // A failed query falls back to the plain state: not maximized, decorated, not on top; these are
  // the values switch_off restores.
  const bool maximized = w.is_maximized().value_or(false);
  const bool decorated = w.is_decorated().value_or(true);
  const bool on_top = w.is_always_on_top().value_or(false);
  {
    auto& s = app.state<Wall>();
    std::lock_guard lk(s.mu);
    // Only the first switch_on records; calling it again while the wall is on keeps the pre-wall
    // geometry instead of saving the wall's own.
    if (!s.was_maximized) {
      s.saved_x = pos->x;
      s.saved_y = pos->y;
      s.saved_w = size->width;
      s.saved_h = size->height;
      s.was_maximized = maximized;
      s.was_decorated = decorated;
      s.was_on_top = on_top;
    }
  }
  (void)w.set_fullscreen(false);
  (void)w.unmaximize();
  (void)w.set_decorations(false);
  (void)w.set_always_on_top(true);
  // A failure here returns after the record was made, so is_on stays true and a later switch-off
  // still restores the window.
  if (auto r = w.set_position(lay.bounds.position); !r) return std::unexpected(r.error());
  if (auto r = w.set_size(lay.bounds.size); !r) return std::unexpected(r.error());
  // After the pause the same bounds are applied again, ignoring errors, so the final geometry is
  // the wall's even if the earlier calls were adjusted while taking effect.
  std::this_thread::sleep_for(settle);
  (void)w.set_position(lay.bounds.position);
  (void)w.set_size(lay.bounds.size);
  (void)w.set_focus();
  return lay.monitors;
}

static void switch_off(const shell::App& app, shell::Window& w) {
  auto& s = app.state<Wall>();
  std::optional<bool> was_maximized;
  bool decorated, on_top;
  shell::Position pos;
  shell::Size size;
  {
    std::lock_guard lk(s.mu);
    // Swapping under the lock empties the record, so two concurrent switch-offs cannot both
    // restore.
    was_maximized.swap(s.was_maximized);
    decorated = s.was_decorated;
    on_top = s.was_on_top;
    pos = {s.saved_x, s.saved_y};
    size = {s.saved_w, s.saved_h};
  }
  // Nothing was recorded, so the wall was not on; only the on-top flag is dropped.
  if (!was_maximized) {
    (void)w.set_always_on_top(false);
    return;
  }
  (void)w.set_always_on_top(on_top);
  (void)w.set_decorations(decorated);
  (void)w.set_position(pos);
  (void)w.set_size(size);
  // Maximize comes after position and size, so leaving the maximized state later returns to the
  // saved rectangle.
  if (*was_maximized) (void)w.maximize();
}

shell::Result<std::vector<WallMonitor>> toggle(const shell::App& app, bool on, std::chrono::milliseconds settle) {
  // Only the main-window lookup and switch_on can fail; switch-off always answers an empty list.
  auto w = lib::main_window(app);
  if (!w) return std::unexpected(w.error());
  if (on) return switch_on(app, **w, settle);
  switch_off(app, **w);
  return std::vector<WallMonitor>{};
}

shell::Answer cmd_win_wall(shell::Invoke& inv, const lib::OnArgs& a) {
  // Uses the default kSettle pause.
  OVS_TRY(list, toggle(inv.app, a.on));
  return shell::ok(to_json(list));
}

}  // namespace wall
