// Small text helpers of the media tools.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tools {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD (maximal subparts).
std::string lossy_utf8(std::string_view s);
// The first `n` characters (Unicode scalars) of valid UTF-8.
std::string first_chars(std::string_view s, std::size_t n);
// A decimal floating-point number of the whole text (a leading '+' allowed, "inf" and
// "nan" read as such), or nullopt.
std::optional<double> parse_f64(std::string_view s);

}  // namespace tools
