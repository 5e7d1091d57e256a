// Fuzz target: the guard's request head reader. Limits hold, no CR or LF reaches
// a forwarded value, hop-by-hop and proxy headers are never forwarded.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "guardproxy/guardproxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size so that lines split across reads.
  size_t step = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t pos = 0;
  auto head = guardproxy::read_request_head([&](char* buf, size_t n) -> long {
    size_t k = std::min({n, step, in.size() - pos});
    memcpy(buf, in.data() + pos, k);
    pos += k;
    return static_cast<long>(k);
  });
  if (!head) return 0;
  if (head->method.size() > 8192 || head->target.size() > 8192) abort();
  if (head->forwarded.size() > 100) abort();
  for (const auto& h : head->forwarded) {
    if (h.value.find_first_of("\r\n") != std::string::npos || h.name.empty()) abort();
    if (!guardproxy::forwardable_header(h.name)) abort();
    if (h.name.size() + h.value.size() > 16384) abort();
  }
  (void)guardproxy::check_basic_auth("0123456789abcdef0123456789abcdef", head->credentials);
  return 0;
}
