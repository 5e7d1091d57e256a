/*
 * Holds one replaceable kill function behind a mutex; kill_child copies it under the lock and runs
 * the copy after releasing it.
 */
#include "platform/child_killer.h"

namespace platform {

void set_child_killer(ChildKiller& slot, std::function<void()> kill) {
  std::lock_guard lk(slot.mu);
  slot.kill = std::move(kill);
}

void kill_child(ChildKiller& slot) {
  std::function<void()> kill;
  {
    std::lock_guard lk(slot.mu);
    kill = slot.kill;
  }
  if (kill) kill();
}

}  // namespace platform
