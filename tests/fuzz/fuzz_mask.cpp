// Fuzz target: error-text masking. The input is a text and mask entries separated by NUL
// bytes. A masked text is well-formed UTF-8 of at most 300 characters and never contains a
// mask entry of 4 bytes or more (entries as the push builds them: well-formed UTF-8 without
// the mask character itself, which the mask text necessarily contains).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/utf8.h"
#include "push/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    size_t at = in.find('\0', from);
    parts.emplace_back(in.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  std::string text = parts.front();
  // Entries often stand in the text itself: let the fuzzer repeat the text's pieces cheaply.
  std::vector<std::string> mask(parts.begin() + 1, parts.end());
  if (!mask.empty() && !mask.back().empty() && mask.back().size() < text.size())
    mask.push_back(text.substr(text.size() / 3, mask.back().size()));
  std::string out = push::mask_secrets(text, mask);
  if (!platform::utf8::valid(out)) abort();
  size_t chars = 0;
  for (size_t i = 0; i < out.size(); ++i)
    if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80) ++chars;
  if (chars > 300) abort();
  // Entries that are not well-formed UTF-8 (the push never makes any) may cut characters,
  // which are then read lossily; only the form of the text is checked then.
  for (const auto& e : mask)
    if (e.size() >= 4 && !platform::utf8::valid(e)) return 0;
  for (const auto& e : mask) {
    if (e.size() < 4 || e.find("\xE2\x80\xA2") != std::string::npos) continue;
    if (out.find(e) != std::string::npos) abort();
  }
  return 0;
}
