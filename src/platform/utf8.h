// UTF-8 text: checking, lossy reading, decoding and encoding of Unicode scalars. Every
// module that looks inside text written by someone else reads it through these.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::utf8 {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or scalars above
// U+10FFFF).
bool valid(std::string_view s);

// The bytes as UTF-8, each maximal ill-formed subpart replaced by one U+FFFD.
std::string lossy(std::string_view s);

// Decodes the well-formed scalar at s[i] and moves i past it. At an ill-formed sequence it
// answers nullopt and moves i on by one byte only. i must be below s.size().
std::optional<char32_t> next(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of a scalar.
void append(std::string& out, char32_t cp);

// How many bytes the UTF-8 form of a scalar takes.
constexpr std::size_t encoded_size(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// The first `n` scalars of well-formed UTF-8.
std::string first_chars(std::string_view s, std::size_t n);

// Unicode White_Space.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without Unicode White_Space at either end (ill-formed bytes count as text).
std::string_view trim_white_space(std::string_view s);

}  // namespace platform::utf8
