// Natural order: a table of pairs, stability, and the Unicode lower-case mapping.
#include <gtest/gtest.h>

#include "lib/natural.h"

namespace {

struct Pair {
  const char* a;
  const char* b;
  int expect;  // -1 less, 0 equal, 1 greater
};

int sign(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

TEST(NaturalOrder, Pairs) {
  const Pair cases[] = {
      {"1x", "ax", -1},           // a number run sorts before a text run
      {"x9", "x10", -1},          // numbers by value
      {"track2", "Track10", -1},  // letter case does not count
      {"x007", "x7", 0},          // leading zeros are not kept
      {"A.mp4", "a.mp4", 0},
      {"a", "a1", -1},   // fewer runs first
      {"a1", "ab", -1},  // "a" is a prefix of "ab"
      {"abc", "abd", -1},
      {"", "a", -1},
      {"", "", 0},
      {"10", "9", 1},
      {"x18446744073709551615", "x18446744073709551614", 1},
      {"x18446744073709551616", "x0", 0},  // does not fit in 64 bits: counts as 0
      {"x99999999999999999999", "x1", -1},
      {"Épisode 2", "épisode 10", -1},
      {"ÄBC", "äbc", 0},
      {"İstanbul", "i\xCC\x87stanbul", 0},  // İ lower-cases to i with a combining dot
      {"ΟΔΟΣ", "οδος", 0},                  // final sigma
      {"ΟΔΟΣ", "οδοσ", -1},                 // ς (U+03C2) sorts before σ (U+03C3)
      {"Σ", "σ", 0},                        // alone it is not final
      {"ΑΣ1", "ας1", 0},                    // a digit is not a cased letter
      {"a\xFF", "A\xFF", 0},                // invalid bytes are kept and compared as bytes
      {"file 2 part 10", "file 2 part 9", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(lib::natural_cmp(c.a, c.b)), c.expect) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(lib::natural_cmp(c.b, c.a)), -c.expect) << c.b << " vs " << c.a;
  }
}

TEST(NaturalOrder, SortIsStableAndNatural) {
  std::vector<std::string> v = {
      "Episode 10.mkv", "x7", "episode 2.mkv", "a.mp4", "Episode 1.srt", "x07", "A.mp4", "1x", "ax"};
  lib::sort_natural(v);
  EXPECT_EQ(v, (std::vector<std::string>{"1x", "a.mp4", "A.mp4", "ax", "Episode 1.srt", "episode 2.mkv",
                                         "Episode 10.mkv", "x7", "x07"}));
}

TEST(NaturalOrder, SortManyShortNames) {
  // Short names live inside the string object; the sort keys must not point into moved
  // strings.
  std::vector<std::string> v;
  for (int i = 300; i > 0; --i) v.push_back("s" + std::to_string(i));
  lib::sort_natural(v);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(v[i], "s" + std::to_string(i + 1));
}

TEST(NaturalOrder, UnicodeLower) {
  EXPECT_EQ(lib::unicode_lower("ΟΔΟΣ ΟΔΟΣ."), "οδος οδος.");
  EXPECT_EQ(lib::unicode_lower("ÀÉÎÕÜ ŁŃŚŹ ДЖЯ"), "àéîõü łńśź джя");
  EXPECT_EQ(lib::unicode_lower("ǅ"), "ǆ");
  EXPECT_EQ(lib::unicode_lower("ẞ"), "ß");
  EXPECT_EQ(lib::unicode_lower("ABC123"), "abc123");
}

TEST(NaturalOrder, Runs) {
  auto r = lib::split_runs("ep007b12");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_FALSE(r[0].number);
  EXPECT_EQ(r[0].text, "ep");
  EXPECT_TRUE(r[1].number);
  EXPECT_EQ(r[1].value, 7u);
  EXPECT_EQ(r[3].value, 12u);
}

}  // namespace
