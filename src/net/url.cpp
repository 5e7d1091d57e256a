// net::Url: libcurl's CURLU for authority and path, browser host rules on top.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <idn2.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "net/net.h"
#include "platform/text.h"

namespace net {

using platform::ascii_lower;
using platform::iequals;

namespace {

const Result<Url> kInvalid = std::unexpected(std::string("invalid url"));

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlUrlFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// Returns the requested part as a std::string, or nullopt when libcurl reports any error or gives
// no string; the libcurl buffer is freed on both paths, so callers never own libcurl memory.
std::optional<std::string> get_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  CURLUcode rc = curl_url_get(h, part, &out, flags);
  if (rc != CURLUE_OK || !out) {
    // A string can come back together with an error code, so it is freed here before the part is
    // reported as missing.
    curl_free(out);  // libcurl 7.88 can hand back a string with an error (failed IDN conversion)
    return std::nullopt;
  }
  std::string s(out);
  curl_free(out);
  return s;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return platform::hex_value(c) >= 0; }

// Leading and trailing C0 controls and spaces are dropped; tabs and newlines go
// wherever they are.
std::string clean_input(std::string_view in) {
  in = platform::trim_c0_space(in);
  std::string out;
  out.reserve(in.size());
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// Scheme at the start of s (letters, digits, + - .) followed by ":".
std::optional<std::string> leading_scheme(std::string_view s) {
  // The scheme must start with a letter and is returned lowercased, so "HTTP+x:..." yields
  // "http+x". An empty name, or a name with no ":" after it, gives nullopt.
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  return ascii_lower(s.substr(0, i));
}

// Each set adds its own delimiters to the common base of controls, space, DEL and non-ASCII bytes
// checked in needs_encoding.
enum class Set { path, query, special_query, fragment, userinfo };

bool needs_encoding(unsigned char c, Set set) {
  // Bytes at or above 0x7f include every byte of a multi-byte UTF-8 sequence, so non-ASCII text is
  // encoded byte by byte. The space character (0x20) is always encoded.
  if (c <= 0x20 || c >= 0x7f) return true;
  switch (set) {
    case Set::fragment:
      return c == '"' || c == '<' || c == '>' || c == '`';
    case Set::query:
      return c == '"' || c == '#' || c == '<' || c == '>';
    // The special-scheme query set is the query set plus the apostrophe.
    case Set::special_query:
      return c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case Set::path:
      return c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    // The userinfo set is the path set plus the characters that would otherwise end or split the
    // userinfo, such as ":" and "@".
    case Set::userinfo:
      return c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}' || c == '/' ||
             c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return false;
}

// Uses uppercase hex and never encodes "%", so text that is already encoded passes through
// unchanged: "a b%20" becomes "a%20b%20", and byte 0xC3 becomes "%C3".
void append_encoded(std::string& out, std::string_view in, Set set) {
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : in) {
    if (needs_encoding(c, set)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string encoded(std::string_view in, Set set) {
  std::string out;
  append_encoded(out, in, set);
  return out;
}

// The browser's IPv4 number parser: "0x" hex, leading "0" octal, else decimal.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // A bare prefix counts as zero: "0x" gives 0. A lone "0" stays base 10 because the size check
  // needs two characters. "08" is octal and fails on the '8'.
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (base == 16 && is_hex(c)) d = platform::hex_value(c);
    else if (base == 10 && is_digit(c)) d = c - '0';
    else if (base == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * base + d;
    // Stopping here keeps v from overflowing uint64 on a long digit run. Any value past this point
    // still fails the range checks in parse_ipv4_host.
    if (v > 0xffffffffull * 256) return v;  // clearly too large; stop growing
  }
  return v;
}

// The pieces of a host between its dots; "a.b." gives "a", "b" and "".
std::vector<std::string_view> dot_labels(std::string_view host) {
  // Always returns at least one label: "" gives one empty label and ".." gives three. The views
  // point into host, so host must outlive the result.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = dot_labels(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  }
  return false;
}

// Browser IPv4 host parser; nullopt = not a valid address (the URL is invalid).
std::optional<uint32_t> parse_ipv4_host(std::string_view host) {
  std::vector<std::string_view> parts = dot_labels(host);
  // Only one trailing empty label is dropped, so "1.2.3.4.." keeps an empty label, and
  // ipv4_number("") then rejects it.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  // The last number fills all the bytes the earlier parts leave free: with n parts it must be
  // below 2^(8*(5-n)). That limit is 2^8 for four parts and 2^32 for one.
  uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::nullopt;
  uint64_t v = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return static_cast<uint32_t>(v);
}

// Dotted decimal, most significant byte first.
std::string ipv4_text(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) + "." +
         std::to_string(v & 255);
}

// Compressed IPv6 text the way browsers write it (no embedded dotted quad).
std::string ipv6_text(const uint8_t b[16]) {
  uint16_t w[8];
  // Bytes are read as big-endian 16-bit words.
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // Starting best_len at 1 and comparing with ">" means only runs of two or more zero words are
  // compressed. On a tie, the earliest run wins.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // At index 0 both colons are written here. Otherwise the previous word already ended with
      // ":", so one more makes "::". All zeros give "::". Words 1,0,0,2,3,4,5,6 give
      // "1::2:3:4:5:6".
      out += i == 0 ? "::" : ":";
      // This skip plus the loop's ++i lands on the first word after the run. A run that ends at
      // word 7 leaves the text ending in "::".
      i += best_len - 1;
      continue;
    }
    // Lowercase hex with no leading zeros, so 0x00ab prints as "ab".
    snprintf(buf, sizeof buf, "%x", w[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out;
}

bool forbidden_host_char(unsigned char c) {
  // Controls, space and DEL are rejected here. Non-ASCII bytes are not checked, because
  // normalise_host only calls this after the host has been made ASCII.
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Path segments that are a dot or two dots written with "%2e" (either case) count as dot
// segments, as browsers read them: they are turned into plain dots so that they are
// removed like any other dot segment.
std::string plain_dot_segments(std::string_view path) {
  // Every segment, empty ones included, is written back joined by "/", so the slash count is kept:
  // "/a/%2E%2e/b" becomes "/a/../b". Segments that are not dots are copied with their original
  // case.
  std::string out;
  out.reserve(path.size());
  std::size_t start = 0;
  // Using "<=" makes a trailing "/" produce a final empty segment instead of ending the loop
  // early.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string seg = ascii_lower(path.substr(start, end - start));
    if (seg == "%2e") out += ".";
    else if (seg == "%2e%2e" || seg == ".%2e" || seg == "%2e.") out += "..";
    else out += path.substr(start, end - start);
    if (end == path.size()) break;
    out += '/';
    start = end + 1;
  }
  return out;
}

// Normalises the host that CURLU split out. Returns false when the host is invalid.
bool normalise_host(Url& u, std::string raw, CURLU* h) {
  // An empty host is valid and gives HostKind::none, which file URLs use.
  if (raw.empty()) {
    u.host_kind = HostKind::none;
    u.host.clear();
    return true;
  }
  // The bracketed literal is validated by inet_pton and rewritten in compressed form without
  // brackets, so "[0:0::1]" is stored as "::1". Url::host_text adds the brackets back.
  if (raw.front() == '[') {
    if (raw.back() != ']') return false;
    std::string inner = raw.substr(1, raw.size() - 2);
    if (inner.find('%') != std::string::npos) return false;  // zone ids have no place in a URL
    in6_addr a{};
    if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return false;
    u.host = ipv6_text(a.s6_addr);
    u.host_kind = HostKind::ipv6;
    return true;
  }
  // libcurl hands the host back percent-decoded once already; decoding it again would
  // turn "%%32a" into "*" and accept a host that its own text form does not parse to.
  std::string host = std::move(raw);
  bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    // International names are converted from UTF-8 whatever the process locale is
    // (libcurl's own conversion reads the locale's character set), with the same UTS #46
    // processing libcurl asks for: non-transitional, else transitional.
    (void)h;
    char* out = nullptr;
    int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.c_str()), reinterpret_cast<uint8_t**>(&out),
                            IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) {
      idn2_free(out);
      out = nullptr;
      rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.c_str()), reinterpret_cast<uint8_t**>(&out),
                          IDN2_TRANSITIONAL);
    }
    if (rc != IDN2_OK || !out) {
      idn2_free(out);
      return false;
    }
    host = out;
    idn2_free(out);
    if (!std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      return false;
  }
  // Lowercasing after the IDNA step means the forbidden-character check and the IPv4 test both see
  // the final ASCII form.
  host = ascii_lower(host);
  for (unsigned char c : host)
    if (forbidden_host_char(c)) return false;
  if (host.empty()) return false;
  if (ends_in_number(host)) {
    auto v4 = parse_ipv4_host(host);
    if (!v4) return false;
    u.host = ipv4_text(*v4);
    u.host_kind = HostKind::ipv4;
    return true;
  }
  u.host = host;
  u.host_kind = HostKind::domain;
  return true;
}

