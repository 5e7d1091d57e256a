// Fuzz target: the web search's HTML scanners and the text functions under them. Every
// row is an http address, no list is longer than its cap, nothing reads past the page.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ytdl/ytdl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string page(reinterpret_cast<const char*>(data), size);
  struct Scanner {
    ytdl::WebParser parse;
    size_t cap;
  } scanners[] = {{ytdl::parse_duckduckgo, 25},    {ytdl::parse_bing_videos, 40}, {ytdl::parse_bing_web, 25},
                  {ytdl::parse_google, 40},        {ytdl::parse_yahoo, 30},       {ytdl::parse_mojeek, 30},
                  {ytdl::parse_titled_anchors, 60}};
  for (const auto& s : scanners) {
    auto rows = s.parse(page);
    if (rows.size() > s.cap) abort();
    for (const auto& r : rows)
      if (!r.url.starts_with("http") || r.title.empty()) abort();
  }
  (void)ytdl::unwrap_redirect(page);
  (void)ytdl::html_unescape(page);
  if (ytdl::percent_decode(page).size() > 3 * size + 3) abort();
  return 0;
}
