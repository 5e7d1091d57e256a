// Playlist test and rewriting: every reference of an HLS or DASH document is
// turned into its guarded form (or the guard's blocked URL).
#include <limits>

#include "guardproxy/guardproxy.h"
#include "guardproxy/text.h"
#include "platform/utf8.h"

namespace guardproxy {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// One leading byte order mark is dropped, then leading text is trimmed, then the case-sensitive
// "#EXTM3U" prefix is required.
bool starts_with_extm3u(std::string_view s) {
  if (s.starts_with(kBom)) s.remove_prefix(kBom.size());
  return text::trim_start(s).starts_with("#EXTM3U");
}

// Accepts surrounding space and one optional '+'. Rejects empty input, any other sign or
// non-digit, and values above uint64 max.
std::optional<uint64_t> parse_u64(std::string_view s) {
  s = text::trim(s);
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // v*10+d fits only while v <= (max-d)/10, so overflow is caught before the multiply rather
    // than after wrapping.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::string utf8_lossy(std::string_view s) { return platform::utf8::lossy(s); }

bool is_hls_text(std::string_view text) { return starts_with_extm3u(text); }

bool range_starts_at_zero(std::optional<std::string_view> content_range) {
  if (!content_range) return true;
  std::string_view v = text::trim(*content_range);
  if (!v.starts_with("bytes ")) return false;
  v.remove_prefix(6);
  size_t slash = v.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view range = v.substr(0, slash), total = v.substr(slash + 1);
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return false;
  auto first = parse_u64(range.substr(0, dash));
  auto last = parse_u64(range.substr(dash + 1));
  auto all = parse_u64(total);
  if (!first || !last || !all) return false;
  if (*last == std::numeric_limits<uint64_t>::max()) return false;  // last + 1 would wrap
  return *first == 0 && *last + 1 == *all;
}

// Only statuses above 299 are refused outright, and partial ranges are refused next. After that,
// an "#EXTM3U" sniff wins first, then a case-insensitive content type containing "mpegurl" or
// "dash+xml", then "<MPD" anywhere in the sniff.
bool is_playlist_answer(long status, std::optional<std::string_view> content_type,
                        std::optional<std::string_view> content_range, std::string_view sniff) {
  if (status > 299) return false;
  if (!range_starts_at_zero(content_range)) return false;
  if (starts_with_extm3u(sniff)) return true;
  if (content_type) {
    std::string ct = net::ascii_lower(*content_type);
    if (ct.find("mpegurl") != std::string::npos || ct.find("dash+xml") != std::string::npos) return true;
  }
  return sniff.find("<MPD") != std::string_view::npos;
}

// data: references come back untouched in their original untrimmed form. Everything else is
// resolved against playlist_url and guarded. Both a failed join and a refused guard yield
// blocked_url.
std::string rewrite_entry(std::string_view reference, const net::Url& playlist_url, std::string_view base,
                          std::string_view password, std::string_view blocked_url, bool lan) {
  std::string_view ref = text::trim(reference);
  if (ref.starts_with("data:")) return std::string(reference);
  auto u = net::join_url(playlist_url, ref);
  if (!u) return std::string(blocked_url);
  auto g = guarded_url(base, password, *u, lan);
  return g ? *g : std::string(blocked_url);
}

namespace {

void rewrite_hls(std::string& out, std::string_view text, const net::Url& url, std::string_view base,
                 std::string_view password, std::string_view blocked, bool lan) {
  bool first_line = true;
  while (!text.empty()) {
    // Lines end where ffmpeg's reader ends them: at LF, CR, CR LF, or a NUL byte.
    size_t end = text.find_first_of(std::string_view("\n\r\0", 3));
    std::string_view content = end == std::string_view::npos ? text : text.substr(0, end);
    std::string_view term;
    if (end != std::string_view::npos)
      term = text.substr(end, text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    text.remove_prefix(content.size() + term.size());

    std::string_view bom;
    // A byte order mark is honoured only on the first line. It is kept in the output but hidden
    // from the tag test.
    if (first_line && content.starts_with(kBom)) {
      bom = content.substr(0, kBom.size());
      content.remove_prefix(kBom.size());
    }
    first_line = false;
    std::string_view look = text::trim(content);
    out += bom;
    // Blank or whitespace-only lines are copied verbatim.
    if (look.empty()) {
      out += content;
    } else if (look.front() == '#') {
      size_t pos = 0;
      while (true) {
        size_t at = content.find("URI=", pos);
        if (at == std::string_view::npos) {
          out += content.substr(pos);
          break;
        }
        at += 4;
        out += content.substr(pos, at - pos);
        size_t vstart = at, vend;
        if (at < content.size() && content[at] == '"') {
          out += '"';
          vstart = at + 1;
          vend = content.find('"', vstart);
        } else {
          // An unquoted value ends at the next comma.
          vend = content.find(',', vstart);
        }
        // A missing closing quote or comma makes the value run to the end of the line.
        if (vend == std::string_view::npos) vend = content.size();
        out += rewrite_entry(content.substr(vstart, vend - vstart), url, base, password, blocked, lan);
        pos = vend;
      }
    } else {
      // Any other non-blank line is a media URI; it is trimmed, so its surrounding spaces are not
      // kept.
      out += rewrite_entry(look, url, base, password, blocked, lan);
    }
    out += term;
  }
}

void rewrite_other(std::string& out, std::string_view text, std::string_view base, std::string_view password,
                   std::string_view blocked, bool lan) {
  while (true) {
    size_t a = text.find("http://"), b = text.find("https://");
    // npos is the largest size_t, so min picks whichever scheme occurs first.
    size_t at = std::min(a, b);
    if (at == std::string_view::npos) {
      out += text;
      return;
    }
    out += text.substr(0, at);
    text.remove_prefix(at);
    size_t end = 0;
    while (end < text.size()) {
      char c = text[end];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '"' || c == '\'' ||
          c == '<' || c == '>')
        break;
      if (size_t n = text::space_len(text.substr(end)); n > 1) break;
      ++end;
    }
    std::string raw(text.substr(0, end));
    text.remove_prefix(end);
    std::string plain;
    for (size_t i = 0; i < raw.size();) {
      if (raw.compare(i, 5, "&amp;") == 0) {
        plain += '&';
        i += 5;
      } else {
        plain += raw[i++];
      }
    }
    auto u = net::parse_url(plain);
    std::optional<std::string> g;
    if (u) g = guarded_url(base, password, *u, lan);
    // A URL that fails to parse or guard is replaced by the blocked URL, and its original text is
    // dropped.
    if (!g) {
      out += blocked;
      continue;
    }
    for (char c : *g) {
      if (c == '&') out += "&amp;";
      else out += c;
    }
  }
}

}  // namespace

// Pins relative DASH references to the manifest's real location. A BaseURL found before the first
// Period is absolutised in place if it is relative. Otherwise a new BaseURL holding final_url's
// directory is inserted right after the MPD start tag.
std::string anchor_dash(std::string_view text, const net::Url& final_url) {
  auto escape = [](const std::string& u) {
    std::string o;
    for (char c : u) o += c == '&' ? std::string("&amp;") : std::string(1, c);
    return o;
  };
  size_t mpd = text.find("<MPD");
  if (mpd == std::string_view::npos) return std::string(text);
  // End of the MPD start tag, skipping quoted attribute values.
  size_t i = mpd + 4;
  char quote = 0;
  // Quote tracking stops a '>' inside an attribute value from ending the tag.
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  // With no closing '>' the manifest is returned unchanged.
  if (i >= text.size()) return std::string(text);
  size_t after_tag = i + 1;
  size_t base = text.find("<BaseURL", after_tag);
  size_t period = text.find("<Period", after_tag);
  if (base != std::string_view::npos && (period == std::string_view::npos || base < period)) {
    size_t open_end = text.find('>', base);
    size_t close = text.find("</BaseURL>", base);
    // A BaseURL with no '>' or no closing tag, or with the tags out of order, leaves the text
    // untouched.
    if (open_end == std::string_view::npos || close == std::string_view::npos || close < open_end)
      return std::string(text);
    std::string_view value = text::trim(text.substr(open_end + 1, close - open_end - 1));
    if (value.starts_with("http://") || value.starts_with("https://")) return std::string(text);
    std::string plain;
    for (size_t k = 0; k < value.size();) {
      if (value.compare(k, 5, "&amp;") == 0) {
        plain += '&';
        k += 5;
      } else {
        plain += value[k++];
      }
    }
    auto abs = net::join_url(final_url, plain);
    // A failed join or a result that is not http is left alone.
    if (!abs || !abs->is_http()) return std::string(text);
    // The open and close tags are kept, and only the trimmed value is replaced.
    return std::string(text.substr(0, open_end + 1)) + escape(abs->href()) + std::string(text.substr(close));
  }
  net::Url folder = final_url;
  folder.path = folder.path.substr(0, folder.path.rfind('/') + 1);
  if (folder.path.empty()) folder.path = "/";
  folder.query.reset();
  folder.fragment.reset();
  return std::string(text.substr(0, after_tag)) + "<BaseURL>" + escape(folder.href()) + "</BaseURL>" +
         std::string(text.substr(after_tag));
}

std::string rewrite_playlist(std::string_view text, const net::Url& playlist_url, std::string_view base,
                             std::string_view password, std::string_view blocked_url, bool lan) {
  std::string out;
  // Extra capacity beyond the input size limits reallocation while appending.
  out.reserve(text.size() + 1024);
  if (starts_with_extm3u(text)) rewrite_hls(out, text, playlist_url, base, password, blocked_url, lan);
  else rewrite_other(out, text, base, password, blocked_url, lan);
  return out;
}

}  // namespace guardproxy
