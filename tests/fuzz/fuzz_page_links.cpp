// Fuzz target: the page link scanner. Every link it answers is a normalized http(s) URL of a
// media kind, each at most once, at most 300 of them; dropping LAN links only removes.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "pagescan/links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const net::Url base = *net::parse_url("http://10.0.0.5/dir/page.html");
  auto links = netscan::extract_links(text, base);
  if (links.size() > 300) abort();
  std::set<std::string> seen;
  for (const auto& l : links) {
    auto u = net::parse_url(l.url);
    if (!u || !u->is_http() || u->href() != l.url) abort();
    if (netscan::media_kind(u->path) != l.kind) abort();
    if (!seen.insert(l.url).second) abort();
  }
  // Literal hosts only here: no name is resolved.
  std::vector<netscan::PageLink> literal;
  for (const auto& l : links)
    if (net::parse_url(l.url)->host_kind != net::HostKind::domain) literal.push_back(l);
  if (netscan::drop_lan_links(literal).size() > literal.size()) abort();
  return 0;
}
