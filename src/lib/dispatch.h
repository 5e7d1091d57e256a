// The command dispatcher: one table of named commands, each run on the UI thread
// (synchronous) or as one task of the elastic pool (asynchronous), each call answered once.
#pragma once

#include <span>
#include <string_view>

#include "lib/args.h"
#include "shell/shell.h"

namespace lib {

enum class Mode { Sync, Async };

// A command's work: reads its arguments from the call and returns its answer
// (JSON text, or the error text). Use shell::ok to encode a value.
using Handler = shell::Answer (*)(shell::Invoke& inv);

struct Command {
  std::string_view name;
  Mode mode;
  Handler run;
  // The declared arguments (nullptr for a row written by hand, as tests do).
  std::vector<ArgInfo> (*args)() = nullptr;
};

// A table row: the command `name` takes the argument record R and runs `F` on it.
//   lib::command<server::MediaUrlArgs, server::cmd_media_url>("media_url", Mode::Async)
template <class R, shell::Answer (*F)(shell::Invoke&, const R&)>
constexpr Command command(std::string_view name, Mode mode) {
  Handler run = [](shell::Invoke& inv) { return run_with_args(F, inv); };
  return Command{name, mode, run, describe_args<R>};
}

// Runs a command of a table. Returns false for an unknown name; the shell then answers
// "Command <name> not found". A C++ exception escaping a command's work is caught,
// written to standard error and answered "internal error".
bool dispatch(std::span<const Command> table, shell::Invoke& inv);

// How a mode is named to the page's contract: "sync" or "async".
inline std::string_view mode_name(Mode m) { return m == Mode::Sync ? "sync" : "async"; }

using shell::answer_of;
using shell::fail;
using shell::ok;
using shell::ok_null;

}  // namespace lib
