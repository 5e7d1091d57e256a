/*
 * Finds media links in a page's text. extract_links scans the bytes for quoted, parenthesised or
 * "="-started candidates, undoes two common escapes and resolves each one with net::join_url
 * against the page URL. It keeps those that pass is_http, are not platform hosts and have a media
 * extension, each href once. drop_lan_links parses each kept URL again and asks
 * guardproxy::is_lan_url once per host and port, caching the answer in a local map.
 */
#include "pagescan/links.h"

#include <map>
#include <set>

#include "guardproxy/guardproxy.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace netscan {

namespace {

// Caps the bytes read for one candidate. A longer run is cut at this length and then tried as it
// is.
constexpr std::size_t kCandidateMax = 2048;
constexpr std::size_t kLinksMax = 300;

std::string_view last_segment(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so that text is never rescanned: "&amp;amp;"
  // becomes "&amp;" after one pass.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The name part of the first pair of a form-encoded text, decoded.
std::string form_name(std::string_view segment) {
  std::string_view piece;
  // Empty pieces between "&" are skipped. The name runs to the first "=", is percent-decoded, and
  // invalid UTF-8 in it is replaced, so "a%20b.mp4" yields "a b.mp4".
  while (!segment.empty()) {
    auto amp = segment.find('&');
    piece = segment.substr(0, amp);
    segment = amp == std::string_view::npos ? std::string_view{} : segment.substr(amp + 1);
    if (!piece.empty()) break;
  }
  std::string_view name = piece.substr(0, piece.find('='));
  return platform::utf8::lossy(platform::percent_decode(name, true));
}

}  // namespace

std::optional<std::string> media_kind(std::string_view path) {
  std::string_view seg = last_segment(path);
  auto dot = seg.rfind('.');
  // The extension is compared in lowercase. A segment without a dot is compared whole, so a
  // segment named "mp4" counts. A path ending in "/" has an empty segment and gives nullopt.
  std::string ext = platform::ascii_lower(dot == std::string_view::npos ? seg : seg.substr(dot + 1));
  if (ext == "m3u8") return "stream";
  for (const char* a : {"mp3", "m4a", "aac", "flac", "wav", "ogg", "opus"})
    if (ext == a) return "audio";
  for (const char* v :
       {"mp4", "m4v", "mov", "mkv", "webm", "avi", "wmv", "flv", "ts", "m2ts", "mpg", "mpeg", "3gp", "ogv"})
    if (ext == v) return "video";
  return std::nullopt;
}

std::vector<PageLink> extract_links(std::string_view text, const net::Url& base) {
  std::vector<PageLink> out;
  std::set<std::string> taken;
  std::size_t i = 0;
  // The character that ended a candidate is read again as the next opener, so the text between two
  // quoted values is tried too. Anything that is not a URL fails the later checks.
  while (i < text.size() && out.size() < kLinksMax) {
    char opener = text[i++];
    char end;
    if (opener == '"' || opener == '\'') end = opener;
    else if (opener == '(') end = ')';
    else if (opener == '=') end = ' ';
    else continue;
    std::size_t start = i;
    while (i < text.size() && i - start < kCandidateMax) {
      char c = text[i];
      if (c == end || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>') break;
      ++i;
    }
    std::string_view raw = text.substr(start, i - start);
    if (!platform::utf8::valid(raw)) continue;
    std::string cand(platform::utf8::trim_white_space(raw));
    replace_all(cand, "&amp;", "&");
    replace_all(cand, "\\/", "/");
    // Candidates shorter than 5 characters are dropped, along with data: and javascript:
    // references.
    if (cand.size() < 5 || cand.starts_with("data:") || (cand.size() >= 11 && cand.starts_with("javascript:")))
      continue;
    auto url = net::join_url(base, cand);
    if (!url || !url->is_http()) continue;
    if (guardproxy::is_platform_host(url->host)) continue;
    auto kind = media_kind(url->path);
    if (!kind) continue;
    std::string href = url->href();
    // Duplicates are detected on the normalised href, so two spellings of the same URL are kept
    // once.
    if (!taken.insert(href).second) continue;
    out.push_back({href, form_name(last_segment(url->path)), *kind});
  }
  return out;
}

std::vector<PageLink> drop_lan_links(std::vector<PageLink> links) {
  std::map<std::string, bool> lan;  // host:port -> in the local network
  std::vector<PageLink> out;
  for (auto& l : links) {
    auto url = net::parse_url(l.url);
    // Links that fail to parse again or have no host are dropped too, not kept.
    if (!url || url->host.empty()) continue;
    std::string key = url->host_text() + ":" + std::to_string(url->port_or_default());
    auto it = lan.find(key);
    if (it == lan.end()) it = lan.emplace(key, guardproxy::is_lan_url(l.url)).first;
    if (!it->second) out.push_back(std::move(l));
  }
  return out;
}

}  // namespace netscan
