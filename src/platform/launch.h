// Hand-off launches: programs started for the user (a browser, the settings) that are not
// the program's children in any sense: own session, no inherited descriptors, not waited for.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

// Starts argv[0] (looked up on PATH) detached. Fails with the system's error text,
// "<message> (os error N)".
std::expected<void, std::string> launch_detached(const std::vector<std::string>& argv);

}  // namespace platform
