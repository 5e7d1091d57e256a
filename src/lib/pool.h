// The async run time under the asynchronous commands: an elastic pool that gives every
// blocking task a thread of its own (idle threads are kept for 10 seconds and reused), up to
// 512 threads; beyond that, tasks wait in order. A long task never starves a short one.
#pragma once

#include <functional>

namespace lib {

void spawn_blocking(std::function<void()> task);

}  // namespace lib
