// Base64 through OpenSSL: the RFC 4648 vectors both ways, padding, and refused input.
#include <string>

#include <gtest/gtest.h>

#include "platform/base64.h"

TEST(Base64, Rfc4648VectorsBothWays) {
  // Byte strings that contain NUL are built with explicit lengths so the zeros are kept rather
  // than ending the literal.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
      {std::string("\x00", 1), "AA=="},
      {std::string("\x00\x00", 2), "AAA="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(platform::base64_encode(bytes), text);
    EXPECT_EQ(platform::base64_decode(text), bytes) << text;
  }
}

TEST(Base64, LongInputRoundTrips) {
  std::string bytes;
  // The input is 10,485,761 bytes, which leaves a remainder of 2 when divided by 3. The text is
  // therefore 3,495,254 groups of 4, with exactly one '=' at the last position.
  for (int i = 0; i < 10 * 1024 * 1024 + 1; ++i) bytes.push_back(static_cast<char>(i * 7));
  std::string text = platform::base64_encode(bytes);
  EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_EQ(text.find('='), text.size() - (3 - bytes.size() % 3) % 3);  // padding only at the end
  EXPECT_EQ(platform::base64_decode(text), bytes);
}

TEST(Base64, InvalidTextIsRefused) {
  // "Zm\0v" in this list is read as a C string and ends at the NUL, so it tests "Zm". The
  // four-byte version is checked separately below.
  for (const char* text : {"Zg", "Zg=", "Zm9", "Z===", "====", "Zg==Zg==", "Zm=v", "Zm9v\n", " Zm9v", "Zm 9v", "Zm9-",
                           "Zm9_", "Zm9\xc3\xa9", "Zm\0v"}) {
    EXPECT_EQ(platform::base64_decode(text), std::nullopt) << text;
  }
  EXPECT_EQ(platform::base64_decode(std::string("Zm\0v", 4)), std::nullopt);
}
