/*
 * Formats an errno value as its strerror text followed by the number.
 */
#include "platform/error.h"

#include <cstring>

namespace platform {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace platform
