/*
 * Encodes and decodes padded standard base64 through OpenSSL's EVP block functions. Encoding cuts
 * long input into pieces so that each length fits the int those functions take. Decoding checks
 * the length, padding and alphabet itself before OpenSSL sees the text, then trims the padding
 * bytes from the result.
 */
#include "platform/base64.h"

#include <openssl/evp.h>

#include <limits>

namespace platform {

namespace {

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // EVP_EncodeBlock takes an int length: long inputs go in pieces of whole 3-byte groups.
  constexpr std::size_t kPiece = 3 * 1024 * 1024;
  out.reserve((bytes.size() + 2) / 3 * 4 + 1);
  while (!bytes.empty()) {
    std::string_view piece = bytes.substr(0, kPiece);
    bytes.remove_prefix(piece.size());
    std::size_t at = out.size();
    // Each piece gets room for 4 characters per 3 bytes, rounded up, plus the NUL that
    // EVP_EncodeBlock writes; a 4-byte piece gets 8 + 1 = 9. Resizing to at + n drops that NUL
    // again.
    out.resize(at + (piece.size() + 2) / 3 * 4 + 1);
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                            reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size()));
    out.resize(at + static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() / 4 * 3 > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::nullopt;
  // Up to two trailing '=' count as padding, and everything before them must be in the alphabet,
  // so "a===" gets pad 2 and then fails on its third character.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  for (std::size_t i = 0; i < text.size() - pad; ++i)
    if (!in_alphabet(text[i])) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  // Empty text decodes to an empty string without calling OpenSSL.
  if (text.empty()) return out;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // A negative result is OpenSSL's rejection; otherwise every group must yield exactly 3 bytes,
  // e.g. 8 characters give 6.
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(out.size() - pad);
  return out;
}

}  // namespace platform
