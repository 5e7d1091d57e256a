// URL policy: address filter, checking resolver, guarded agent, probe, verdicts,
// guarded URLs, LAN tests and the approved-URL list.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "guardproxy/guardproxy.h"
#include "guardproxy/platforms_generated.h"
#include "platform/text.h"

namespace guardproxy {

const std::vector<std::string_view> protected_domains(std::begin(generated::kProtected),
                                                      std::end(generated::kProtected));
const std::vector<std::string_view> platform_domains(std::begin(generated::kPlatforms),
                                                     std::end(generated::kPlatforms));

namespace {

bool v4_blocked(const uint8_t* b, bool allow_lan) {
  uint8_t a = b[0], s = b[1];
  if (a == 0 || a == 127) return true;                // 0/8, 127/8
  if (a == 169 && s == 254) return true;              // 169.254/16
  if (a >= 224) return true;                          // 224/4, 240/4 (255.255.255.255 too)
  if (a == 198 && (s == 18 || s == 19)) return true;  // 198.18/15
  if (a == 100 && s >= 64 && s <= 127) return true;   // 100.64/10
  if (!allow_lan) {
    if (a == 10) return true;                         // 10/8
    if (a == 172 && s >= 16 && s <= 31) return true;  // 172.16/12
    if (a == 192 && s == 168) return true;            // 192.168/16
  }
  return false;
}

std::string trim_dots_lower(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return platform::ascii_lower(host);
}

bool matches_list(std::string_view host, const std::vector<std::string_view>& list) {
  for (auto entry : list) {
    if (host == entry) return true;
    if (host.size() > entry.size() && host.substr(host.size() - entry.size()) == entry &&
        host[host.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

std::optional<std::string_view> first_match(std::string_view host, const std::vector<std::string_view>& list) {
  for (auto entry : list)
    if (matches_list(host, {entry})) return entry;
  return std::nullopt;
}

std::string trim(std::string_view s) { return std::string(platform::trim_c0_space(s)); }

Result<std::vector<net::IpAddr>> system_resolve(std::string_view host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string h(host), p = std::to_string(port);
  int rc = getaddrinfo(h.c_str(), p.c_str(), &hints, &res);
  if (rc != 0) return std::unexpected(std::string(gai_strerror(rc)));
  std::vector<net::IpAddr> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    auto ip = net::ip_from_sockaddr(a->ai_addr);
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

bool is_blocked_ip(const net::IpAddr& ip, bool allow_lan) {
  if (!ip.v6) return v4_blocked(ip.bytes, allow_lan);
  const uint8_t* b = ip.bytes;
  bool first80zero = std::all_of(b, b + 10, [](uint8_t x) { return x == 0; });
  bool first96zero = first80zero && b[10] == 0 && b[11] == 0;
  // IPv4-mapped ::ffff:a.b.c.d
  if (first80zero && b[10] == 0xff && b[11] == 0xff) return v4_blocked(b + 12, allow_lan);
  // NAT64 64:ff9b::/96
  static const uint8_t nat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(b, b + 12, nat64)) return v4_blocked(b + 12, allow_lan);
  if (first96zero) {
    bool last_zero = b[12] == 0 && b[13] == 0 && b[14] == 0;
    if (last_zero && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
    return v4_blocked(b + 12, allow_lan);                      // IPv4-compatible
  }
  if (b[0] == 0xff) return true;                           // ff00::/8
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if (!allow_lan) {
    if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;  // fec0::/10
  }
  return false;
}

Result<std::vector<net::IpAddr>> resolve_host_checked(bool allow_lan, std::string_view host, uint16_t port) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  h = platform::ascii_lower(h);
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return std::unexpected("blocked host");
  auto addrs = system_resolve(h, port);
  if (!addrs) return addrs;
  if (addrs->empty()) return std::unexpected("blocked address");
  for (const auto& a : *addrs)
    if (is_blocked_ip(a, allow_lan)) return std::unexpected("blocked address");
  return addrs;
}

Result<std::vector<net::IpAddr>> resolve_checked(bool allow_lan, std::string_view host_and_port) {
  size_t colon = host_and_port.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("invalid host");
  std::string_view host = host_and_port.substr(0, colon);
  std::string port_text(host_and_port.substr(colon + 1));
  if (port_text.empty() || port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), ::isdigit))
    return std::unexpected("invalid port");
  unsigned long port = std::stoul(port_text);
  if (port > 65535) return std::unexpected("invalid port");
  return resolve_host_checked(allow_lan, host, static_cast<uint16_t>(port));
}

net::Agent guarded_agent(bool allow_lan, int connect_seconds, int read_seconds) {
  net::Agent a;
  a.connect_timeout = std::chrono::seconds(connect_seconds);
  a.read_timeout = std::chrono::seconds(read_seconds);
  a.resolve = [allow_lan](const std::string& host, uint16_t port) -> net::Result<net::Resolved> {
    auto r = resolve_host_checked(allow_lan, host, port);
    if (!r) return std::unexpected(r.error());
    return net::Resolved{std::move(*r)};
  };
  a.allow_address = [allow_lan](const net::IpAddr& ip) { return !is_blocked_ip(ip, allow_lan); };
  return a;
}

bool url_allowed(const net::Url& url, bool allow_lan) {
  if (!url.is_http() || url.host_kind == net::HostKind::none) return false;
  auto r = resolve_host_checked(allow_lan, url.host, url.port_or_default());
  return r.has_value();
}

Result<std::string> probe_url(std::string_view text) {
  auto first = net::parse_url(text);
  if (!first) return std::unexpected("invalid url");
  // LAN hops only for a stream the user opened on the LAN.
  bool lan = is_lan_url(first->href());
  net::Agent agent = guarded_agent(lan, probe_timeouts.connect_seconds, probe_timeouts.read_seconds);
  net::Url current = *first;
  for (int request = 1; request <= 6; ++request) {
    if (!url_allowed(current, lan)) return std::unexpected("blocked url");
    net::Request req;
    req.url = current;
    req.headers.push_back({"Range", "bytes=0-0"});
    auto head = net::perform(agent, req, [](const net::ResponseHead&) { return false; });
    if (!head) break;  // a server that cannot be reached is the tool's problem later
    if (head->status < 300 || head->status > 399) break;
    auto location = net::header_value(head->headers, "location");
    if (!location) break;
    auto next = net::join_url(current, *location);
    if (!next) return std::unexpected("bad redirect");
    if (request == 6) return std::unexpected("too many redirects");
    current = *next;
  }
  current.fragment.reset();
  return current.href();
}

std::optional<std::string> drm_check(std::string_view text) {
  auto u = net::parse_url(trim(text));
  if (!u || !u->is_http()) return "invalid url";
  std::string host = trim_dots_lower(u->host);
  if (host.empty()) return "invalid url";
  if (first_match(host, protected_domains)) return "drm:" + host;
  return std::nullopt;
}

bool is_platform_host(std::string_view host) { return matches_list(trim_dots_lower(host), platform_domains); }

std::optional<std::string> classify_url(std::string_view text, bool want_platform) {
  auto u = net::parse_url(text);
  if (!u) return "invalid url";
  if (!u->is_http()) return "blocked url";
  if (drm_check(text)) return "drm";
  if (want_platform && is_platform_host(u->host)) return "platform";
  return std::nullopt;
}

std::optional<std::string> guarded_url(std::string_view base, std::string_view password, const net::Url& url,
                                       bool lan) {
  if (!url.is_http() || url.host_kind == net::HostKind::none || url.opaque) return std::nullopt;
  if (url.has_credentials()) return std::nullopt;
  std::string out(base);
  out += lan ? "/gl/" : "/g/";
  out += password;
  out += "/" + url.scheme + "/" + url.authority_host();
  out += url.path.empty() ? "/" : url.path;
  if (url.query) out += "?" + *url.query;
  return out;
}

Result<std::string> guarded_url_for(std::string_view text, std::optional<bool> lan_origin) {
  auto guard = get();
  if (!guard) return std::unexpected(guard.error());
  auto u = net::parse_url(text);
  if (!u) return std::unexpected("invalid url");
  bool lan = lan_origin ? *lan_origin : u->is_http() && is_lan_url(text);
  auto g = guarded_url(guard->base_url, guard->password, *u, lan);
  if (!g) return std::unexpected("blocked url");
  return *g;
}

std::string replace_line_breaks(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r' || c == '\n') out += replacement;
    else out += c;
  }
  return out;
}

// ---------------------------------------------------------------------------
// LAN tests

bool is_lan_host(const net::Url& url) {
  switch (url.host_kind) {
    case net::HostKind::none:
      return true;
    case net::HostKind::ipv4: {
      auto ip = net::parse_ip(url.host);
      if (!ip) return true;
      const uint8_t* b = ip->bytes;
      if (b[0] == 10 || b[0] == 127) return true;
      if (b[0] == 169 && b[1] == 254) return true;
      if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return true;
      if (b[0] == 192 && b[1] == 168) return true;
      if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return true;
      if (url.host == "0.0.0.0" || url.host == "255.255.255.255") return true;
      return false;
    }
    case net::HostKind::ipv6: {
      auto ip = net::parse_ip(url.host);
      if (!ip) return true;
      const uint8_t* b = ip->bytes;
      bool first80zero = std::all_of(b, b + 10, [](uint8_t x) { return x == 0; });
      if (first80zero && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1)
        return true;                                           // :: and ::1
      if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
      if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
      if (first80zero && b[10] == 0xff && b[11] == 0xff) {
        const uint8_t* v = b + 12;
        return v[0] == 10 || v[0] == 127 || (v[0] == 169 && v[1] == 254) || (v[0] == 172 && v[1] >= 16 && v[1] <= 31) ||
               (v[0] == 192 && v[1] == 168);
      }
      return false;
    }
    case net::HostKind::domain: {
      std::string h = trim_dots_lower(url.host);
      if (h == "localhost") return true;
      for (const char* suffix : {".localhost", ".local", ".internal", ".lan"})
        if (h.ends_with(suffix)) return true;
      return h.find('.') == std::string::npos;
    }
  }
  return true;
}

bool resolves_to_lan(const net::Url& url, bool allow_lan) {
  if (url.host_kind == net::HostKind::none) return true;
  uint16_t port = url.port_or_default();
  if (port == 0) port = 80;
  auto addrs = system_resolve(url.host, port);
  if (!addrs) return false;
  for (const auto& a : *addrs)
    if (is_blocked_ip(a, allow_lan)) return true;
  return false;
}

bool is_lan_url(std::string_view text) {
  auto u = net::parse_url(text);
  if (!u) return true;
  if (is_lan_host(*u)) return true;
  if (u->host_kind == net::HostKind::domain) return resolves_to_lan(*u, false);
  return false;
}

namespace {
std::mutex approved_mutex;
std::deque<std::string> approved;
}  // namespace

void approve_url(std::string_view url) {
  std::lock_guard lock(approved_mutex);
  std::string t = trim(url);
  if (std::find(approved.begin(), approved.end(), t) != approved.end()) return;
  if (approved.size() >= 2000) approved.erase(approved.begin(), approved.begin() + 500);
  approved.push_back(std::move(t));
}

bool is_approved_url(std::string_view url) {
  std::lock_guard lock(approved_mutex);
  std::string t = trim(url);
  return std::find(approved.begin(), approved.end(), t) != approved.end();
}

size_t approved_count() {
  std::lock_guard lock(approved_mutex);
  return approved.size();
}

}  // namespace guardproxy
