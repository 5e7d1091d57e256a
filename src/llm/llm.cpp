#include "llm/llm.h"

#include <mutex>

namespace llm {

std::atomic<bool> CANCEL{false};

namespace {
std::mutex g_child_mu;
std::function<void()> g_child_kill;
}  // namespace

void set_server_killer(std::function<void()> kill) {
  std::lock_guard lk(g_child_mu);
  g_child_kill = std::move(kill);
}

void cancel() {
  CANCEL.store(true);
  std::function<void()> kill;
  {
    std::lock_guard lk(g_child_mu);
    kill = g_child_kill;
  }
  if (kill) kill();
}

shell::Answer cmd_llm_cancel(shell::Invoke&) {
  cancel();
  return std::string("null");
}

}  // namespace llm
