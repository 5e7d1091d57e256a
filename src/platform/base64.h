// Base64 (the standard alphabet with "=" padding, RFC 4648 section 4), by OpenSSL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::string base64_encode(std::string_view bytes);

// The bytes of a padded base64 text; nullopt for anything else (a length that is not a
// multiple of 4, a character outside the alphabet, padding anywhere but at the end,
// white space).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace platform
