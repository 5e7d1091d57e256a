// The one form of a system error in the program's texts.
#pragma once

#include <string>

namespace platform {

// "<strerror(err)> (os error <err>)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace platform
