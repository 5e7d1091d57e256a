// The shared text helpers: ASCII case, hex digits, percent-decoding, reserved device
// names and saturating casts, each as a table of cases.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/text.h"

TEST(Text, AsciiCaseLeavesOtherBytesAlone) {
  EXPECT_EQ(platform::ascii_lower("MiXeD-Case_09"), "mixed-case_09");
  // Only bytes A–Z change. The bytes of multi-byte UTF-8 sequences pass through as they are.
  EXPECT_EQ(platform::ascii_lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // "ÉTÉ": only the T
  // An embedded NUL neither ends the string nor shortens the result, which stays three bytes long.
  EXPECT_EQ(platform::ascii_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
  struct Case {
    const char *a, *b;
    bool equal;
  };
  // '[' and '{' (0x5B and 0x7B), and '@' and '`' (0x40 and 0x60), differ by the 0x20 case bit. So
  // iequals must compare letters only, not mask that bit.
  for (const Case& c :
       {Case{"Content-Type", "content-type", true}, Case{"", "", true}, Case{"abc", "abd", false},
        Case{"abc", "ab", false}, Case{"\xC3\x89", "\xC3\xA9", false}, Case{"[", "{", false}, Case{"@", "`", false}})
    EXPECT_EQ(platform::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Text, HexDigitsAndPercentDecoding) {
  EXPECT_EQ(platform::hex_lower(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(platform::hex_lower(""), "");
  // Every ASCII value from 0 to 126 is compared against a reference mapping. Values outside 0-9,
  // a-f and A-F must give -1.
  for (char c = 0; c >= 0 && c < 127; ++c) {
    int want = c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    EXPECT_EQ(platform::hex_value(c), want) << int(c);
  }
  struct Case {
    std::string in, plain, form;
  };
  // Only form mode turns a literal '+' into a space, and %2B still decodes to '+'. An escape
  // without two hex digits after it ("%", "%4", "%zz") stays literal, so in "%%41" the first '%'
  // is kept and "%41" becomes 'A'.
  for (const Case& c :
       {Case{"a%20b", "a b", "a b"}, Case{"a+b", "a+b", "a b"}, Case{"%2B%2b", "++", "++"}, Case{"%", "%", "%"},
        Case{"%4", "%4", "%4"}, Case{"%zz%41", "%zzA", "%zzA"},
        Case{"%00x", std::string("\0x", 2), std::string("\0x", 2)}, Case{"%e2%82%ac", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        Case{"100%", "100%", "100%"}, Case{"%%41", "%A", "%A"}}) {
    EXPECT_EQ(platform::percent_decode(c.in), c.plain) << c.in;
    EXPECT_EQ(platform::percent_decode(c.in, true), c.form) << c.in;
  }
}

TEST(Text, Trims) {
  struct Case {
    std::string in, ascii, ows, c0;
  };
  // trim_ows strips only space and tab. trim_ascii also strips \r, \n, \v and \f. trim_c0_space
  // strips every byte up to 0x20 but keeps 0x7f. None of the three touch the two bytes of a
  // non-breaking space.
  for (const Case& c :
       {Case{"", "", "", ""}, Case{" \t a b \t ", "a b", "a b", "a b"}, Case{"\r\n x \v\f", "x", "\r\n x \v\f", "x"},
        Case{"\x01\x1fy\x7f", "\x01\x1fy\x7f", "\x01\x1fy\x7f", "y\x7f"},
        Case{"\xC2\xA0z\xC2\xA0", "\xC2\xA0z\xC2\xA0", "\xC2\xA0z\xC2\xA0", "\xC2\xA0z\xC2\xA0"}}) {
    EXPECT_EQ(platform::trim_ascii(c.in), c.ascii) << c.in;
    EXPECT_EQ(platform::trim_ows(c.in), c.ows) << c.in;
    EXPECT_EQ(platform::trim_c0_space(c.in), c.c0) << c.in;
  }
}

TEST(Text, ReservedDeviceNames) {
  // Matching ignores ASCII case and takes the exact names, including the "$" forms. COM and LPT
  // also match with a digit 1–9 or one of the two listed two-byte sequences.
  for (const char* name :
       {"con", "CON", "Prn", "aux", "nul", "conin$", "CONOUT$", "com1", "COM9", "lpt5", "com\xC2\xB9", "LPT\xC2\xB3"})
    EXPECT_TRUE(platform::is_reserved_device_name(name)) << name;
  // A trailing space, an extension, a 0 or 10 suffix, or a different two-byte suffix each make the
  // name ordinary. So only the whole name is matched.
  for (const char* name :
       {"", "co", "com", "com0", "com10", "lpt", "console", "nul1", "com\xC2\xB4", "c\xC3\xB3m1", "con ", "aux.txt"})
    EXPECT_FALSE(platform::is_reserved_device_name(name)) << name;
}

TEST(Text, SaturatingCasts) {
  // Values beyond the target's range clamp to its nearest end: 5,000,000,000 exceeds 2,147,483,647
  // and becomes INT32_MAX. In-range values such as -7 pass through unchanged.
  EXPECT_EQ(platform::saturate_cast<std::int32_t>(std::int64_t{5'000'000'000}), INT32_MAX);
  EXPECT_EQ(platform::saturate_cast<std::int32_t>(std::int64_t{-5'000'000'000}), INT32_MIN);
  EXPECT_EQ(platform::saturate_cast<std::int32_t>(std::int64_t{-7}), -7);
  // For an unsigned target, negatives clamp to 0 and 2^40 clamps to UINT32_MAX.
  EXPECT_EQ(platform::saturate_cast<std::uint32_t>(std::int64_t{-1}), 0u);
  EXPECT_EQ(platform::saturate_cast<std::uint32_t>(std::int64_t{1} << 40), UINT32_MAX);
  EXPECT_EQ(platform::saturate_cast<std::int64_t>(UINT64_MAX), INT64_MAX);
  EXPECT_EQ(platform::saturate_cast<std::uint8_t>(255), 255);
  EXPECT_EQ(platform::saturate_cast<std::uint8_t>(256), 255);
}
