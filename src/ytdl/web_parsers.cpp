// Result parsers of the web video search and the text functions they share.
//
// The HTML pages are scanned by hand, byte for byte, for fixed markers: which links and
// titles come out depends on these exact rules (split points, values up to the next
// quote, each engine's own entity list), and an HTML parser would repair and re-read the
// markup differently. Every scan moves forward only, so a hostile page costs time in
// proportion to its size.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "guardproxy/guardproxy.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "ytdl/ytdl.h"

namespace ytdl {

// Matched as suffixes by host_in_suffix_list, so results on any subdomain of these engines are
// dropped too.
const std::vector<std::string_view> search_engine_hosts = {
    "bing.com",   "duckduckgo.com", "yahoo.com",     "mojeek.com", "microsoft.com", "msn.com",
    "google.com", "brave.com",      "startpage.com", "yandex.com", "yandex.ru",
};

// Matched only exactly, so other subdomains of these portals pass.
const std::vector<std::string_view> portal_hosts = {
    "search.naver.com", "m.search.naver.com", "help.naver.com",     "nid.naver.com",
    "search.daum.net",  "m.search.daum.net",  "accounts.kakao.com", "logins.daum.net",
};

namespace {

constexpr std::string_view kGoogleOrigin = "https://www.google.com";
constexpr std::string_view kGoogleDomain = "google.com";
constexpr std::string_view kDuckDuckGoDomain = "duckduckgo.com";
constexpr std::string_view kBingDomain = "bing.com";
constexpr std::string_view kArchiveOrigin = "https://archive.org";
constexpr std::string_view kOdyseeOrigin = "https://odysee.com";

// Each marker is matched byte for byte, including its quotes. A page that orders, spaces or quotes
// the attribute differently yields no match.
constexpr std::string_view kResultAnchor = R"(class="result__a")";
constexpr std::string_view kLinkAttr = R"(href=")";
constexpr std::string_view kTitleAttr = R"(title=")";
constexpr std::string_view kBingVideoData = R"(vrhm=")";
constexpr std::string_view kBingWebResult = R"(<li class="b_algo")";
constexpr std::string_view kGoogleAnchor = R"(<a href=")";
constexpr std::string_view kYahooAnchorEnd = R"(">)";
constexpr std::string_view kMojeekLink = R"(class="ob" href=")";
constexpr std::string_view kMojeekTitle = R"(class="title")";

// Nesting allowed in an API answer; deeper documents are not read.
constexpr std::size_t kMaxJsonDepth = 256;

constexpr auto npos = std::string_view::npos;

