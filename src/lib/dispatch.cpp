/*
 * Finds a command by its exact name and runs it through run_guarded, which writes any escaping
 * exception to standard error and answers "internal error". Sync rows answer on the calling
 * thread. For Async rows the row is copied and the call is moved into a pool task, and that task
 * answers the call.
 */
#include "lib/dispatch.h"

#include <cstdio>

#include "lib/pool.h"

namespace lib {

static shell::Answer run_guarded(const Command& c, shell::Invoke& inv) {
  try {
    return c.run(inv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvellascope: command %s failed: %s\n", inv.command.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "orvellascope: command %s failed\n", inv.command.c_str());
  }
  return std::unexpected(std::string("internal error"));
}

bool dispatch(std::span<const Command> table, shell::Invoke& inv) {
  const Command* cmd = nullptr;
  for (const auto& c : table)
    if (c.name.size() == inv.command.size() && c.name == inv.command) {
      cmd = &c;
      break;
    }
  if (!cmd) return false;
  if (cmd->mode == Mode::Sync) {
    inv.resolver.answer(run_guarded(*cmd, inv));
    return true;
  }
  Command c = *cmd;
  spawn_blocking([c, call = std::move(inv)]() mutable { call.resolver.answer(run_guarded(c, call)); });
  return true;
}

}  // namespace lib
