// The managed states every command and thread finds by type.
#pragma once

#include <expected>
#include <string>

#include "shell/shell.h"

namespace lib {

// Creates the managed states, each once and empty, in their fixed order, and registers
// them with the application. Fails with the start-up error text ("bind loopback", ...).
std::expected<void, std::string> manage_states(const shell::App& app);

}  // namespace lib
