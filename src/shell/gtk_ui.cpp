/*
 * Runs work on the GLib main-loop thread. begin_loop records the calling thread and sets the alive
 * flag. post hands a heap copy of the callable to the default main context, which runs it once and
 * then frees it. post_and_wait registers a Waiter in a shared set, posts a wrapper that runs the
 * callable and marks the waiter done, then blocks until done. end_loop wakes every waiter still
 * registered, with failed set.
 */
#include "shell/gtk_ui.h"

#include <glib.h>

#include <atomic>
#include <set>
#include <thread>

namespace shell::ui {

namespace {

std::atomic<bool> g_alive{false};
std::thread::id g_ui_thread;
std::mutex g_pending_mu;
std::set<std::shared_ptr<Waiter>> g_pending;

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void begin_loop() {
  g_ui_thread = std::this_thread::get_id();
  g_alive = true;
}

void end_loop() {
  g_alive = false;
  std::set<std::shared_ptr<Waiter>> pending;
  {
    std::lock_guard lk(g_pending_mu);
    pending.swap(g_pending);
  }
  for (const auto& w : pending) {
    std::lock_guard lk(w->mu);
    if (!w->done) {
      w->done = true;
      w->failed = true;
    }
    w->cv.notify_all();
  }
}

bool on_ui_thread() { return g_alive && std::this_thread::get_id() == g_ui_thread; }
bool loop_alive() { return g_alive; }

void post(std::function<void()> fn) {
  if (!g_alive) return;
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                             free_posted);
}

bool post_and_wait(std::function<void()> fn) {
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lk(g_pending_mu);
    if (!g_alive) return false;
    g_pending.insert(w);
  }
  post([w, fn = std::move(fn)] {
    {
      std::lock_guard lk(w->mu);
      // Skips fn when end_loop has already failed this waiter, so fn never runs after its caller
      // has been told false.
      if (w->done) return;
    }
    fn();
    {
      std::lock_guard lk(w->mu);
      w->done = true;
    }
    w->cv.notify_all();
  });
  bool ok;
  {
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->done; });
    ok = !w->failed;
  }
  std::lock_guard lk(g_pending_mu);
  g_pending.erase(w);
  return ok;
}

}  // namespace shell::ui
