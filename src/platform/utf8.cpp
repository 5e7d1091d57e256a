/*
 * Checks, repairs and decodes UTF-8 by hand. next is the strict decoder that valid,
 * trim_white_space and white_space_len walk text with. lossy uses its own table of lead bytes and
 * second-byte ranges, so that it can replace a whole broken prefix at once rather than byte by
 * byte. first_chars and the trim helpers return slices of the input, not re-encoded text.
 */
#include "platform/utf8.h"

namespace platform::utf8 {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}

bool valid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    if (!next(s, i)) return false;
  }
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned c = p[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte fixes the length and the range of the second byte; the longest
    // well-formed prefix of a broken sequence is replaced as one.
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    // E0 requires a second byte from A0, which rules out overlong three-byte forms, and ED caps it
    // at 9F, which keeps surrogates out. F0 and F4 do the same for overlong four-byte forms and
    // for scalars above U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    // Bytes 80 to C1 and F5 to FF cannot start a sequence; each one becomes its own replacement.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      unsigned b = p[i + k];
      // For E2 82 41 the loop stops at k = 2, because 41 is not a continuation byte. E2 82 becomes
      // one replacement and 41 is read next. A sequence cut short by the end of input also stops
      // early and is replaced.
      if (k == 1 ? (b < lo || b > hi) : ((b & 0xC0) != 0x80)) break;
    }
    if (k == len) out.append(s.substr(i, len));
    else out += kReplacement;
    i += k;
  }
  return out;
}

std::optional<char32_t> next(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned c = p[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  // Unlike lossy, this length test accepts any E0 to F4 lead byte; overlong forms and surrogates
  // are rejected after decoding instead.
  const std::size_t len = (c >= 0xC2 && c <= 0xDF)   ? 2
                          : (c >= 0xE0 && c <= 0xEF) ? 3
                          : (c >= 0xF0 && c <= 0xF4) ? 4
                                                     : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  // 0x7F >> len keeps the lead byte's payload bits: 0x1F (five bits) for two bytes, 0x0F for
  // three, 0x07 for four.
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned b = p[i + k];
    if ((b & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Two-byte overlong forms are already excluded by the C2 lower bound; this catches the rest. E0
  // 80 80 decodes to 0 and is refused here, as is ED A0 80, which would be U+D800.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

void append(std::string& out, char32_t cp) {
  // The width is chosen by value alone, at the same thresholds as encoded_size.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  // Counts lead bytes and skips the continuation bytes after each one. With n = 1, "é!" (C3 A9 21)
  // gives C3 A9.
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string_view trim_white_space(std::string_view s) {
  // begin == s.size() means that no text has been seen yet, and end stays just past the last
  // non-white scalar. For " \xFF " this gives the single byte FF, because an ill-formed byte
  // counts as text.
  std::size_t begin = s.size(), end = 0, i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    auto cp = next(s, i);
    if (cp && is_white_space(*cp)) continue;
    if (begin == s.size()) begin = at;
    end = i;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

// The byte length of one leading white-space scalar, or 0: 1 for a blank, 3 for U+3000.
std::size_t white_space_len(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t i = 0;
  auto cp = next(s, i);
  return cp && is_white_space(*cp) ? i : 0;
}

std::string_view trim_white_space_start(std::string_view s) {
  while (std::size_t n = white_space_len(s)) s.remove_prefix(n);
  return s;
}

}  // namespace platform::utf8
