// The one UTF-8 reader every module uses: checking, lossy reading and scalar decoding
// must agree with each other on well-formed and ill-formed text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/utf8.h"

namespace {

namespace utf8 = platform::utf8;

const std::string kR = "\xEF\xBF\xBD";

// Bytes that are ill-formed in different ways, with their lossy reading.
struct Case {
  std::string in;
  std::string lossy;
};
const Case kIllFormed[] = {
    {"\x80", kR},
    {"a\xFF"
     "b",
     "a" + kR + "b"},
    {"\xC0\xAF", kR + kR},                    // overlong
    {"\xE0\x80\xAF", kR + kR + kR},           // overlong, second byte out of range
    {"\xED\xA0\x80", kR + kR + kR},           // surrogate
    {"\xF4\x90\x80\x80", kR + kR + kR + kR},  // above U+10FFFF
    {"\xF5\x80", kR + kR},
    {"\xE2\x82", kR},  // truncated: one maximal subpart
    {"\xE2\x82x", kR + "x"},
    {"\xF0\x9F\x8E", kR},
    {"\xF0\x9F\x8E\xE2\x82\xAC", kR + "\xE2\x82\xAC"},
};

TEST(Utf8, IllFormedText) {
  for (const auto& c : kIllFormed) {
    EXPECT_FALSE(utf8::valid(c.in)) << c.in;
    EXPECT_EQ(utf8::lossy(c.in), c.lossy) << c.in;
    EXPECT_TRUE(utf8::valid(utf8::lossy(c.in))) << c.in;
  }
}

TEST(Utf8, WellFormedTextDecodesAndEncodesBack) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF";
  ASSERT_TRUE(utf8::valid(text));
  EXPECT_EQ(utf8::lossy(text), text);
  std::vector<char32_t> scalars;
  std::string again;
  for (std::size_t i = 0; i < text.size();) {
    auto cp = utf8::next(text, i);
    ASSERT_TRUE(cp);
    scalars.push_back(*cp);
    utf8::append(again, *cp);
  }
  EXPECT_EQ(scalars, (std::vector<char32_t>{U'a', 0xE9, 0x20AC, 0x1F3AC, 0xD7FF, 0xE000, 0x10FFFF}));
  EXPECT_EQ(again, text);
  std::size_t bytes = 0;
  for (char32_t c : scalars) bytes += utf8::encoded_size(c);
  EXPECT_EQ(bytes, text.size());
  EXPECT_EQ(utf8::first_chars(text, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC");
  EXPECT_EQ(utf8::first_chars(text, 100), text);
}

TEST(Utf8, NextStepsOverOneByteOfAnIllFormedSequence) {
  // "\xE2\x82" then "x": the broken sequence is two steps, then 'x' is read.
  const std::string s = "\xE2\x82x\xED\xA0\x80";
  std::size_t i = 0;
  std::vector<std::pair<bool, std::size_t>> steps;  // (decoded, position after)
  while (i < s.size()) {
    bool ok = utf8::next(s, i).has_value();
    steps.emplace_back(ok, i);
  }
  EXPECT_EQ(steps, (std::vector<std::pair<bool, std::size_t>>{
                       {false, 1}, {false, 2}, {true, 3}, {false, 4}, {false, 5}, {false, 6}}));
}

}  // namespace

TEST(Utf8, WhiteSpaceTrim) {
  struct Case {
    std::string in, both, start;
  };
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", thin = "\xE2\x80\x89";
  for (const Case& c :
       {Case{"", "", ""}, Case{" \t\n", "", ""}, Case{" a b ", "a b", "a b "}, Case{nbsp + "x" + ideo, "x", "x" + ideo},
        Case{thin + "\xC2" + thin, "\xC2", "\xC2" + thin}, Case{"a\xE2\x80", "a\xE2\x80", "a\xE2\x80"},
        Case{"\x85x", "\x85x", "\x85x"}, Case{"\xC2\x85x\xC2\x85", "x", "x\xC2\x85"},
        Case{"\xE2\x80\x8B"
             "a",
             "\xE2\x80\x8B"
             "a",
             "\xE2\x80\x8B"
             "a"}}) {
    EXPECT_EQ(utf8::trim_white_space(c.in), c.both) << c.in;
    EXPECT_EQ(utf8::trim_white_space_start(c.in), c.start) << c.in;
  }
  EXPECT_EQ(utf8::white_space_len(ideo + "a"), 3u);
  EXPECT_EQ(utf8::white_space_len("a "), 0u);
  EXPECT_EQ(utf8::white_space_len("\xE3\x80"), 0u);
}
