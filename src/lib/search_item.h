// The row of every search, playlist and web-search answer, and its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lib {

struct SearchItem {
  std::string url;  // never empty
  std::string title;
  std::optional<std::string> channel;
  std::optional<double> duration;  // seconds
  std::optional<std::string> thumbnail;
  std::optional<std::uint64_t> views;
};

// A JSON array of objects with exactly the keys "url", "title", "channel", "duration",
// "thumbnail", "views" in this order; absent values and a duration that is not a finite
// number are null.
std::string write_search_items(const std::vector<SearchItem>& items);

}  // namespace lib
