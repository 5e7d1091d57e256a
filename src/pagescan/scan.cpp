/*
 * Lists the media links of a page. scan_page_blocking first parses the URL and returns it directly
 * when its own path is a media file. Otherwise it fetches the page with a guarded agent and
 * follows redirects itself, checking every hop against url_allowed and the platform hosts before
 * the request. It then runs extract_links on the final body against the final URL and applies
 * drop_lan_links unless both the first and the final page are local. cmd_scan_page turns the
 * result into a JSON array of url, name and kind objects.
 */
#include "cast/netscan.h"
#include "guardproxy/guardproxy.h"
#include "pagescan/pagescan.h"
#include "platform/utf8.h"
#include "ytdl/ytdl.h"

namespace netscan {

std::string scan_user_agent() { return "Orvellascope/1 (+" + std::string(kProductSite) + ")"; }

std::expected<std::vector<PageLink>, std::string> scan_page_blocking(std::string_view url_text) {
  auto url = net::parse_url(platform::utf8::trim_white_space(url_text));
  if (!url || !url->is_http()) return std::unexpected("invalid url");
  if (guardproxy::is_platform_host(url->host)) return std::unexpected("platform:" + url->host);
  if (auto kind = media_kind(url->path)) {
    std::string_view path = url->path;
    auto slash = path.rfind('/');
    // This name is the raw last segment, not percent-decoded, unlike the names extract_links
    // makes.
    std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    return std::vector<PageLink>{{url->href(), name, *kind}};
  }
  // A public page may not lead into the local network, not even through its redirects; a page
  // on the local network may.
  const bool first_public = !ytdl::page_host_class(url->href()).local();
  // Local addresses are allowed only when the first page is itself local.
  net::Agent agent = guardproxy::guarded_agent(!first_public, 12, 12);
  net::Url current = *url;
  // At most five redirects are followed. A sixth 3xx answer fails with "too many redirects".
  int budget = 5;
  std::string body;
  for (;;) {
    if (!guardproxy::url_allowed(current, !first_public)) return std::unexpected("blocked url");
    if (guardproxy::is_platform_host(current.host)) return std::unexpected("platform:" + current.host);
    net::Request req;
    req.url = current;
    req.headers.push_back({"User-Agent", scan_user_agent()});
    // The body is read with a limit of 4 MiB.
    auto answer = read_text_limited(agent, req, 4 * 1024 * 1024);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status >= 300 && answer->status < 400) {
      if (budget == 0) return std::unexpected("too many redirects");
      --budget;
      auto location = net::header_value(answer->headers, "location");
      if (!location) return std::unexpected("bad redirect");
      // The Location value is resolved against the current hop, so relative redirects work.
      auto next = net::join_url(current, *location);
      if (!next) return std::unexpected("bad redirect");
      current = *next;
      continue;
    }
    // Answers of 400 and above become the error "http <status>".
    if (answer->status >= 400) return std::unexpected("http " + std::to_string(answer->status));
    if (answer->body_error) return std::unexpected(*answer->body_error);
    body = std::move(answer->text);
    break;
  }
  // Links are resolved against the URL reached after the redirects, not against the URL that was
  // asked for.
  auto links = extract_links(body, current);
  if (first_public || !ytdl::page_host_class(current.href()).local()) links = drop_lan_links(std::move(links));
  return links;
}

shell::Answer cmd_scan_page(shell::Invoke&, const ScanArgs& a) {
  auto r = scan_page_blocking(a.url);
  if (!r) return shell::fail(r.error());
  shell::ordered_json out = shell::ordered_json::array();
  // The array keeps the order of scan_page_blocking's result.
  for (const auto& l : *r) {
    shell::ordered_json e = shell::ordered_json::object();
    e["url"] = l.url;
    e["name"] = l.name;
    e["kind"] = l.kind;
    out.push_back(std::move(e));
  }
  return shell::ok(out);
}

}  // namespace netscan