// Replaces non-overlapping occurrences from left to right, and inserted text is not scanned again.
// For example "&amp;lt;" with "&amp;" to "&" gives "&lt;".
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = s.find(from, pos);
    if (hit == npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Everything from each "<" up to and including the next ">" left out (an unclosed "<"
// hides the rest).
std::string remove_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_tag = false;
  // A ">" outside any tag is kept as text, and nested "<" inside a tag do not deepen it.
  for (char c : s) {
    if (in_tag) {
      if (c == '>') in_tag = false;
    } else if (c == '<') {
      in_tag = true;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(platform::utf8::trim_white_space(s)); }

bool starts_with_http(std::string_view s) { return s.size() >= 4 && s.starts_with("http"); }

// Counts the steps platform::utf8::next takes, so a two-byte "é" counts as one character.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    (void)platform::utf8::next(s, i);
    ++n;
  }
  return n;
}

bool host_in_suffix_list(std::string_view host, const std::vector<std::string_view>& list) {
  for (auto entry : list) {
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

using platform::hex_value;

// Finds a marker from positions that never move backwards; remembers the last answer so
// a marker missing from the rest of the page is looked for once.
class Finder {
 public:
  Finder(std::string_view text, std::string_view marker) : text_(text), marker_(marker) {}
  std::size_t from(std::size_t pos) {
    // The previous answer is reused when the new start is not before the last start and the last
    // hit is npos or not before the new start. For a marker at 50, from(10) searches, from(30)
    // reuses 50, and from(60) searches again.
    if (searched_ && pos >= from_ && (found_ == npos || found_ >= pos)) return found_;
    searched_ = true;
    from_ = pos;
    // A start past the end yields npos without calling find.
    found_ = pos > text_.size() ? npos : text_.find(marker_, pos);
    return found_;
  }

 private:
  std::string_view text_, marker_;
  bool searched_ = false;
  std::size_t from_ = 0, found_ = npos;
};

// The pieces of a page after each occurrence of a marker (the text before the first
// occurrence is not a piece).
std::vector<std::string_view> split_after(std::string_view page, std::string_view marker) {
  // For "xAaAb" with marker "A", the pieces are "a" and "b". Each piece ends where the next marker
  // begins, so a later piece never includes an earlier one.
  std::vector<std::string_view> pieces;
  std::size_t at = page.find(marker);
  while (at != npos) {
    std::size_t start = at + marker.size();
    std::size_t next = page.find(marker, start);
    pieces.push_back(page.substr(start, (next == npos ? page.size() : next) - start));
    at = next;
  }
  return pieces;
}

// The value of an attribute marker found at or after `pos`: the text after the marker up to
// the next double quote. `end` is set past the closing quote.
std::optional<std::string_view> attr_value(std::string_view piece, std::string_view marker, std::size_t pos,
                                           std::size_t* end = nullptr) {
  std::size_t m = piece.find(marker, pos);
  if (m == npos) return std::nullopt;
  std::size_t start = m + marker.size();
  std::size_t q = piece.find('"', start);
  if (q == npos) return std::nullopt;
  if (end) *end = q + 1;
  return piece.substr(start, q - start);
}

// The text between the first ">" at or after `pos` and the following "</a>"; empty when
// either is missing.
std::string_view anchor_text(std::string_view piece, std::size_t pos) {
  std::size_t gt = piece.find('>', pos);
  if (gt == npos) return {};
  std::size_t close = piece.find("</a>", gt + 1);
  if (close == npos) return {};
  return piece.substr(gt + 1, close - gt - 1);
}

// Whether a JSON text nests deeper than the limit (brackets inside strings not counted).
bool too_deep(std::string_view text) {
  // Only opening brackets count toward the limit. Closers at depth 0 are ignored, so stray "]" do
  // not let a later run of openers go deeper.
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::optional<nlohmann::json> read_json(std::string_view text) {
  // The depth check runs before parsing, so the parser never sees more than kMaxJsonDepth levels.
  // Parse errors give nullopt instead of throwing.
  if (too_deep(text)) return std::nullopt;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string text_of(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Base64 where "+" and "-" both stand for 62 and "/" and "_" for 63; leftover bits are
// dropped. Any other character: nothing.
std::optional<std::string> base64_loose(std::string_view s) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  // The input "aGk" decodes to "hi". Because "=" is rejected like any other character, padding has
  // to be stripped beforehand, as unwrap_redirect does.
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else return std::nullopt;
    // Bits older than the last 32 are shifted out. Only the low bits, below the pending count, are
    // ever emitted, so this loses nothing.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Form decoding of one name or value: "+" is a space, "%" and two hex digits a byte.
std::string form_decode(std::string_view s) { return platform::utf8::lossy(platform::percent_decode(s, true)); }

}  // namespace

bool contains_url(const std::vector<SearchItem>& list, std::string_view url) {
  return std::any_of(list.begin(), list.end(), [&](const SearchItem& r) { return r.url == url; });
}

// Checks run in this order: parse, LAN host, blocked IP literal, empty host, search engine or
// portal host, http prefix, drm_check, then duplicate URL. Any failure drops the result silently.
void accept_result(std::vector<SearchItem>& list, std::string_view url, std::string_view title) {
  auto u = net::parse_url(url);
  if (!u) return;
  std::string_view h = u->host;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  std::string host = platform::ascii_lower(h);
  if (guardproxy::is_lan_host(*u)) return;
  if (u->host_kind == net::HostKind::ipv4 || u->host_kind == net::HostKind::ipv6) {
    auto ip = net::parse_ip(host);
    if (!ip || guardproxy::is_blocked_ip(*ip, false)) return;
  }
  if (host.empty()) return;
  if (host_in_suffix_list(host, search_engine_hosts)) return;
  if (std::find(portal_hosts.begin(), portal_hosts.end(), host) != portal_hosts.end()) return;
  if (!starts_with_http(url)) return;
  if (guardproxy::drm_check(url)) return;
  if (contains_url(list, url)) return;
  SearchItem row;
  row.url = std::string(url);
  // An empty title falls back to the lowercased host.
  row.title = title.empty() ? host : std::string(title);
  list.push_back(std::move(row));
}

std::string html_unescape(std::string_view text) {
  // Tags are stripped before entities are decoded, so an escaped "&lt;b&gt;" survives as the text
  // "<b>". Only these six entities are decoded.
  std::string s = remove_tags(text);
  s = replace_all(s, "&amp;", "&");
  s = replace_all(s, "&#39;", "'");
  s = replace_all(s, "&#x27;", "'");
  s = replace_all(s, "&quot;", "\"");
  s = replace_all(s, "&lt;", "<");
  s = replace_all(s, "&gt;", ">");
  return trimmed(s);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A "%" needs two following characters; otherwise it stays literal. "%41+b" becomes "A b", and
    // "%4" at the end of the text stays as is.
    if (c == '%' && i + 2 < text.size()) {
      // An ordinary number parser takes two hex digits, or "+" and one.
      int hi = text[i + 1] == '+' ? 0 : hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(c == '+' ? ' ' : c);
  }
  return platform::utf8::lossy(out);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    // Keeps only unreserved characters. Every other byte becomes uppercase %XX, so "a b" becomes
    // "a%20b" and UTF-8 bytes are encoded one by one.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Returns the first pair whose decoded name equals name. A name without "=" yields an empty
// string, and empty pairs such as "&&" are skipped.
std::optional<std::string> query_param(std::string_view url, std::string_view name) {
  auto u = net::parse_url(url);
  if (!u || !u->query) return std::nullopt;
  std::string_view q = *u->query;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    if (key == name) return form_decode(eq == npos ? std::string_view{} : pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<std::string> unwrap_redirect(std::string_view raw) {
  std::string link = replace_all(raw, "&amp;", "&");
  if (link.starts_with("//")) link = "https:" + link;
  std::size_t ru = link.find("/RU=");
  if (ru != npos) {
    std::size_t rk = link.find("/RK=", ru + 4);
    if (rk != npos) return percent_decode(std::string_view(link).substr(ru + 4, rk - ru - 4));
  }
  auto u = net::parse_url(link);
  // A relative link that fails to parse on its own is joined to the Google origin and parsed
  // again.
  if (!u) u = net::parse_url(std::string(kGoogleOrigin) + link);
  if (!u) return std::nullopt;
  std::string host = platform::ascii_lower(u->host);
  std::string href = u->href();
  // Google redirects take q first and then url. DuckDuckGo links take uddg. Hosts are compared by
  // suffix only.
  if (host.ends_with(kGoogleDomain) && u->path == "/url") {
    if (auto q = query_param(href, "q")) return q;
    return query_param(href, "url");
  }
  if (host.ends_with(kDuckDuckGoDomain)) return query_param(href, "uddg");
  if (host.ends_with(kBingDomain) && u->path.starts_with("/ck/")) {
    auto p = query_param(href, "u");
    if (!p) return std::nullopt;
    std::string_view v = *p;
    // Bing puts a two-character "a1" before the base64 and may pad it with "=". Both are removed
    // before decoding, and the decoded text must be valid UTF-8, longer than three bytes and begin
    // with "http".
    if (v.starts_with("a1")) v.remove_prefix(2);
    while (!v.empty() && v.back() == '=') v.remove_suffix(1);
    auto decoded = base64_loose(v);
    if (!decoded || !platform::utf8::valid(*decoded) || decoded->size() <= 3 || !decoded->starts_with("http"))
      return std::nullopt;
    return decoded;
  }
  // A link no rule unwraps is kept only when it already looks like an absolute http(s) URL.
  if (link.size() > 3 && link.starts_with("http")) return link;
  return std::nullopt;
}

// ---- HTML pages ----

std::vector<SearchItem> parse_duckduckgo(std::string_view page) {
  std::vector<SearchItem> list;
  // One Finder per marker lets each search continue from where the last one stopped. Positions
  // only grow, so the page is scanned in linear time.
  Finder anchors(page, kResultAnchor), links(page, kLinkAttr), quotes(page, "\""), gts(page, ">"), closes(page, "</a>");
  std::size_t pos = 0;
  for (;;) {
    std::size_t a = anchors.from(pos);
    if (a == npos) break;
    std::size_t after = a + kResultAnchor.size();
    std::size_t h = links.from(after);
    if (h == npos) break;
    std::size_t vstart = h + kLinkAttr.size();
    std::size_t q = quotes.from(vstart);
    if (q == npos) break;
    // Only "&amp;" is decoded in the link, while the anchor text below gets five entities.
    std::string link = replace_all(page.substr(vstart, q - vstart), "&amp;", "&");
    std::string text;
    if (std::size_t gt = gts.from(q + 1); gt != npos) {
      if (std::size_t close = closes.from(gt + 1); close != npos)
        text = remove_tags(page.substr(gt + 1, close - gt - 1));
    }
    for (auto [from, to] : {std::pair{"&amp;", "&"}, {"&#x27;", "'"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}})
      text = replace_all(text, from, to);
    // The next search starts past this anchor's marker, not past its link, so a malformed entry
    // cannot be read twice.
    pos = after;
    if (link.starts_with("//")) link = "https:" + link;
    auto u = net::parse_url(link);
    if (!u) continue;
    std::string target;
    // Links on DuckDuckGo's own host are redirects, and the real target sits in uddg. Without uddg
    // the entry is skipped.
    if (platform::ascii_lower(u->host).ends_with(kDuckDuckGoDomain)) {
      auto uddg = query_param(link, "uddg");
      if (!uddg) continue;
      target = std::move(*uddg);
    } else {
      target = std::move(link);
    }
    accept_result(list, target, trimmed(text));
    // Stops after 25 accepted results; rejected links do not count.
    if (list.size() >= 25) break;
  }
  return list;
}

std::vector<SearchItem> parse_bing_videos(std::string_view page) {
  std::vector<SearchItem> list;
  for (auto piece : split_after(page, kBingVideoData)) {
    std::size_t q = piece.find('"');
    if (q == npos) continue;
    // The vrhm attribute holds HTML-escaped JSON. "&quot;" is decoded before "&amp;", so an
    // escaped "&amp;quot;" stays as "&quot;" inside the JSON text.
    std::string value = replace_all(replace_all(piece.substr(0, q), "&quot;", "\""), "&amp;", "&");
    auto j = read_json(value);
    if (!j || !j->is_object()) continue;
    auto pg = j->find("pgurl");
    if (pg == j->end() || !pg->is_string()) continue;
    std::string title;
    auto vt = j->find("vt");
    // The title comes from vt, or from t when vt is absent. Limit 40.
    if (vt == j->end()) vt = j->find("t");
    if (vt != j->end() && vt->is_string()) title = html_unescape(vt->get<std::string>());
    accept_result(list, pg->get<std::string>(), title);
    if (list.size() >= 40) break;
  }
  return list;
}

std::vector<SearchItem> parse_bing_web(std::string_view page) {
  std::vector<SearchItem> list;
  for (auto piece : split_after(page, kBingWebResult)) {
    std::size_t h2 = piece.find("<h2");
    if (h2 == npos) continue;
    std::size_t end = 0;
    // The link is the first href after "<h2", and end marks its closing quote. The title is then
    // the anchor text after that point. Limit 25.
    auto value = attr_value(piece, kLinkAttr, h2 + 3, &end);
    if (!value) continue;
    auto link = unwrap_redirect(*value);
    if (!link) continue;
    std::string title = remove_tags(anchor_text(piece, end));
    for (auto [from, to] : {std::pair{"&amp;", "&"}, {"&#39;", "'"}, {"&quot;", "\""}})
      title = replace_all(title, from, to);
    accept_result(list, *link, trimmed(title));
    if (list.size() >= 25) break;
  }
  return list;
}

std::vector<SearchItem> parse_google(std::string_view page) {
  std::vector<SearchItem> list;
  for (auto piece : split_after(page, kGoogleAnchor)) {
    std::size_t q = piece.find('"');
    if (q == npos) continue;
    std::string value = replace_all(piece.substr(0, q), "&amp;", "&");
    std::string link;
    std::string_view v = value;
    // Google wraps results as "/url?q=" or "/url?url=". The target runs to the first "&" and is
    // percent-decoded. Absolute http links are taken as they are.
    if (v.starts_with("/url?q=") || v.starts_with("/url?url=")) {
      v.remove_prefix(v.starts_with("/url?q=") ? 7 : 9);
      link = percent_decode(v.substr(0, v.find('&')));
    } else if (starts_with_http(v)) {
      link = value;
    } else {
      continue;
    }
    std::size_t close = piece.find("</a>", q + 1);
    if (close == npos) continue;
    // Searching only before "</a>" keeps an "<h3" from a later anchor from supplying this link's
    // title.
    std::size_t h3 = piece.substr(0, close).find("<h3", q + 1);
    if (h3 == npos) continue;
    std::string title;
    std::size_t gt = piece.find('>', h3 + 3);
    if (gt != npos && gt < close) title = html_unescape(piece.substr(gt + 1, close - gt - 1));
    accept_result(list, link, title);
    if (list.size() >= 40) break;
  }
  return list;
}

std::vector<SearchItem> parse_yahoo(std::string_view page) {
  std::vector<SearchItem> list;
  // Each Yahoo result encodes its target between "/RU=" and "/RK=". The title is the text after
  // the next quote-and-">" up to "</a>". Limit 30.
  for (auto piece : split_after(page, "/RU=")) {
    std::size_t rk = piece.find("/RK=");
    if (rk == npos) continue;
    std::string link = percent_decode(piece.substr(0, rk));
    std::string title;
    std::size_t end = piece.find(kYahooAnchorEnd, rk + 4);
    if (end != npos) {
      std::size_t start = end + kYahooAnchorEnd.size();
      std::size_t close = piece.find("</a>", start);
      if (close != npos) title = html_unescape(piece.substr(start, close - start));
    }
    accept_result(list, link, title);
    if (list.size() >= 30) break;
  }
  return list;
}

std::vector<SearchItem> parse_mojeek(std::string_view page) {
  std::vector<SearchItem> list;
  for (auto piece : split_after(page, kMojeekLink)) {
    std::size_t q = piece.find('"');
    if (q == npos) continue;
    std::string link = replace_all(piece.substr(0, q), "&amp;", "&");
    std::string title;
    // A missing title marker leaves the title empty, and accept_result then falls back to the
    // host. Limit 30.
    std::size_t t = piece.find(kMojeekTitle, q + 1);
    if (t != npos) {
      std::size_t gt = piece.find('>', t + kMojeekTitle.size());
      if (gt != npos) {
        std::size_t close = piece.find("</a>", gt + 1);
        if (close != npos) title = html_unescape(piece.substr(gt + 1, close - gt - 1));
      }
    }
    accept_result(list, link, title);
    if (list.size() >= 30) break;
  }
  return list;
}

std::vector<SearchItem> parse_titled_anchors(std::string_view page) {
  std::vector<SearchItem> list;
  // Scans every anchor on the page. Titles of two characters or fewer fall back to the title
  // attribute, and anchors still that short are skipped. Limit 60.
  for (auto piece : split_after(page, "<a ")) {
    auto value = attr_value(piece, kLinkAttr, 0);
    if (!value) continue;
    auto link = unwrap_redirect(*value);
    if (!link) continue;
    std::string title = html_unescape(anchor_text(piece, 0));
    if (char_count(title) <= 2) {
      auto attr = attr_value(piece, kTitleAttr, 0);
      title = attr ? html_unescape(*attr) : std::string();
    }
    if (char_count(title) <= 2) continue;
    accept_result(list, *link, title);
    if (list.size() >= 60) break;
  }
  return list;
}

// ---- JSON answers ----

std::vector<SearchItem> parse_yahoo_video(std::string_view page) {
  std::vector<SearchItem> list;
  auto j = read_json(page);
  if (!j || !j->is_object()) return list;
  auto results = j->find("results");
  if (results == j->end() || !results->is_array()) return list;
  // Results carry no limit here. The title comes from t, or from title when t is absent.
  for (const auto& el : *results) {
    if (!el.is_object()) continue;
    auto rurl = el.find("rurl");
    if (rurl == el.end() || !rurl->is_string()) continue;
    std::string title;
    auto t = el.find("t");
    if (t == el.end()) t = el.find("title");
    if (t != el.end() && t->is_string()) title = html_unescape(t->get<std::string>());
    accept_result(list, rurl->get<std::string>(), title);
  }
  return list;
}

std::vector<SearchItem> parse_api_json(std::string_view page, std::string_view kind) {
  std::vector<SearchItem> list;
  auto j = read_json(page);
  if (!j) return list;
  const nlohmann::json* arr = nullptr;
  // The kind picks where the array lives: dailymotion "list", peertube "data", archive
  // "response.docs", odysee the top-level value. An unknown kind finds no array and returns an
  // empty list.
  if (kind == "dailymotion" || kind == "peertube") {
    if (j->is_object()) {
      auto it = j->find(kind == "dailymotion" ? "list" : "data");
      if (it != j->end()) arr = &*it;
    }
  } else if (kind == "archive") {
    if (j->is_object()) {
      auto response = j->find("response");
      if (response != j->end() && response->is_object()) {
        auto docs = response->find("docs");
        if (docs != response->end()) arr = &*docs;
      }
    }
  } else if (kind == "odysee") {
    arr = &*j;
  }
  if (!arr || !arr->is_array()) return list;
  for (const auto& el : *arr) {
    std::string link, title;
    const char* duration_key = nullptr;
    std::string thumbnail;
    if (kind == "dailymotion") {
      link = text_of(el, "url");
      title = text_of(el, "title");
      duration_key = "duration";
      thumbnail = text_of(el, "thumbnail_360_url");
    } else if (kind == "peertube") {
      link = text_of(el, "url");
      title = text_of(el, "name");
      duration_key = "duration";
      // The thumbnailUrl key wins whenever it is present, even when its value is not a string. In
      // that case text_of yields empty and no thumbnail is set.
      thumbnail =
          el.is_object() && el.contains("thumbnailUrl") ? text_of(el, "thumbnailUrl") : text_of(el, "thumbnailPath");
    } else if (kind == "archive") {
      std::string id = text_of(el, "identifier");
      // An identifier made only of letters, digits, "-", "_" and "." can go into the path without
      // escaping; any other identifier drops the entry.
      bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
      });
      if (!ok) continue;
      link = std::string(kArchiveOrigin) + "/details/" + id;
      title = text_of(el, "title");
    } else {
      std::string name = text_of(el, "name"), claim = text_of(el, "claimId");
      // claimId must be non-empty and all hex digits. A name "my-video" gives the link
      // ".../my-video:abc123" and the title "my video".
      if (name.empty() || claim.empty() ||
          !std::all_of(claim.begin(), claim.end(), [](char c) { return hex_value(c) >= 0; }))
        continue;
      link = std::string(kOdyseeOrigin) + "/" + percent_encode(name) + ":" + claim;
      title = name;
      std::replace(title.begin(), title.end(), '-', ' ');
    }
    std::size_t before = list.size();
    accept_result(list, link, title);
    // An unchanged size means accept_result rejected the link, so duration and thumbnail are
    // attached only to the row it just appended.
    if (list.size() == before) continue;
    SearchItem& row = list.back();
    if (duration_key && el.is_object()) {
      auto d = el.find(duration_key);
      if (d != el.end() && d->is_number()) row.duration = d->get<double>();
    }
    // Only https thumbnails are kept; archive and odysee never set one.
    if (thumbnail.starts_with("https://")) row.thumbnail = thumbnail;
  }
  return list;
}

// Each wrapper fixes the kind string that parse_api_json branches on.
std::vector<SearchItem> parse_dailymotion(std::string_view page) { return parse_api_json(page, "dailymotion"); }
std::vector<SearchItem> parse_peertube(std::string_view page) { return parse_api_json(page, "peertube"); }
std::vector<SearchItem> parse_archive(std::string_view page) { return parse_api_json(page, "archive"); }
std::vector<SearchItem> parse_odysee(std::string_view page) { return parse_api_json(page, "odysee"); }

}  // namespace ytdl
