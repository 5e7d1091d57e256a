// Natural order of names: numbers compare by value, text by its lower-cased UTF-8 bytes.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

// The text with the full Unicode lower-case mapping (final sigma included). Bytes that
// are not valid UTF-8 are kept as they are.
std::string unicode_lower(std::string_view s);

// One run of a name: a maximal sequence of ASCII digits (its value; 0 when it does not
// fit in 64 bits) or a maximal sequence of other characters.
struct NaturalRun {
  bool number = false;
  std::uint64_t value = 0;
  std::string_view text;
};
// Splits an (already lower-cased) text into runs; the views point into `s`.
std::vector<NaturalRun> split_runs(std::string_view s);

// less, equal or greater: lower-case both texts, split them into runs and compare run by
// run (a number run before a text run, numbers by value, text by bytes, a prefix first);
// with all shared runs equal, fewer runs first.
std::strong_ordering natural_cmp(std::string_view a, std::string_view b);

// Stable sort with natural_cmp (texts that compare equal keep their order).
void sort_natural(std::vector<std::string>& items);

}  // namespace lib
