// The way to end the child a job is running now: the job sets it while the child runs,
// and a cancel step on another thread may call it at any time.
#pragma once

#include <functional>
#include <mutex>

namespace platform {

struct ChildKiller {
  std::mutex mu;
  std::function<void()> kill;
};

// Registers how to end the running child; an empty function clears the slot.
void set_child_killer(ChildKiller& slot, std::function<void()> kill);

// Calls the registered function, if any, outside the slot's lock.
void kill_child(ChildKiller& slot);

}  // namespace platform
