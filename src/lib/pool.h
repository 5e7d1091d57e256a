// The async run time under the asynchronous commands: an elastic pool that gives every
// blocking task a thread of its own (idle threads are kept for 10 seconds and reused), up to
// 512 threads; beyond that, tasks wait in order. A long task never starves a short one.
#pragma once

#include <cstddef>
#include <functional>

namespace lib {

void spawn_blocking(std::function<void()> task);

struct PoolStats {
  std::size_t threads = 0;   // live pool threads
  std::size_t idle = 0;      // of which waiting for work
  std::size_t queued = 0;    // tasks waiting for a thread
};
PoolStats pool_stats();

}  // namespace lib
