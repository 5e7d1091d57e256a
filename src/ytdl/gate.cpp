// The URL gate of every downloader command, the failure text of a downloader run and the
// class of a page address.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include "guardproxy/guardproxy.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "ytdl/ytdl.h"

namespace ytdl {

namespace {

std::string trimmed(std::string_view s) { return std::string(platform::utf8::trim_white_space(s)); }

// Lowercases ASCII letters and drops every trailing dot, so "LocalHost." and "localhost" compare
// equal.
std::string dots_lower(std::string_view host) {
  std::string h = platform::ascii_lower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

// The IPv4 part of an IPv4-mapped IPv6 address, else the address itself.
net::IpAddr unmapped(const net::IpAddr& ip) {
  if (!ip.v6) return ip;
  const uint8_t* b = ip.bytes;
  if (std::all_of(b, b + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff) {
    net::IpAddr v4;
    std::copy(b + 12, b + 16, v4.bytes);
    return v4;
  }
  return ip;
}

// For IPv4, any 127.x.y.z counts; for IPv6, only ::1 (fifteen zero bytes, then 1). Mapped
// addresses are not unmapped here, so callers unmap first.
bool is_loopback(const net::IpAddr& ip) {
  if (!ip.v6) return ip.bytes[0] == 127;
  return std::all_of(ip.bytes, ip.bytes + 15, [](uint8_t x) { return x == 0; }) && ip.bytes[15] == 1;
}

}  // namespace

// Looks the name up through getaddrinfo for stream sockets of either family. Each distinct address
// is kept once, in the resolver's order. Returns nullopt when the lookup fails or yields no
// address that ip_from_sockaddr accepts.
std::optional<std::vector<net::IpAddr>> resolve_host(std::string_view host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string h(host), p = std::to_string(port);
  // A bracketed literal such as "[::1]" reaches getaddrinfo as "::1".
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (getaddrinfo(h.c_str(), p.c_str(), &hints, &res) != 0) return std::nullopt;
  std::vector<net::IpAddr> out;
  for (addrinfo* a = res; a; a = a->ai_next)
    if (auto ip = net::ip_from_sockaddr(a->ai_addr); ip && std::find(out.begin(), out.end(), *ip) == out.end())
      out.push_back(*ip);
  freeaddrinfo(res);
  if (out.empty()) return std::nullopt;
  return out;
}

// Returns an error code, or nullopt to let the address through. drm_check runs before the typed
// shortcut, so it applies to typed addresses too. A typed address is handed to approve_url and
// passes. Any other address gets "lan" only when it counts as local and is_approved_url does not
// accept it.
std::optional<std::string> check_url(std::string_view url, bool typed) {
  if (auto e = guardproxy::drm_check(url)) return e;
  std::string t = trimmed(url);
  if (typed) {
    guardproxy::approve_url(t);
    return std::nullopt;
  }
  bool local = guardproxy::is_lan_url(t);
  if (!local) {
    // A name that does not resolve here is not taken for a public one: the downloader
    // resolves it again later, and may then be answered with a local address.
    auto u = net::parse_url(t);
    if (u && u->host_kind == net::HostKind::domain) {
      std::uint16_t port = u->port_or_default();
      // When port_or_default gives 0, port 80 is used for the lookup.
      if (!resolve_host(u->host, port ? port : 80)) local = true;
    }
  }
  if (!local) return std::nullopt;
  if (guardproxy::is_approved_url(t)) return std::nullopt;
  return "lan";
}

// Checks the page the downloader landed on ("webpage_url" in its JSON). It returns "lan" only when
// the run started at a non-local address and ended on a different address that is local and not
// approved. Typed requests, non-object JSON and a missing or non-string field all pass.
std::optional<std::string> check_landing(std::string_view asked, bool typed, const shell::json& j) {
  if (typed || !j.is_object()) return std::nullopt;
  auto it = j.find("webpage_url");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  std::string landed = trimmed(it->get<std::string>()), start = trimmed(asked);
  // A local starting address already went through check_url, so its landing is not judged again.
  if (landed == start || guardproxy::is_lan_url(start)) return std::nullopt;
  if (guardproxy::is_lan_url(landed) && !guardproxy::is_approved_url(landed)) return "lan";
  return std::nullopt;
}

// Walks the lines from last to first and returns the last one containing "ERROR", cut to 300
// characters; with no such line the text is "failed". For "a\nERROR x\n" the first pass sees the
// empty tail after the final newline, and the second returns "ERROR x".
std::string failure_text(std::string_view stderr_bytes) {
  std::string text = platform::utf8::lossy(stderr_bytes);
  std::string_view s = text;
  while (!s.empty()) {
    std::size_t nl = s.rfind('\n', s.size() - 1);
    std::string_view line = nl == std::string_view::npos ? s : s.substr(nl + 1);
    s = nl == std::string_view::npos ? std::string_view() : s.substr(0, nl);
    // Dropping a trailing carriage return gives CRLF output the same text as LF output.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("ERROR") != std::string_view::npos) return platform::utf8::first_chars(line, 300);
  }
  return "failed";
}

// Private means IPv4 10/8, 127/8, 172.16/12, 192.168/16 or 169.254/16, or IPv6 fc00::/7, fe80::/10
// or ::1. A mapped IPv6 address is judged by its IPv4 part.
bool ip_host_class(const net::IpAddr& address) {
  net::IpAddr ip = unmapped(address);
  const uint8_t* b = ip.bytes;
  if (!ip.v6)
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  // Masking with 0xfe matches both fc and fd; 0xfe followed by (b[1] & 0xc0) == 0x80 covers fe80
  // through febf.
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || is_loopback(ip);
}

// A name is private only when it resolves and every address it resolves to is private. One public
// address, or a failed lookup, makes it public.
bool domain_host_class(const net::Url& url) {
  std::uint16_t port = url.port_or_default();
  auto addrs = resolve_host(url.host, port ? port : 80);
  if (!addrs) return false;
  return std::all_of(addrs->begin(), addrs->end(), [](const net::IpAddr& a) { return ip_host_class(a); });
}

// Returns a default HostClass for anything unparsable, not http, hostless, or with a host of dots
// only. Domain names are loopback only by the localhost names; otherwise they are private or
// public by resolution, with no address recorded. IP literals record their unmapped address.
HostClass page_host_class(std::string_view url) {
  auto u = net::parse_url(trimmed(url));
  if (!u || !u->is_http()) return {};
  switch (u->host_kind) {
    case net::HostKind::none:
      return {};
    case net::HostKind::domain: {
      std::string h = dots_lower(u->host);
      // This test comes before resolution, so "localhost." and "a.LOCALHOST" never reach the
      // resolver.
      if (h == "localhost" || h.ends_with(".localhost")) return {HostClass::Kind::loopback, std::nullopt};
      if (h.empty()) return {};
      return {domain_host_class(*u) ? HostClass::Kind::private_ : HostClass::Kind::public_, std::nullopt};
    }
    case net::HostKind::ipv4:
    case net::HostKind::ipv6: {
      auto parsed = net::parse_ip(u->host);
      if (!parsed) return {};
      net::IpAddr ip = unmapped(*parsed);
      // Loopback is tested first because ip_host_class also counts loopback addresses as private.
      HostClass::Kind k = is_loopback(ip)     ? HostClass::Kind::loopback
                          : ip_host_class(ip) ? HostClass::Kind::private_
                                              : HostClass::Kind::public_;
      return {k, ip};
    }
  }
  return {};
}

}  // namespace ytdl
