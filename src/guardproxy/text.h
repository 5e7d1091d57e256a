// Small text helpers of the guard (internal to the guardproxy folder).
#pragma once

#include <string>
#include <string_view>

namespace guardproxy::text {

// Length of the Unicode white-space character at the start of s, 0 when none.
inline size_t space_len(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (s.size() >= 2 && c == 0xc2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xa0))
    return 2;
  if (s.size() >= 3) {
    unsigned char c1 = static_cast<unsigned char>(s[1]), c2 = static_cast<unsigned char>(s[2]);
    if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;                 // U+1680
    if (c == 0xe2 && c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;
    if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;                 // U+205F
    if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;                 // U+3000
  }
  return 0;
}

// Length of the white-space character that ends s, 0 when none.
inline size_t space_len_back(std::string_view s) {
  for (size_t n : {size_t(1), size_t(2), size_t(3)}) {
    if (s.size() < n) break;
    if (space_len(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

inline std::string_view trim(std::string_view s) {
  while (size_t n = space_len(s)) s.remove_prefix(n);
  while (size_t n = space_len_back(s)) s.remove_suffix(n);
  return s;
}

inline std::string_view trim_start(std::string_view s) {
  while (size_t n = space_len(s)) s.remove_prefix(n);
  return s;
}

}  // namespace guardproxy::text
