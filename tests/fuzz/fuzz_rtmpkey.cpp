// Fuzz target: the key proxy's chunk-stream rewriter. The input's first byte picks how the
// rest is cut into pieces; the rest follows a fixed client handshake. The output has the
// input's length, the same for every cut, and differs from the input only where a placeholder
// byte became the real value's byte at the same place.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "push/rewriter.h"

namespace {

const std::vector<std::pair<std::string, std::string>> kPairs = {
    {"PHOLDERKEY01", "realstreamk9"}, {"abcd", "WXYZ"}, {"rtmp://h/live/PH", "rtmp://h/live/RE"}};

std::string run(std::string_view in, unsigned seed) {
  rtmpkey::Rewriter r(kPairs);
  std::string out;
  std::size_t at = 0;
  while (at < in.size()) {
    std::size_t step = seed == 0 ? in.size() : 1 + (seed * 7919 + at) % (seed + 1);
    r.feed(in.substr(at, step), out);
    at += step;
  }
  r.enter_passthrough(out);
  if (!r.passthrough()) abort();
  return out;
}

// Whether a changed byte is a placeholder's byte turned into its real value's byte.
bool allowed_change(char from, char to) {
  for (const auto& [ph, real] : kPairs)
    for (std::size_t k = 0; k < ph.size(); ++k)
      if (ph[k] == from && real[k] == to) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in = "\x03" + std::string(3072, 'h');
  in.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string whole = run(in, 0);
  if (whole.size() != in.size()) abort();
  for (std::size_t i = 0; i < in.size(); ++i)
    if (whole[i] != in[i] && !allowed_change(in[i], whole[i])) abort();
  if (run(in, data[0]) != whole) abort();
  if (run(in, 1) != whole) abort();
  return 0;
}
