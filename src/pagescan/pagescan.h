// The media links of a web page: the page is fetched through the network guard's address
// filter with redirects followed by hand, its bytes are scanned for links to audio and video
// files and HLS playlists, and links into the local network are kept only for a page that
// lives there itself.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/args.h"
#include "net/net.h"
#include "pagescan/links.h"
#include "shell/shell.h"

namespace netscan {

// The product's web site in the page request's User-Agent.
inline constexpr std::string_view kProductSite = "https://orvellascope.app";
std::string scan_user_agent();

// Errors: "invalid url", "platform:<host>", "blocked url", "bad redirect", "too many
// redirects", the HTTP client's text.
std::expected<std::vector<PageLink>, std::string> scan_page_blocking(std::string_view url);

struct ScanArgs {
  std::string url;
  static constexpr lib::Field<ScanArgs> fields[] = {{"url", &ScanArgs::url}};
};
shell::Answer cmd_scan_page(shell::Invoke& inv, const ScanArgs& a);

}  // namespace netscan
