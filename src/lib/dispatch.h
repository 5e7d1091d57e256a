// The command dispatcher: one table of named commands, each run on the UI thread
// (synchronous) or as one task of the elastic pool (asynchronous), each call answered once.
#pragma once

#include <span>
#include <string_view>

#include "shell/shell.h"

namespace lib {

enum class Mode { Sync, Async };

// A command's work: reads its arguments from the call and returns its answer
// (JSON text, or the error text). Use lib::ok to encode a value.
using Handler = shell::Answer (*)(shell::Invoke& inv);

struct Command {
  std::string_view name;
  Mode mode;
  Handler run;
};

// The command table (command_table.cpp).
std::span<const Command> command_table();

// The dispatcher hook. Returns false for an unknown name; the shell then answers
// "Command <name> not found". A C++ exception escaping a command's work is caught,
// written to standard error and answered "internal error".
bool invoke_handler(shell::Invoke& inv);

// Runs a command against a given table (tests use their own tables).
bool dispatch(std::span<const Command> table, shell::Invoke& inv);

inline shell::Answer ok(const shell::json& v) { return v.dump(-1, ' ', false, shell::json::error_handler_t::replace); }
inline shell::Answer ok(const shell::ordered_json& v) {
  return v.dump(-1, ' ', false, shell::ordered_json::error_handler_t::replace);
}
inline shell::Answer ok_null() { return std::string("null"); }
inline shell::Answer fail(std::string text) { return std::unexpected(std::move(text)); }

// Turns an expected value into an answer with `encode` for the value.
template <class T, class F>
shell::Answer answer_of(const std::expected<T, std::string>& r, F encode) {
  if (!r) return std::unexpected(r.error());
  return ok(encode(*r));
}

}  // namespace lib
