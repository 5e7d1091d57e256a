/*
 * Serializes search rows to JSON text with ordered_json, so keys keep their insertion order.
 */
#include "lib/search_item.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace lib {

std::string write_search_items(const std::vector<SearchItem>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& it : items) {
    nlohmann::ordered_json row;
    row["url"] = it.url;
    row["title"] = it.title;
    row["channel"] = it.channel ? nlohmann::ordered_json(*it.channel) : nullptr;
    // JSON has no NaN or infinity, so such durations are written as null.
    row["duration"] = it.duration && std::isfinite(*it.duration) ? nlohmann::ordered_json(*it.duration) : nullptr;
    row["thumbnail"] = it.thumbnail ? nlohmann::ordered_json(*it.thumbnail) : nullptr;
    row["views"] = it.views ? nlohmann::ordered_json(*it.views) : nullptr;
    out.push_back(std::move(row));
  }
  // Indent -1 gives compact text, and invalid UTF-8 in a string is replaced instead of throwing.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace lib
