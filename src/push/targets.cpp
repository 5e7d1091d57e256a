/*
 * Turns a server URL and a stream key into a prepared push target. It checks both, joins them into
 * one URL, and records every form of the key that must be masked in error text. For RTMP URLs the
 * key proxy can handle, it splits the URL into host, port, application and playpath, with random
 * placeholders standing in for the key's parts. It also keeps a process-wide list of host:port
 * keys allowed for direct pushing, and classifies relay error lines as authentication refusals.
 */
#include "push/targets.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include "platform/utf8.h"

namespace rtmpkey {
namespace {
// RTMP command names and the keys and values of the commands the key proxy walks.
constexpr std::array<std::string_view, 12> kReserved = {"connect", "releaseStream", "FCPublish",  "createStream",
                                                        "publish", "live",          "nonprivate", "_checkbw",
                                                        "_result", "app",           "type",       "tcUrl"};
}  // namespace

// Loops because getrandom can return fewer bytes than asked. EINTR is retried, and any other error
// answers false.
bool system_random(std::span<unsigned char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The first character is drawn from only the alphabet's first 52 entries and the rest from 62. A
// draw equal to an entry of avoid or to a reserved RTMP word is retried, up to 64 times.
std::optional<std::string> placeholder(std::size_t n, std::span<const std::string> avoid, const RandomSource& random) {
  std::vector<unsigned char> bytes(n);
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (!random(bytes)) return std::nullopt;
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = kPlaceholderAlphabet[bytes[i] % (i == 0 ? 52 : 62)];
    bool taken = std::ranges::find(avoid, s) != avoid.end() || std::ranges::find(kReserved, s) != kReserved.end();
    if (!taken) return s;
  }
  return std::nullopt;
}

}  // namespace rtmpkey

namespace push {
namespace {

constexpr std::size_t kMaxTextBytes = 1024;
constexpr std::size_t kMaxErrorChars = 300;

constexpr std::array<std::string_view, 10> kAuthWords = {
    "unauthorized", "forbidden",          "403",           "401",     "badname", "publish.badname",
    "not allowed",  "invalid stream key", "access denied", "rejected"};

// Locale-independent, and changes ASCII letters only.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

// White space or a control character: U+0000..U+0020, U+007F..U+009F and Unicode White_Space.
bool has_space_or_control(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto cp = platform::utf8::next(s, i);
    if (!cp) continue;
    if (*cp <= 0x20 || (*cp >= 0x7F && *cp <= 0x9F) || platform::utf8::is_white_space(*cp)) return true;
  }
  return false;
}

void add_unique(std::vector<std::string>& list, const std::string& s) {
  if (std::ranges::find(list, s) == list.end()) list.push_back(s);
}

// Built from the authority as written, with its port and brackets.
std::string tc_url_of(bool tls, std::string_view authority, std::string_view app) {
  std::string s = tls ? "rtmps://" : "rtmp://";
  s.append(authority);
  s += '/';
  s.append(app);
  return s;
}

// Accepts 1 to 65535 as at most five plain digits. The length limit keeps v from overflowing, and
// "0" and "65536" are refused.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::mutex g_allow_mu;
// Guarded by g_allow_mu.
std::vector<std::string> g_allow;  // lower-case host:port keys, at most 64

}  // namespace

