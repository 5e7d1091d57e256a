// Fuzz target: playlist rewriting. HLS keeps its line structure; every output is
// valid UTF-8 for valid input; sizes stay bounded.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "guardproxy/guardproxy.h"

static size_t count(std::string_view s, char c) {
  size_t n = 0;
  for (char x : s) n += x == c;
  return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const net::Url base_url = *net::parse_url("https://cdn.example.com/a/b/list.m3u8?t=1");
  const std::string base = "http://127.0.0.1:9", pw = "0123456789abcdef0123456789abcdef";
  std::string text = guardproxy::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string out = guardproxy::rewrite_playlist(text, base_url, base, pw, base + "/blocked");
  if (guardproxy::is_hls_text(text) && count(out, '\n') != count(text, '\n')) abort();
  if (!guardproxy::utf8_lossy(out).empty() && guardproxy::utf8_lossy(out) != out) abort();
  // Each reference grows by at most the guard prefix plus what percent-encoding
  // of its bytes can add.
  if (out.size() > 8 * text.size() + 1024 + (text.size() + 1) * (base.size() + pw.size() + 16)) abort();
  (void)guardproxy::anchor_dash(text, base_url);
  std::string_view sv(text);
  (void)guardproxy::range_starts_at_zero(sv.substr(0, 64));
  return 0;
}
