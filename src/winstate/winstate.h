// The main window's life: the remembered geometry ("window.json"), the close gate that lets
// the front end finish before "main" closes, and the clean-up of child work when it is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/identity.h"
#include "lib/args.h"
#include "shell/shell.h"

namespace winstate {

using Clock = std::chrono::steady_clock;

// A close request this soon after the held one passes.
inline constexpr std::chrono::seconds kRepeatWindow{5};
// How long an unanswered held close waits before it closes the window.
inline constexpr std::chrono::milliseconds kDeferredClose{1500};

// Runs `fn` on a detached thread of its own after kDeferredClose.
void defer_on_thread(std::function<void()> fn);

// The managed state of the close gate.
struct Gate {
  std::mutex mu;
  std::optional<Clock::time_point> last_close_request;  // guarded by mu
  std::atomic<bool> allow_close{false};                 // once true, every close passes
  std::atomic<bool> answered{false};                    // the front end acknowledged the newest hold
  // The clock read at each close request, and how a deferred close is scheduled. Tests set
  // their own before the gate is used.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(std::function<void()>)> defer = defer_on_thread;
};

// The saved geometry: outer position and inner size in physical pixels, maximized.
struct Geom {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool max = false;
  bool operator==(const Geom&) const = default;
};

// The application's folder name under the user's configuration folder.
inline constexpr std::string_view kAppIdentifier = identity::kIdentifier;

// "$XDG_CONFIG_HOME/app.quintora.player/window.json" (~/.config when the variable is unset or
// not absolute); an error when neither is known. Does not create the folder.
std::expected<std::filesystem::path, std::string> geometry_path(const shell::App& app);

// Strict reading of the file's text: one object with "x", "y" (signed 32-bit integers), "w",
// "h" (unsigned 32-bit integers) and "max" (boolean); other keys skipped; no key twice; only
// white space after the object. nullopt for anything else.
std::optional<Geom> parse_geometry(std::string_view text);
// {"x":..,"y":..,"w":..,"h":..,"max":..} without blanks.
std::string format_geometry(const Geom& g);
// Writes the file through a temporary file in the same folder and a rename, creating the
// folder first.
std::expected<void, std::string> write_geometry_file(const std::filesystem::path& path, const Geom& g);

std::optional<Geom> load_geometry(const shell::App& app);
// Writes the current geometry of "main" when it should be kept and when it changed.
void save_geometry(const shell::App& app);

// 200..20000 x 150..20000, and the title strip [y, y+40) overlaps some rectangle by at
// least 120 pixels wide and 24 high.
bool geom_visible(const Geom& g, const std::vector<shell::Rect>& rects);
// The rectangle kept for a maximized window on this work area: the saved one while it is
// visible there and no more than 32 pixels larger, else the saved (or 1280 x 760) size
// shrunk to the work area - 16 (at least 200 x 150) and centred. `max` is true.
Geom fit_maximized(const std::optional<Geom>& saved, const shell::Rect& work);
// Whether a rectangle lies wholly inside another.
bool inside(shell::Position p, shell::Size s, const shell::Rect& area);

// Puts "main" where it was, or fits it to its monitor and centres it (the setup hook's work).
void restore_geometry(const shell::App& app);

// ---- hooks ----

// The window-event hook: moves go to the mini window, close requests of "main" to the gate,
// the destruction of "main" to the exit clean-up.
void handle_window_event(const shell::App& app, const std::shared_ptr<shell::Window>& window, shell::WindowEvent& ev);
// The same bound to an application handle, in the shell's hook form.
shell::WindowEventHandler window_event_handler(const shell::App& app);
// The hook in the shell's form for start-up: acts on the application handle that the setup
// hook recorded (attach); events before it are ignored.
void on_window_event(const std::shared_ptr<shell::Window>& window, shell::WindowEvent& ev);
// Records the application handle that on_window_event acts on (setup does it first).
void attach(const shell::App& app);
// The setup hook: runs once on the UI thread when "main" exists; records the application
// handle for the window-event hook and restores the geometry.
void setup(const shell::App& app);

// The close gate for one close request of "main" (also saves the geometry).
void on_close_requested(const shell::App& app, shell::Window& window, shell::WindowEvent& ev);
// What a deferred close does when it wakes.
void deferred_close(const shell::App& app);
// Stops every child activity (jobs, speech, language model, cast, push), then starts a
// waiting update installer.
void exit_cleanup(const shell::App& app);
// The web process died: leave the video wall and mini mode (the shell then reloads the page).
void on_web_process_crash(const shell::App& app);

// ---- commands ----
shell::Answer cmd_win_close(shell::Invoke& inv, const lib::NoArgs& a);
shell::Answer cmd_win_close_ack(shell::Invoke& inv, const lib::NoArgs& a);
shell::Answer cmd_app_busy(shell::Invoke& inv, const lib::NoArgs& a);
// update_install: now = false does nothing; now = true starts the waiting installer (with a
// restart), stops child work, saves the geometry and ends the program with code 0.
struct NowArgs {
  bool now = false;
  static constexpr lib::Field<NowArgs> fields[] = {{"now", &NowArgs::now}};
};
shell::Answer cmd_update_install(shell::Invoke& inv, const NowArgs& a);

}  // namespace winstate
