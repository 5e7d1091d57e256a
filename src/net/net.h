// The program's one URL type and its one HTTP client agent.
//
// `net::Url` is libcurl's CURLU parser with the browser's host rules on top:
// the host is lower-cased, a default port is dropped, the IPv4 shorthand and
// hex/octal forms are rewritten as dotted decimal, IPv6 is written in its
// compressed form, and for http(s)/ws(s)/ftp/file a "\" before the query counts
// as "/". Non-ASCII and unsafe bytes are percent-encoded the way a browser does
// (upper-case hex, "+" never invented), so signed URLs survive a round trip.
//
// `net::perform` is the only place that drives libcurl. Every transfer: no proxy
// from the environment, http and https only, no automatic redirects, no content
// decoding, TLS verification on, the caller's resolver pinned through
// CURLOPT_RESOLVE and every socket address checked again before connect, and an
// idle time-out of our own that only counts time spent waiting on the network.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

template <class T>
using Result = std::expected<T, std::string>;

// ---------------------------------------------------------------------------
// URL

enum class HostKind { none, domain, ipv4, ipv6 };

struct Url {
  std::string scheme;    // lower-case, without ":"
  std::string username;  // percent-encoded as serialised
  std::string password;
  std::string host;  // lower-case; IPv6 without brackets; empty when none
  HostKind host_kind = HostKind::none;
  std::optional<uint16_t> port;         // explicit, never the scheme's default
  std::string path;                     // "/..." for hierarchical URLs, the opaque text otherwise
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  bool opaque = false;                  // "mailto:x", "data:...": no authority

  // Standard serialisation.
  std::string href() const;
  // Host as written in a URL: IPv6 inside brackets.
  std::string host_text() const;
  // host_text() plus ":" and the port when one is explicit.
  std::string authority_host() const;
  // The explicit port, else the scheme's default (0 when the scheme has none).
  uint16_t port_or_default() const;
  bool is_http() const { return scheme == "http" || scheme == "https"; }
  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // Path and query as sent in a request line.
  std::string request_target() const;

  bool operator==(const Url&) const = default;
};

// Parses an absolute URL. Errors: "invalid url".
Result<Url> parse_url(std::string_view text);
// Resolves a reference (absolute or relative) against a base. Errors: "invalid url".
Result<Url> join_url(const Url& base, std::string_view reference);
// Default port of a scheme: http/ws 80, https/wss 443, ftp 21; 0 otherwise.
uint16_t default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// ---------------------------------------------------------------------------
// IP address helpers shared by the guard and its tests.

struct IpAddr {
  bool v6 = false;
  uint8_t bytes[16] = {};  // IPv4 uses the first 4
  bool operator==(const IpAddr&) const = default;
};

// Parses a literal address: dotted-quad IPv4 (strict) or IPv6 (brackets allowed).
std::optional<IpAddr> parse_ip(std::string_view text);
std::string ip_to_string(const IpAddr& ip);
std::optional<IpAddr> ip_from_sockaddr(const sockaddr* sa);

// ---------------------------------------------------------------------------
// The network guard as its users see it: a loopback forward proxy reached with Basic
// credentials (user kProxyUser, a password new every run).

inline constexpr std::string_view kProxyUser = "qn";

struct ProxyEndpoint {
  std::string base_url;  // "http://127.0.0.1:<port>"
  std::string password;  // 32 lower-case hex digits
};

// The value for a child's http_proxy variable: "http://qn:<password>@127.0.0.1:<port>".
std::string proxy_url(const ProxyEndpoint& proxy);

// ---------------------------------------------------------------------------
// HTTP agent

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// First value of a header (ASCII case-insensitive name).
std::optional<std::string> header_value(const Headers& headers, std::string_view name);
std::vector<std::string> header_values(const Headers& headers, std::string_view name);

struct Resolved {
  std::vector<IpAddr> addresses;
};

struct Agent {
  std::chrono::milliseconds connect_timeout{10'000};
  // No byte for this long while waiting on the network ends the transfer.
  std::chrono::milliseconds read_timeout{30'000};
  // The whole transfer, connect included, may take this long (0: no limit).
  std::chrono::milliseconds total_timeout{0};
  // Resolves host (no brackets) and port; an error text fails the transfer. When
  // empty, libcurl's own resolver is used.
  std::function<Result<Resolved>(const std::string& host, uint16_t port)> resolve;
  // Asked for every socket address before connecting; false refuses it.
  std::function<bool(const IpAddr&)> allow_address;
  std::optional<std::string> user_agent;  // none: no User-Agent header
  // Only for agents that a feature routes through a proxy on purpose.
  std::optional<std::string> proxy;
  // Receive buffer of libcurl (bytes); 0 keeps libcurl's default.
  long buffer_size = 0;
  // CA bundle override for tests; empty: the system store.
  std::string ca_file;
};

extern const char* const product_user_agent;  // "Orvellascope/0.1"
Agent set_product_user_agent(Agent agent);

struct Request {
  std::string method = "GET";
  Url url;
  Headers headers;  // set in order; a later value of a name replaces an earlier one
  // A request body (sent as is, with its length); it must outlive the request.
  std::optional<std::string> body;
};

struct ResponseHead {
  long status = 0;
  Headers headers;
};

// Called once the final head has arrived (1xx heads are skipped). Return false to
// end the transfer without reading the body (the perform then succeeds).
using HeadSink = std::function<bool(const ResponseHead&)>;
// Called with body bytes as the server sent them. Return false to stop reading
// (the perform then succeeds). May block as long as it likes: that time does not
// count against the read time-out.
using BodySink = std::function<bool(std::string_view)>;

// Runs one request. Errors are short texts: the resolver's own error, "blocked
// address", "timeout", or libcurl's error text.
Result<ResponseHead> perform(const Agent& agent, const Request& request, const HeadSink& on_head = {},
                             const BodySink& on_body = {});

// Inside a body sink: whether more body bytes already wait on the connection, so that
// the sink may gather them before passing them on. False outside a sink, and whenever
// it cannot tell (then nothing should be held back).
bool body_bytes_waiting();

// Inside a body sink: the connection the body arrives on, when its bytes arrive there
// exactly as the body (plain http through no proxy; the caller still checks that the
// answer's head names no transfer coding) and every byte read from it so far has been
// passed to the sink, so that a sink that reads the rest itself and then stops loses
// nothing. None when any of this does not hold (with a buffer larger than a libcurl
// write piece, 16 KiB, that is known only in the last piece of a read: ask again on the
// next piece).
std::optional<int> raw_body_socket();

// Convenience: the whole body, capped at max_bytes (more is an error "too large").
struct Response {
  long status = 0;
  Headers headers;
  std::string body;
};
Result<Response> fetch(const Agent& agent, const Request& request, size_t max_bytes = 64u << 20);

}  // namespace net