std::optional<KeyProxyConfig> split_rtmp_url(std::string_view url, std::string_view key,
                                             const rtmpkey::RandomSource& random) {
  KeyProxyConfig c;
  // Scheme.
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = lower(url.substr(0, sep));
  if (scheme == "rtmps") {
    c.tls = true;
  } else if (scheme != "rtmp") {
    return std::nullopt;
  }
  // Authority, which a path must follow.
  std::size_t auth_begin = sep + 3;
  std::size_t auth_end = url.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_begin, auth_end - auth_begin);
  // User info with "@" is refused, and the authority must be followed by "/".
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  if (auth_end >= url.size() || url[auth_end] != '/') return std::nullopt;
  // Host and port.
  std::string_view host;
  std::optional<std::string_view> port_text;
  // For example, "[::1]:1936" gives host "::1" and port 1936. Without brackets, the last colon
  // splits the host from the port, so a host containing ":" must be bracketed.
  bool bracketed = authority.front() == '[';
  if (bracketed) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port_text = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
      host = authority;
    } else {
      host = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
    }
  }
  if (host.empty() || (host.find(':') != std::string_view::npos) != bracketed) return std::nullopt;
  if (port_text) {
    auto port = parse_port(*port_text);
    if (!port) return std::nullopt;
    c.port = *port;
  } else {
    c.port = c.tls ? 443 : 1935;
  }
  // Path: application and playpath.
  std::string_view path = url.substr(auth_end);
  if (path.find("slist=") != std::string_view::npos) return std::nullopt;
  std::string_view app;
  std::size_t pp_start = 0;
  // "/ondemand/x" gives app "ondemand" (8 characters) and a playpath starting at index 10.
  if (path.starts_with("/ondemand/")) {
    app = path.substr(1, 8);
    pp_start = 10;
  } else {
    // "/a/b/c" gives app "a/b" and playpath "c", while "/a/mp4:b/c" gives app "a" and playpath
    // "mp4:b/c", because of the colon. "/a/b" gives app "a" and playpath "b".
    auto a = path.find('/', 1);
    if (a == std::string_view::npos) return std::nullopt;
    std::string_view rest = path.substr(a + 1);
    auto slash = rest.find('/');
    if (slash != std::string_view::npos && rest.substr(0, slash).find(':') == std::string_view::npos) {
      app = path.substr(1, a + slash);  // application and instance
      pp_start = a + 1 + slash + 1;
    } else {
      app = path.substr(1, a - 1);
      pp_start = a + 1;
    }
  }
  std::string_view raw = path.substr(pp_start);
  if (raw.empty() || app.size() > 1023) return std::nullopt;
  std::string playpath;
  // "clip.mp4" becomes "mp4:clip.mp4" and "clip.flv" becomes "clip". Names with a colon stay as
  // they are.
  if (raw.find(':') == std::string_view::npos && (raw.ends_with(".f4v") || raw.ends_with(".mp4"))) {
    playpath = "mp4:" + std::string(raw);
  } else if (raw.ends_with(".flv")) {
    playpath = std::string(raw.substr(0, raw.size() - 4));
  } else {
    playpath = std::string(raw);
  }
  if (playpath.empty() || playpath.size() > 511) return std::nullopt;
  std::string real_app(app);
  std::string real_tc = tc_url_of(c.tls, authority, app);
  // Placeholders: the playpath always, the application from the key's first byte on.
  std::array<std::string, 2> avoid = {real_app, real_tc};
  auto pp = rtmpkey::placeholder(playpath.size(), avoid, random);
  if (!pp) return std::nullopt;
  c.playpath = *pp;
  c.pairs.emplace_back(*pp, playpath);
  std::size_t key_len = key.size();
  while (key_len > 0 && key[key.size() - key_len] == '/') --key_len;
  std::size_t key_start = url.size() - std::min(key_len, url.size());
  std::size_t app_begin = auth_end + 1;
  std::size_t n = std::clamp(key_start, app_begin, app_begin + app.size()) - app_begin;
  if (n < app.size()) {
    std::array<std::string, 1> avoid_pp = {*pp};
    auto secret = rtmpkey::placeholder(app.size() - n, avoid_pp, random);
    if (!secret) return std::nullopt;
    std::string app_ph = std::string(app.substr(0, n)) + *secret;
    // The kept prefix plus its placeholder can still equal the playpath placeholder.
    if (app_ph == *pp) return std::nullopt;
    c.app = app_ph;
    c.tc_url = tc_url_of(c.tls, authority, app_ph);
    c.pairs.emplace_back(c.app, real_app);
    c.pairs.emplace_back(c.tc_url, real_tc);
  } else {
    c.app = real_app;
    c.tc_url = real_tc;
  }
  c.host = std::string(host);
  // For example, host "Host" on port 1935 gives "host:1935", and "[::1]:1936" gives "::1:1936".
  c.allow_key = lower(host) + ":" + std::to_string(c.port);
  return c;
}

std::expected<PreparedTarget, std::string> prepare_target(const TargetIn& in, std::vector<std::string>& mask,
                                                          const TlsSources& tls, const rtmpkey::RandomSource& random) {
  std::string_view s = platform::utf8::trim_white_space(in.server);
  std::string_view k = platform::utf8::trim_white_space(in.key);
  auto server_error = std::unexpected("server:" + in.id);
  // Rejects other schemes and an authority that is empty or starts with "/".
  if (!starts_with_nocase(s, "rtmp://") && !starts_with_nocase(s, "rtmps://")) return server_error;
  std::size_t after = s.find("://") + 3;
  if (after >= s.size() || s[after] == '/') return server_error;
  if (s.size() > kMaxTextBytes || has_space_or_control(s)) return server_error;
  // A key holding "://" is refused, so a whole URL in the key field is rejected.
  if (k.size() > kMaxTextBytes || has_space_or_control(k) || k.find("://") != std::string_view::npos)
    return std::unexpected("key:" + in.id);

  PreparedTarget t;
  t.id = in.id;
  if (k.empty()) {
    t.url = std::string(s);
  } else {
    std::string_view base = s;
    while (base.ends_with('/')) base.remove_suffix(1);
    std::string_view tail = k;
    while (tail.starts_with('/')) tail.remove_prefix(1);
    t.url = std::string(base) + "/" + std::string(tail);
  }

  if (!k.empty()) {
    mask.emplace_back(k);
    mask.emplace_back(k.substr(0, k.find('?')));
  }
  mask.push_back(t.url);
  auto last = t.url.rfind('/');
  if (last + 1 < t.url.size() &&
      std::count(t.url.begin(), t.url.begin() + static_cast<std::ptrdiff_t>(last), '/') >= 3) {
    std::string seg = t.url.substr(last + 1);
    mask.push_back(seg);
    mask.push_back(seg.substr(0, seg.find('?')));
  }

  t.proxy = split_rtmp_url(t.url, k, random);
  if (t.proxy) {
    for (const auto& [ph, real] : t.proxy->pairs) add_unique(mask, real);
    t.direct = direct_allowed(t.proxy->allow_key);
  } else {
    // A URL the proxy cannot split can only be pushed directly.
    t.direct = true;
  }

  if (is_rtmps(t.url)) {
    // A direct rtmps push needs the PEM file, and a proxied one needs either the TLS context or
    // the PEM file. An empty source counts as failure.
    bool ok =
        t.direct ? tls.pem_file && tls.pem_file() : (tls.config && tls.config()) || (tls.pem_file && tls.pem_file());
    if (!ok) return std::unexpected("tls:" + in.id);
  }
  return t;
}

