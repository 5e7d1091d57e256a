// Small text helpers shared by the modules that read what other programs and peers write:
// ASCII case, white space, hex digits, percent-decoding, reserved device names and
// saturating integer casts. One home each; modules do not write their own.
#pragma once

#include <algorithm>
#include <concepts>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// The C locale's white space: blank, tab, line feed, carriage return, form feed, vertical tab.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The text without ASCII white space at either end.
constexpr std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// The text without HTTP's optional white space (blanks and tabs) at either end.
constexpr std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The text without C0 controls and spaces (bytes up to 0x20) at either end, as URL
// parsers take their input.
constexpr std::string_view trim_c0_space(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

// "A"-"Z" to "a"-"z"; every other byte (UTF-8 included) unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equal when lower-cased as ASCII.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The value of a hex digit (either case), -1 for any other character.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes as lower-case hex, two digits a byte.
inline std::string hex_lower(std::string_view bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// "%" and two hex digits become that byte; anything else, a "%" without two hex digits
// included, stays as it is. With plus_is_space ("application/x-www-form-urlencoded"), "+"
// is a space.
inline std::string percent_decode(std::string_view s, bool plus_is_space = false) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A device name that Windows file systems (and so the memory cards and shares we may
// write to) refuse as a file name, whatever the extension: CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM1-9, LPT1-9 and COM/LPT with a superscript 1, 2 or 3. ASCII letter case is
// ignored; the caller cuts the extension and trims.
constexpr bool is_reserved_device_name(std::string_view name) {
  for (std::string_view fixed : {"con", "prn", "aux", "nul", "conin$", "conout$"})
    if (iequals(name, fixed)) return true;
  if (name.size() < 4 || !(iequals(name.substr(0, 3), "com") || iequals(name.substr(0, 3), "lpt"))) return false;
  std::string_view rest = name.substr(3);
  if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
  return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";
}

// v converted to T, clamped to T's range.
template <std::integral T, std::integral U>
constexpr T saturate_cast(U v) {
  if (std::cmp_less(v, std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (std::cmp_greater(v, std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

}  // namespace platform