// Splits "rest" (what follows "scheme:") into the part before "?" / "#", query and fragment.
struct Tail {
  std::string head;
  // Query and fragment are optional, so "x?" keeps a present but empty query, which is different
  // from no query at all.
  std::optional<std::string> query, fragment;
};
Tail split_tail(std::string_view s) {
  Tail t;
  // The fragment is cut off first, so a "?" after "#" belongs to the fragment: "a?b#c?d" gives
  // head "a", query "b" and fragment "c?d".
  size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    t.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  size_t q = s.find('?');
  if (q != std::string_view::npos) {
    t.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  t.head = std::string(s);
  return t;
}

// Parses a cleaned absolute URL text whose scheme is known.
Result<Url> parse_absolute(const std::string& text, const std::string& scheme) {
  // The text must begin with the scheme and ":", because the scheme's length plus one is skipped
  // without checking.
  std::string_view rest = std::string_view(text).substr(scheme.size() + 1);
  bool special = is_special_scheme(scheme);
  Url u;
  u.scheme = scheme;
  Tail tail = split_tail(rest);
  std::string head = tail.head;
  // Backslashes count as slashes only in the head of special URLs. Query and fragment keep them.
  if (special) std::replace(head.begin(), head.end(), '\\', '/');

  if (!special && head.rfind("//", 0) != 0) {
    // Opaque or path-only URL: "mailto:a@b", "data:...", "urn:x".
    u.opaque = true;
    std::string path;
    // Only controls and non-ASCII bytes are encoded here, so "%", "?" and the rest of an opaque
    // path stay as written. CURLU is not used for these URLs.
    for (unsigned char c : head) {
      if (c < 0x20 || c >= 0x7f)
        append_encoded(path, std::string_view(reinterpret_cast<const char*>(&c), 1), Set::path);
      else path += static_cast<char>(c);
    }
    u.path = path;
  } else {
    // i is the offset in head where the authority starts.
    size_t i = 0;
    if (scheme == "file") {
      i = head.rfind("//", 0) == 0 ? 2 : 0;
      if (i == 0 && (head.empty() || head[0] != '/')) head = "/" + head;  // "file:/x": no authority
    } else if (special) {
      while (i < head.size() && head[i] == '/') ++i;  // "http:x", "http:///x" act as "http://x"
    } else {
      i = 2;
    }
    std::string_view after = std::string_view(head).substr(i);
    size_t slash = after.find('/');
    // The authority runs to the first "/". The path starts at that slash, and "%2e" dot segments
    // are made plain so that CURLU's normalisation removes them.
    std::string authority(after.substr(0, slash));
    std::string path = slash == std::string_view::npos ? std::string() : plain_dot_segments(after.substr(slash));
    // Userinfo runs to the last "@"; earlier ones are data.
    std::string userinfo, hostport = authority;
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
      userinfo = authority.substr(0, at);
      hostport = authority.substr(at + 1);
    }
    if (scheme != "file" && special && hostport.empty()) return kInvalid;
    std::string user, pass;
    bool has_pass = false;
    if (at != std::string::npos) {
      // The password is split off at the first ":", so "a:b:c@h" gives user "a" and password
      // "b:c", encoded as "b%3Ac".
      size_t colon = userinfo.find(':');
      user = encoded(userinfo.substr(0, colon), Set::userinfo);
      if (colon != std::string::npos) {
        pass = encoded(userinfo.substr(colon + 1), Set::userinfo);
        has_pass = true;
      }
    }
    // Give CURLU a scheme it knows so it treats the authority the same for every
    // scheme; only authority and path are handed over.
    std::string for_curl = "http://";
    if (!user.empty() || has_pass) {
      // The placeholder "x" keeps the userinfo non-empty for CURLU. Userinfo is never read back
      // from CURLU: username and password are copied from the local strings further down.
      for_curl += user.empty() ? "x" : user;
      if (has_pass) for_curl += ":" + (pass.empty() ? std::string("x") : pass);
      for_curl += "@";
    }
    // This is a placeholder host for an empty authority. Once CURLU has the URL, the host it
    // returns for the placeholder is turned back into an empty string.
    if (hostport.empty()) hostport = "localhost.invalid";  // file:///path
    for_curl += hostport;
    for_curl += encoded(path, Set::path);
    if (path.empty()) for_curl += "/";

    global_init();
    CurlUrl h(curl_url());
    if (!h) return kInvalid;
    if (curl_url_set(h.get(), CURLUPART_URL, for_curl.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return kInvalid;
    auto host = get_part(h.get(), CURLUPART_HOST);
    if (!host) return kInvalid;
    if (hostport == "localhost.invalid") host = "";
    // Any IPv6 zone id, such as "%25eth0", makes the URL invalid.
    if (auto zone = get_part(h.get(), CURLUPART_ZONEID)) return kInvalid;
    if (!normalise_host(u, *host, h.get())) return kInvalid;
    if (special && scheme != "file" && u.host_kind == HostKind::none) return kInvalid;
    if (auto port = get_part(h.get(), CURLUPART_PORT)) {
      if (port->empty() || port->size() > 5) return kInvalid;
      unsigned long p = std::stoul(*port);
      if (p > 65535) return kInvalid;
      if (p != default_port(scheme)) u.port = static_cast<uint16_t>(p);
    } else if (hostport.find(':') != std::string::npos && hostport.back() != ']') {
      // "host:" with an empty port is allowed and means the default.
      size_t c = hostport.rfind(':');
      if (c + 1 != hostport.size()) return kInvalid;
    }
    if (!user.empty()) u.username = user;
    if (has_pass) u.password = pass;
    auto p = get_part(h.get(), CURLUPART_PATH);
    u.path = p ? *p : "/";
    if (u.path.empty()) u.path = special ? "/" : "";
    if (path.empty() && !special) u.path = "";
  }
  // Query and fragment are encoded here and never pass through CURLU. Special schemes also encode
  // the apostrophe in the query.
  if (tail.query) u.query = encoded(*tail.query, special ? Set::special_query : Set::query);
  if (tail.fragment) u.fragment = encoded(*tail.fragment, Set::fragment);
  return u;
}

}  // namespace

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Returns 0 for every other scheme, file included.
uint16_t default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return 0;
}

