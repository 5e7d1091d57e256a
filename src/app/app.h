// The assembly: the command table over every module, the managed states, start-up and the
// second-launch hand-over. Nothing below src/app includes this header.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "lib/dispatch.h"
#include "shell/shell.h"

namespace app {

// The one table of the front end's commands (command_table.cpp).
std::span<const lib::Command> command_table();

// The dispatcher hook over that table. Returns false for an unknown name; the shell then
// answers "Command <name> not found".
bool invoke_handler(shell::Invoke& inv);

// The table as the page's contract sees it: [{"name", "mode": "sync"|"async",
// "args": [{"key", "type", "optional"}]}] in table order.
shell::ordered_json describe_commands();

// Creates the managed states, each once and empty, in their fixed order, and registers
// them with the application. Fails with the start-up error text ("bind loopback", ...).
std::expected<void, std::string> manage_states(const shell::App& app);

// Second launch: brings "main" forward and, on a thread of its own, sends the files among
// the arguments as "open-files".
void on_second_instance(const shell::App& app, std::vector<std::string> argv, std::string cwd);
void emit_open_files(const shell::App& app, const std::vector<std::string>& argv, const std::string& cwd);

// Start-up: assembles the application and runs the event loop. Returns the exit code.
int run(int argc, char** argv);

}  // namespace app
