/*
 * Thin wrappers over the platform's UTF-8 helpers, plus a strict reader of decimal floating-point
 * text.
 */
#include "tools/text.h"

#include <charconv>
#include <cmath>

#include "platform/utf8.h"

namespace tools {

std::string lossy_utf8(std::string_view s) { return platform::utf8::lossy(s); }

std::string first_chars(std::string_view s, std::size_t n) { return platform::utf8::first_chars(s, n); }

std::optional<double> parse_f64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // std::from_chars rejects a leading '+', so one is stripped here. "+-1" and "++1" are still
  // rejected.
  if (s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Any unread text, including spaces, fails the whole value: " 1" and "1x" both give nullopt.
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Rust reads an overflowing text as infinity and an underflowing one as zero.
    bool neg = s[0] == '-';
    // An out-of-range text with a negative exponent has underflowed. "1e-400" gives 0 and "-1e400"
    // gives negative infinity.
    bool tiny = s.find_first_of("eE") != std::string_view::npos && s.substr(s.find_first_of("eE") + 1).starts_with('-');
    if (tiny) return neg ? -0.0 : 0.0;
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace tools
