/*
 * Holds the speech engine's cancel flag and child slot; cancel() sets the flag before ending the
 * child, and asr_cancel answers null.
 */
#include "asr/asr.h"

#include "platform/child_killer.h"

namespace asr {

std::atomic<bool> CANCEL{false};

namespace {
platform::ChildKiller g_child;
}  // namespace

void set_child_killer(std::function<void()> kill) { platform::set_child_killer(g_child, std::move(kill)); }

void cancel() {
  CANCEL.store(true);
  platform::kill_child(g_child);
}

shell::Answer cmd_asr_cancel(shell::Invoke&, const lib::NoArgs&) {
  cancel();
  return shell::ok_null();
}

}  // namespace asr
