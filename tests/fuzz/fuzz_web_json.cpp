// Fuzz target: the web search's JSON answers (Yahoo video, Dailymotion, PeerTube, the
// Internet Archive, Odysee). Every row is an http address; thumbnails are https.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ytdl/ytdl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string page(reinterpret_cast<const char*>(data), size);
  auto check = [](const std::vector<ytdl::SearchItem>& rows) {
    for (const auto& r : rows) {
      if (!r.url.starts_with("http")) abort();
      if (r.thumbnail && !r.thumbnail->starts_with("https://")) abort();
    }
  };
  check(ytdl::parse_yahoo_video(page));
  for (auto kind : {"dailymotion", "peertube", "archive", "odysee"}) check(ytdl::parse_api_json(page, kind));
  return 0;
}
