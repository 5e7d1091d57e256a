#include "llm/llm.h"

#include "platform/child_killer.h"

namespace llm {

std::atomic<bool> CANCEL{false};

namespace {
platform::ChildKiller g_server;
}  // namespace

void set_server_killer(std::function<void()> kill) { platform::set_child_killer(g_server, std::move(kill)); }

void cancel() {
  CANCEL.store(true);
  platform::kill_child(g_server);
}

shell::Answer cmd_llm_cancel(shell::Invoke&, const lib::NoArgs&) {
  cancel();
  return shell::ok_null();
}

}  // namespace llm