std::string proxy_url(const ProxyEndpoint& proxy) {
  std::string_view host = proxy.base_url;
  if (host.starts_with("http://")) host.remove_prefix(std::string_view("http://").size());
  return "http://" + std::string(kProxyUser) + ":" + proxy.password + "@" + std::string(host);
}

std::string Url::host_text() const {
  // IPv6 hosts are stored without brackets, so they are added only here.
  if (host_kind != HostKind::ipv6) return host;
  std::string s;
  s.reserve(host.size() + 2);
  s += '[';
  s += host;
  s += ']';
  return s;
}

std::string Url::authority_host() const {
  std::string s = host_text();
  // The port is set only when it differs from the scheme default, because parse_absolute drops
  // default ports.
  if (port) {
    s += ':';
    s += std::to_string(*port);
  }
  return s;
}

uint16_t Url::port_or_default() const { return port ? *port : default_port(scheme); }

// Builds the path-and-query form for an HTTP request line: an empty path is sent as "/", and the
// fragment is never included.
std::string Url::request_target() const {
  std::string s = path.empty() ? "/" : path;
  if (query) s += "?" + *query;
  return s;
}

std::string Url::href() const {
  std::string s = scheme + ":";
  if (!opaque) {
    s += "//";
    // The userinfo is written when either part is non-empty. A present but empty query still
    // produces "?", because only the optional's presence is tested.
    if (!username.empty() || !password.empty()) {
      s += username;
      if (!password.empty()) s += ":" + password;
      s += "@";
    }
    s += authority_host();
  }
  s += path;
  if (query) s += "?" + *query;
  if (fragment) s += "#" + *fragment;
  return s;
}

