// The close gate of "main", the window-event hook and the clean-up when "main" is gone.
#include <cstdio>
#include <system_error>
#include <thread>

#include "download/download.h"
#include "lib/lib.h"
#include "miniwin/miniwin.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "update/update.h"
#include "wall/wall.h"
#include "winstate/winstate.h"
#include "ytdl/ytdl.h"

namespace winstate {

void defer_on_thread(std::function<void()> fn) {
  // The function is moved into the detached thread, which waits kDeferredClose before running it.
  auto started = platform::spawn_detached("deferred-close", [fn = std::move(fn)] {
    std::this_thread::sleep_for(kDeferredClose);
    fn();
  });
  // Without the thread the held close simply waits for the front end or a second request.
  if (!started) std::fprintf(stderr, "orvellascope: deferred close not started: %s\n", started.error().c_str());
}

void on_close_requested(const shell::App& app, shell::Window& window, shell::WindowEvent& ev) {
  auto& gate = app.state<Gate>();
  // Time is read once before locking, so the comparisons below all use the same instant.
  const auto now = gate.now();
  bool hold = false;
  {
    std::lock_guard lk(gate.mu);
    // A close passes once the gate is released, or when it repeats within kRepeatWindow of the
    // held one; an instant earlier than the recorded request also passes, so a clock that steps
    // back cannot hold the window forever.
    if (gate.allow_close.load()) {
      // released: every close passes
    } else if (gate.last_close_request &&
               (now < *gate.last_close_request || now - *gate.last_close_request < kRepeatWindow)) {
      // the user insists
    } else {
      // Only held requests are recorded, so the repeat window is measured from the request that
      // was held.
      gate.last_close_request = now;
      hold = true;
    }
  }
  if (hold) {
    // Resetting `answered` lets the front end's acknowledgement of this event cancel the deferred
    // close.
    ev.prevent_close->store(true);
    gate.answered.store(false);
    if (window.is_minimized().value_or(false)) {
      (void)window.unminimize();
      (void)window.set_focus();
    }
    // The front end is told after the window is brought back from minimized, then deferred_close
    // is scheduled as a fallback.
    app.emit("close-requested", shell::json(nullptr));
    gate.defer([app] { deferred_close(app); });
  }
  // Geometry is saved on every close request, whether held or passed.
  save_geometry(app);
}

void deferred_close(const shell::App& app) {
  auto& gate = app.state<Gate>();
  // Gives up when the front end answered, the gate is already open, or a download is busy; in the
  // last case the window stays open until a further request.
  if (gate.answered.load() || gate.allow_close.load() || download::is_busy(app)) return;
  // The gate opens before close() so that on_close_requested lets this close through.
  gate.allow_close.store(true);
  if (auto w = lib::main_window(app)) (void)(*w)->close();
}

void exit_cleanup(const shell::App& app) {
  // Downloads are stopped first; the waiting installer then starts without a restart, and its
  // error, such as "no update", is ignored.
  ytdl::stop_all(app);
  (void)update::install_update(app, false);
}

shell::Answer cmd_update_install(shell::Invoke& inv, const NowArgs& a) {
  // Without `now` nothing happens here; the installer waits for exit_cleanup when "main" is
  // destroyed.
  if (!a.now) return shell::ok_null();
  // Installation is started before anything is stopped, so a failure answers the error and the
  // program keeps running.
  if (auto r = update::install_update(inv.app, true); !r) return shell::fail(r.error());
  ytdl::stop_all(inv.app);
  save_geometry(inv.app);
  platform::exit_now(0);
}

void on_web_process_crash(const shell::App& app) {
  // The wall and mini mode are left so the window gets its normal geometry back.
  if (wall::is_on(app)) (void)wall::toggle(app, false);
  if (miniwin::is_active(app))
    if (auto w = lib::main_window(app)) (void)miniwin::set_mini(app, **w, false, std::nullopt, std::nullopt);
}

void handle_window_event(const shell::App& app, const std::shared_ptr<shell::Window>& window, shell::WindowEvent& ev) {
  // Moved is forwarded for any window; close and destroy are acted on only for "main".
  switch (ev.kind) {
    case shell::WindowEventKind::Moved:
      miniwin::on_move(app);
      break;
    case shell::WindowEventKind::CloseRequested:
      if (window && window->label() == "main") on_close_requested(app, *window, ev);
      break;
    case shell::WindowEventKind::Destroyed:
      if (window && window->label() == "main") exit_cleanup(app);
      break;
    default:
      break;
  }
}

shell::WindowEventHandler window_event_handler(const shell::App& app) {
  return [app](const std::shared_ptr<shell::Window>& w, shell::WindowEvent& ev) { handle_window_event(app, w, ev); };
}

namespace {
// Holds the app for on_window_event, which is not given one; events before attach are dropped.
std::mutex g_attached_mu;
std::optional<shell::App> g_attached;
}  // namespace

void attach(const shell::App& app) {
  std::lock_guard lk(g_attached_mu);
  g_attached = app;
}

void on_window_event(const std::shared_ptr<shell::Window>& window, shell::WindowEvent& ev) {
  std::optional<shell::App> app;
  {
    std::lock_guard lk(g_attached_mu);
    // The app is copied under the lock and handled outside it, so event handlers never run while
    // holding g_attached_mu.
    app = g_attached;
  }
  if (app) handle_window_event(*app, window, ev);
}

shell::Answer cmd_win_close(shell::Invoke& inv, const lib::NoArgs&) {
  // Opening the gate first lets the resulting close request pass on_close_requested without being
  // held.
  inv.app.state<Gate>().allow_close.store(true);
  OVS_TRY(w, lib::main_window(inv.app));
  if (auto r = w->close(); !r) return shell::fail(r.error());
  return shell::ok_null();
}

shell::Answer cmd_win_close_ack(shell::Invoke& inv, const lib::NoArgs&) {
  // After this, deferred_close returns without closing.
  inv.app.state<Gate>().answered.store(true);
  return shell::ok_null();
}

shell::Answer cmd_app_busy(shell::Invoke& inv, const lib::NoArgs&) {
  // Answers whether a download is busy as a JSON boolean.
  return shell::ok(shell::json(download::is_busy(inv.app)));
}

}  // namespace winstate
