// The video wall: "main" stretched over every monitor, undecorated and on top, and put back
// exactly as it was when the wall is switched off.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/args.h"
#include "shell/shell.h"

namespace wall {

// The managed state: the window as it was before the wall. `was_maximized` present means
// the wall is on.
struct Wall {
  std::mutex mu;
  std::int32_t saved_x = 0;
  std::int32_t saved_y = 0;
  std::uint32_t saved_w = 0;
  std::uint32_t saved_h = 0;
  std::optional<bool> was_maximized;
  bool was_decorated = false;
  bool was_on_top = false;
};

// One monitor as the front end lays the wall out: relative to the wall's top-left corner.
struct WallMonitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  double scale = 1.0;
  bool main = false;
  bool operator==(const WallMonitor&) const = default;
};

struct Layout {
  std::vector<WallMonitor> monitors;  // in the shell's order
  shell::Rect bounds;                 // the union of all monitors
};

// The union of the monitors and each one relative to it; main is the first monitor at the
// position of the window's monitor (the first one when none matches or it is unknown).
Layout layout(const std::vector<shell::Monitor>& monitors, std::optional<shell::Position> window_monitor);

shell::ordered_json to_json(const std::vector<WallMonitor>& monitors);

// How long the window is left to settle before the geometry is applied again.
inline constexpr std::chrono::milliseconds kSettle{150};

// Switches the wall on (answers the monitors) or off (answers an empty list). Runs on a
// worker thread: every window call waits for the UI thread.
shell::Result<std::vector<WallMonitor>> toggle(const shell::App& app, bool on,
                                               std::chrono::milliseconds settle = kSettle);

bool is_on(const shell::App& app);

// win_wall (on: boolean), asynchronous.
shell::Answer cmd_win_wall(shell::Invoke& inv, const lib::OnArgs& a);

}  // namespace wall