// Only absolute URLs are accepted. "example.com/a" has no scheme and is invalid, while
// "localhost:8080" parses as scheme "localhost" with the opaque path "8080".
Result<Url> parse_url(std::string_view text) {
  std::string s = clean_input(text);
  auto scheme = leading_scheme(s);
  if (!scheme) return kInvalid;
  return parse_absolute(s, *scheme);
}

Result<Url> join_url(const Url& base, std::string_view reference) {
  std::string ref = clean_input(reference);
  if (auto scheme = leading_scheme(ref)) {
    // "http:foo" against an http base is relative in browsers.
    std::string_view rest = std::string_view(ref).substr(scheme->size() + 1);
    if (!(*scheme == base.scheme && is_special_scheme(*scheme) &&
          (rest.empty() || (rest[0] != '/' && rest[0] != '\\'))))
      return parse_absolute(ref, *scheme);
    ref = std::string(rest);
  }
  // An opaque base can only take a fragment-only reference. Everything else against it is invalid.
  if (base.opaque) {
    if (!ref.empty() && ref[0] == '#') {
      Url u = base;
      u.fragment = encoded(ref.substr(1), Set::fragment);
      return u;
    }
    return kInvalid;
  }
  bool special = is_special_scheme(base.scheme);
  Tail tail = split_tail(ref);
  std::string head = tail.head;
  if (special) std::replace(head.begin(), head.end(), '\\', '/');

  Url out = base;
  // The fragment always comes from the reference and is never inherited from the base.
  out.fragment = tail.fragment ? std::optional(encoded(*tail.fragment, Set::fragment)) : std::nullopt;
  auto q = [&](const std::string& v) { return encoded(v, special ? Set::special_query : Set::query); };
  // A network-path reference such as "//h/p" is parsed again with the base scheme. The raw query
  // and fragment are appended so that parse_absolute encodes them exactly once.
  if (head.rfind("//", 0) == 0) {
    std::string s = base.scheme + ":" + head;
    if (tail.query) s += "?" + *tail.query;
    if (tail.fragment) s += "#" + *tail.fragment;
    return parse_absolute(s, base.scheme);
  }
  // "?x=1" replaces the base query. "#f" keeps the base path and query.
  if (head.empty()) {
    if (tail.query) out.query = q(*tail.query);
    return out;
  }
  // Converting "%2e" segments here lets the "/." check in plain send them on to CURLU.
  head = plain_dot_segments(head);
  // Plain path references without dot segments (the usual playlist entry) are
  // merged here; everything else goes through CURLU.
  auto plain = [](std::string_view p) {
    for (unsigned char c : p)
      if (!(is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) ||
            std::string_view("-._~!$&'()*+,;=:@/%").find(static_cast<char>(c)) != std::string_view::npos))
        return false;
    // Any "/." rules a path out, even in names like "a/.hidden", and so do a leading "." and a
    // leading "//". Those references take the CURLU route instead.
    return p.find("/.") == std::string_view::npos && !p.starts_with(".") && !p.starts_with("//");
  };
  if (plain(head) && !base.path.empty()) {
    if (head[0] == '/') {
      out.path = head;
    } else {
      // The reference replaces everything after the base path's last "/": base "/a/b" with "c"
      // gives "/a/c". When the base path has no "/", rfind's npos plus one is 0 and head becomes
      // the whole path.
      out.path = base.path.substr(0, base.path.rfind('/') + 1) + head;
    }
    // The base query is dropped unless the reference brings its own.
    out.query = tail.query ? std::optional(q(*tail.query)) : std::nullopt;
    return out;
  }
  // Path reference: CURLU resolves it against the base and removes dot segments.
  global_init();
  CurlUrl h(curl_url());
  if (!h) return kInvalid;
  // Only the path is read back from CURLU. The scheme becomes http so that CURLU accepts it, the
  // parts that do not matter are cleared, and a hostless base gets the placeholder host so the URL
  // still has an authority.
  Url carrier = base;
  carrier.scheme = "http";
  carrier.port.reset();
  carrier.query.reset();
  carrier.fragment.reset();
  carrier.username.clear();
  carrier.password.clear();
  if (carrier.host_kind == HostKind::none) {
    carrier.host = "localhost.invalid";
    carrier.host_kind = HostKind::domain;
  }
  if (curl_url_set(h.get(), CURLUPART_URL, carrier.href().c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return kInvalid;
  std::string rel = encoded(head, Set::path);
  // Setting a relative URL on a handle that already holds one makes libcurl resolve it against
  // that URL.
  if (curl_url_set(h.get(), CURLUPART_URL, rel.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return kInvalid;
  auto path = get_part(h.get(), CURLUPART_PATH);
  if (!path) return kInvalid;
  out.path = path->empty() ? "/" : *path;
  out.query = tail.query ? std::optional(q(*tail.query)) : std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------

std::optional<IpAddr> parse_ip(std::string_view text) {
  std::string s(text);
  // One pair of surrounding brackets is removed. IPv4 is tried first, and inet_pton's AF_INET form
  // accepts only four decimal parts.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  IpAddr ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) return ip;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

std::string ip_to_string(const IpAddr& ip) {
  // IPv4 is taken from the first four bytes. IPv6 uses the compressed form from ipv6_text, so a
  // mapped address prints as "::ffff:102:304".
  if (!ip.v6)
    return std::to_string(ip.bytes[0]) + "." + std::to_string(ip.bytes[1]) + "." + std::to_string(ip.bytes[2]) + "." +
           std::to_string(ip.bytes[3]);
  return ipv6_text(ip.bytes);
}

// Only AF_INET and AF_INET6 are converted. Null input and other families give nullopt. The port
// and scope id are not kept, and sa must point to a structure that matches its family.
std::optional<IpAddr> ip_from_sockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  IpAddr ip;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(ip.bytes, &in->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip.v6 = true;
    std::memcpy(ip.bytes, &in6->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

}  // namespace net
