// The link scanner of web pages: media kinds by extension, the byte scanner and the local
// network filter. No fetching here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/net.h"

namespace netscan {

struct PageLink {
  std::string url;   // normalized
  std::string name;  // from the last path segment
  std::string kind;  // "video", "audio" or "stream"
};

// The kind of media a URL path names by its last segment's extension (the whole segment
// when it has no dot), or nothing.
std::optional<std::string> media_kind(std::string_view path);
// The media links of a page's text, resolved against the page's URL, in order, each once,
// at most 300.
std::vector<PageLink> extract_links(std::string_view text, const net::Url& base);
// The links without those into the local network (one verdict per host and port).
std::vector<PageLink> drop_lan_links(std::vector<PageLink> links);

}  // namespace netscan
