/*
 * Cancels download jobs, runs the exit clean-up and keeps the search generation: a counter that
 * only grows, plus a wake counter and condition variable that let waiting searches notice each
 * raise. Job functions share the Jobs mutex, and kill callbacks run outside it.
 */
#include "ytdl/ytdl.h"

#include <condition_variable>
#include <vector>

#include "asr/asr.h"
#include "cast/cast.h"
#include "lib/lib.h"
#include "llm/llm.h"
#include "push/push.h"

namespace ytdl {

bool cancel_job(Jobs& jobs, const std::string& id) {
  std::function<void()> kill;
  {
    std::lock_guard lk(jobs.mu);
    auto it = jobs.map.find(id);
    if (it == jobs.map.end()) return false;
    it->second.cancel->store(true);
    // Copied so the kill runs after the lock is released.
    kill = it->second.kill_tree;
  }
  if (kill) kill();
  return true;
}

void stop_all(const shell::App& app) {
  auto& jobs = app.state<Jobs>();
  std::vector<std::string> ids;
  {
    std::lock_guard lk(jobs.mu);
    ids.reserve(jobs.map.size());
    // The ids are gathered first because cancel_job takes the same non-recursive lock itself.
    for (const auto& [id, job] : jobs.map) ids.push_back(id);
  }
  for (const auto& id : ids) cancel_job(jobs, id);
  asr::cancel();
  llm::cancel();
  cast::stop_session(app.state<cast::Cast>(), true);
  push::stop();
}

namespace {
std::atomic<std::uint64_t> g_generation{0};
std::mutex g_wake_mu;
std::condition_variable g_wake_cv;
std::uint64_t g_wakes = 0;
}  // namespace

std::uint64_t search_gen() { return g_generation.load(); }

bool search_stop(std::uint64_t gen) {
  std::uint64_t cur = g_generation.load();
  // A failed exchange reloads cur; the loop ends with false once another thread has raised it to
  // gen or beyond: cur 5, gen 7 gives true; gen 5 gives false.
  while (gen > cur) {
    if (g_generation.compare_exchange_weak(cur, gen)) {
      {
        std::lock_guard lk(g_wake_mu);
        // Raised under the wait lock so a waiter's predicate check cannot miss it.
        ++g_wakes;
      }
      g_wake_cv.notify_all();
      return true;
    }
  }
  return false;
}

std::uint64_t search_wakes() {
  std::lock_guard lk(g_wake_mu);
  return g_wakes;
}

std::uint64_t wait_search_wake(std::uint64_t seen, std::chrono::milliseconds max) {
  std::unique_lock lk(g_wake_mu);
  // The predicate rules out spurious wakes; on timeout the unchanged count comes back.
  g_wake_cv.wait_for(lk, max, [&] { return g_wakes != seen; });
  return g_wakes;
}

shell::Answer cmd_ytdl_search_gen(shell::Invoke&, const lib::NoArgs&) { return shell::ok(shell::json(search_gen())); }

shell::Answer cmd_ytdl_search_stop(shell::Invoke&, const SearchStopArgs& a) {
  search_stop(a.gen);
  return shell::ok_null();
}

shell::Answer cmd_ytdl_cancel(shell::Invoke& inv, const lib::IdArgs& a) {
  return shell::ok(shell::json(cancel_job(inv.app.state<Jobs>(), a.id)));
}

}  // namespace ytdl
