// UI-thread plumbing shared by the GTK shell's files (internal to src/shell).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/shell.h"

namespace shell::ui {

// Records the calling thread as the UI thread and marks the loop as running.
void begin_loop();
// Marks the loop as gone and fails every call still waiting for the UI thread.
void end_loop();
bool on_ui_thread();
bool loop_alive();

// Runs fn on the UI thread later (from any thread). Dropped when the loop is gone.
void post(std::function<void()> fn);

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool failed = false;
};
// Posts fn and waits for it; false when the loop went away first.
bool post_and_wait(std::function<void()> fn);

inline constexpr const char* kLoopGone = "event loop closed";

// Runs fn on the UI thread: inline there, else posted and waited for; fails fast once
// the loop has quit.
template <class T>
Result<T> call(std::function<Result<T>()> fn) {
  if (on_ui_thread()) return fn();
  if (!loop_alive()) return std::unexpected(std::string(kLoopGone));
  auto out = std::make_shared<std::optional<Result<T>>>();
  if (!post_and_wait([out, fn = std::move(fn)] { *out = fn(); }) || !out->has_value())
    return std::unexpected(std::string(kLoopGone));
  return std::move(**out);
}

}  // namespace shell::ui