bool direct_allowed(std::string_view allow_key) {
  std::lock_guard lk(g_allow_mu);
  return std::ranges::find(g_allow, allow_key) != g_allow.end();
}

bool allow_direct(std::string_view allow_key) {
  std::lock_guard lk(g_allow_mu);
  if (std::ranges::find(g_allow, allow_key) != g_allow.end()) return true;
  // A new key is refused once 64 are stored. A key already present answers true.
  if (g_allow.size() >= 64) return false;
  g_allow.emplace_back(allow_key);
  return true;
}

bool may_start(const PreparedTarget& t, bool consent) {
  // Proxied targets may always start. A direct target needs either an allowed host:port or this
  // consent.
  if (!t.direct) return true;
  if (t.proxy && direct_allowed(t.proxy->allow_key)) return true;
  return consent;
}

bool is_rtmps(std::string_view url) { return starts_with_nocase(url, "rtmps://"); }

std::string mask_secrets(std::string_view text, std::span<const std::string> mask) {
  std::vector<std::string_view> entries;
  for (const auto& e : mask)
    if (e.size() >= 4) entries.emplace_back(e);
  std::ranges::stable_sort(entries, [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string out = platform::utf8::lossy(text);
  for (std::string_view e : entries) {
    std::string next;
    std::size_t from = 0;
    for (std::size_t at; (at = out.find(e, from)) != std::string::npos; from = at + e.size()) {
      next.append(out, from, at - from);
      next.append(kMask);
    }
    // No occurrence leaves out unchanged.
    if (from == 0) continue;
    next.append(out, from);
    out = std::move(next);
  }
  // An entry that is not well-formed UTF-8 itself can cut a character in two; the text stays
  // well-formed all the same.
  if (!platform::utf8::valid(out)) out = platform::utf8::lossy(out);
  // The result is cut to 300 characters.
  return platform::utf8::first_chars(out, kMaxErrorChars);
}

// Removes a leading bracketed tag containing " @ " followed by "] ". For example, "[rtmp @ 0x1]
// Server error" becomes "Server error".
std::string_view strip_log_prefix(std::string_view line) {
  line = platform::utf8::trim_white_space(line);
  if (line.starts_with('[')) {
    auto close = line.find("] ");
    if (close != std::string_view::npos && line.substr(0, close).find(" @ ") != std::string_view::npos)
      return platform::utf8::trim_white_space(line.substr(close + 2));
  }
  return line;
}

// Whether `w` occurs in `l`; the status codes ("401", "403") only as whole numbers, so that a
// port or an address in a relay's line ("rtmp://127.0.0.1:34013/: Broken pipe") is no refusal.
static bool has_word(std::string_view l, std::string_view w) {
  bool number = std::ranges::all_of(w, [](char c) { return c >= '0' && c <= '9'; });
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The search resumes one byte after each hit, so in "14013 403" the second "403" is still found.
  for (std::size_t at = l.find(w); at != std::string_view::npos; at = l.find(w, at + 1)) {
    if (!number) return true;
    std::size_t end = at + w.size();
    if ((at == 0 || !digit(l[at - 1])) && (end == l.size() || !digit(l[end]))) return true;
  }
  return false;
}

// The check is case-insensitive, and runs after the log prefix is removed.
bool is_auth_rejection(std::string_view line) {
  std::string l = lower(strip_log_prefix(line));
  return std::ranges::any_of(kAuthWords, [&](std::string_view w) { return has_word(l, w); });
}

}  // namespace push
