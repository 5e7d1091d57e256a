// The mini window: a small undecorated always-on-top strip that snaps to the edges of its
// monitor's work area and can slide out of sight behind the edge it sticks to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/args.h"
#include "shell/shell.h"

namespace miniwin {

enum class Edge { Left, Right, Top };

// The managed state. Changed only under `mu`, which is never held across a window call.
struct Mini {
  std::mutex mu;
  std::optional<shell::Rect> work_area;  // of the monitor at the last snapping pass
  std::int32_t saved_x = 0;              // outer position before mini mode
  std::int32_t saved_y = 0;
  std::uint32_t saved_w = 0;  // inner size before mini mode
  std::uint32_t saved_h = 0;
  std::optional<bool> was_on_top;  // empty outside mini mode
  bool was_maximized = false;
  bool active = false;
  bool hidden = false;
  bool moved_by_program = false;
  bool auto_hide = false;
  std::optional<Edge> edge;
  // The window's opacity was changed from fully opaque at least once; never cleared.
  bool layered = false;
};

// Move events seen in mini mode, and whether a snapping thread runs or is about to.
extern std::atomic<std::uint64_t> MINI_MOVE_COUNT;
extern std::atomic<bool> SNAP_RUNNING;

inline constexpr double kDefaultWidth = 760;  // logical
inline constexpr double kDefaultHeight = 96;
inline constexpr std::uint32_t kMinWidth = 320, kMaxWidth = 1600;
inline constexpr std::uint32_t kMinHeight = 56, kMaxHeight = 900;
inline constexpr shell::Size kNormalMinSize{480, 320};  // logical, outside mini mode
inline constexpr std::chrono::milliseconds kSnapDebounce{260};
inline constexpr std::int64_t kSnapDistance = 28;
inline constexpr std::int64_t kPeekSliver = 6;
inline constexpr std::int64_t kAdjoinSlack = 2;

// "None", "Some(Left)", "Some(Right)", "Some(Top)": the payload of "mini-edge".
std::string_view edge_text(std::optional<Edge> e);

bool is_active(const shell::App& app);

// Mini size in logical pixels from the optional request: defaults 760 x 96, clamped.
shell::Size mini_size(std::optional<double> width, std::optional<double> height);

// Enters or leaves mini mode. Entering that fails part way puts back what it changed, so
// the window is never left undecorated outside mini mode; leaving that cannot restore the
// decorations stays in mini mode. Errors are the shell's texts.
shell::Result<void> set_mini(const shell::App& app, shell::Window& w, bool on, std::optional<double> width,
                             std::optional<double> height);

// The opacity byte for alpha: clamped to 0.2..1, rounded half away from zero (0 -> 51).
std::uint8_t alpha_byte(double alpha);
void set_opacity(Mini& m, shell::Window& w, double alpha);

// Slides the snapped "main" behind its edge (6 pixels left showing) or back; answers the
// resulting hidden state (false without the window).
bool peek(const shell::App& app, bool hide);

// Where a window at (pos, outer size) snaps in this work area, and the edge it sticks to.
struct Snap {
  shell::Position position;
  std::optional<Edge> edge;
  bool operator==(const Snap&) const = default;
};
Snap compute_snap(shell::Position pos, shell::Size outer, const shell::Rect& work);
// Drops an edge that another monitor adjoins (the window would slide onto it).
std::optional<Edge> drop_adjoined(std::optional<Edge> edge, const shell::Rect& work,
                                  const std::vector<shell::Monitor>& monitors);

// The move branch of the window-event hook: starts at most one snapping thread.
void on_move(const shell::App& app);
// One snapping pass (after the debounce): snap, store the edge, send "mini-edge".
void snap_pass(const shell::App& app);
// The snapping thread: waits until the moves stop for one debounce period, then one pass.
void snap_to_edge(const shell::App& app, std::chrono::milliseconds debounce = kSnapDebounce);

// Commands.
struct MiniArgs {
  bool on = false;
  std::optional<double> width;
  std::optional<double> height;
  static constexpr lib::Field<MiniArgs> fields[] = {
      {"on", &MiniArgs::on}, {"width", &MiniArgs::width}, {"height", &MiniArgs::height}};
};
struct OpacityArgs {
  double alpha = 1;
  static constexpr lib::Field<OpacityArgs> fields[] = {{"alpha", &OpacityArgs::alpha}};
};
struct PeekArgs {
  bool hide = false;
  static constexpr lib::Field<PeekArgs> fields[] = {{"hide", &PeekArgs::hide}};
};
shell::Answer cmd_win_mini(shell::Invoke& inv, const MiniArgs& a);
shell::Answer cmd_win_opacity(shell::Invoke& inv, const OpacityArgs& a);
shell::Answer cmd_win_auto_hide(shell::Invoke& inv, const lib::OnArgs& a);
shell::Answer cmd_win_peek(shell::Invoke& inv, const PeekArgs& a);

}  // namespace miniwin
