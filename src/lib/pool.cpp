/*
 * Runs blocking tasks on one process-wide pool that shares a mutex-guarded FIFO queue.
 * spawn_blocking queues under the lock, then either wakes a waiting worker or counts and starts a
 * new detached one, up to kMaxThreads. Workers run each task outside the lock, log any exception,
 * and retire after kIdleKeep without work.
 */
#include "lib/pool.h"
#include "platform/thread.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace lib {
namespace {

constexpr std::size_t kMaxThreads = 512;
constexpr auto kIdleKeep = std::chrono::seconds(10);

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;

  void worker() {
    std::unique_lock lk(mu);
    for (;;) {
      while (queue.empty()) {
        ++idle;
        bool woke = cv.wait_for(lk, kIdleKeep, [&] { return !queue.empty(); });
        --idle;
        // A timeout with the queue still empty retires the thread; threads is lowered under the
        // lock so spawn_blocking sees the true count.
        if (!woke) {
          --threads;
          return;
        }
      }
      auto task = std::move(queue.front());
      queue.pop_front();
      lk.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "orvellascope: task failed: %s\n", e.what());
      } catch (...) {
        std::fputs("orvellascope: task failed\n", stderr);
      }
      // Destroys the task and its captures before the lock is taken again.
      task = nullptr;
      lk.lock();
    }
  }
};

// Built once and never destroyed: detached workers may still run while the process exits.
Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

void spawn_blocking(std::function<void()> task) {
  Pool& p = pool();
  std::unique_lock lk(p.mu);
  p.queue.push_back(std::move(task));
  // One idle worker per queued task, or the cap reached, means waking one is enough: with 1 idle
  // and 1 queued, no thread starts.
  if (p.idle >= p.queue.size() || p.threads >= kMaxThreads) {
    p.cv.notify_one();
    return;
  }
  ++p.threads;
  lk.unlock();
  // The lambda holds a reference to the pool, which is never destroyed, so it stays valid in the
  // detached thread.
  if (auto started = platform::spawn_detached("pool", [&p] { p.worker(); }); !started) {
    lk.lock();
    --p.threads;
    if (p.threads == 0) {
      // No thread at all can run the queue: run this task here rather than lose it.
      auto t = std::move(p.queue.back());
      p.queue.pop_back();
      lk.unlock();
      std::fprintf(stderr, "orvellascope: failed to spawn thread: %s\n", started.error().c_str());
      t();
    }
  }
}

}  // namespace lib
