// Network guard: the URL policy, guarded URLs, playlist rewriting and the guard
// proxy through which every remote fetch of the media tools passes.
//
// Route forms on the guard's port:
//   /g/<password>/<scheme>/<host>[:port]<path>[?query]   public targets only
//   /gl/<password>/<scheme>/<host>[:port]<path>[?query]  LAN targets allowed too
// A guarded URL gets the /gl/ form only when the URL the user opened is itself on
// the local network; references inside a playlist and redirects keep the form of
// the request that fetched them, so a public stream never reaches a LAN address.
// Loopback and the other reserved ranges are refused in both forms.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/net.h"

namespace guardproxy {

template <class T>
using Result = std::expected<T, std::string>;

// ---------------------------------------------------------------------------
// Domain lists (data/platforms.json, shared with the front end)

extern const std::vector<std::string_view> protected_domains;  // 25
extern const std::vector<std::string_view> platform_domains;   // 51, the 25 included

// ---------------------------------------------------------------------------
// URL policy

bool is_blocked_ip(const net::IpAddr& ip, bool allow_lan);

// "host:port" (IPv6 in brackets). Errors: "blocked host", "blocked address", or the
// resolver's own text.
Result<std::vector<net::IpAddr>> resolve_checked(bool allow_lan, std::string_view host_and_port);
Result<std::vector<net::IpAddr>> resolve_host_checked(bool allow_lan, std::string_view host, uint16_t port);

// The upstream agent: checking resolver pinned, every socket address checked again,
// no redirects, no environment proxy, no user agent.
net::Agent guarded_agent(bool allow_lan, int connect_seconds, int read_seconds);

// Time-outs (connect, read, in seconds) of the agents of each caller. allow_lan is
// the caller's: true only when the URL the user opened is itself on the LAN
// (is_lan_url), so a public page or redirect never reaches the LAN.
struct AgentTimeouts {
  int connect_seconds;
  int read_seconds;
};
inline constexpr AgentTimeouts guard_timeouts{10, 30};
inline constexpr AgentTimeouts probe_timeouts{8, 8};
inline constexpr AgentTimeouts download_timeouts{15, 30};
inline constexpr AgentTimeouts page_scan_timeouts{12, 12};

bool url_allowed(const net::Url& url, bool allow_lan = true);
// The URL reached after up to 5 redirects. Errors: "invalid url", "blocked url",
// "bad redirect", "too many redirects". LAN hops are allowed only when the URL
// given is itself on the LAN.
Result<std::string> probe_url(std::string_view url);
// nullopt when acceptable; else "invalid url", "blocked url", "drm", "platform".
std::optional<std::string> classify_url(std::string_view url, bool want_platform);
// nullopt when accepted; else "invalid url" or "drm:" + host.
std::optional<std::string> drm_check(std::string_view url);
bool is_platform_host(std::string_view host);

// Guarded form of a URL, or nullopt (not http/https, no host, user info).
std::optional<std::string> guarded_url(std::string_view base, std::string_view password, const net::Url& url,
                                       bool lan = false);
// Starts the guard when needed. Errors: "network guard unavailable", "invalid url",
// "blocked url". The LAN route is chosen when the URL itself is on the LAN
// (is_lan_url); a caller whose URL came from a public page passes lan = false.
Result<std::string> guarded_url_for(std::string_view url, std::optional<bool> lan = std::nullopt);

std::string replace_line_breaks(std::string_view text, std::string_view replacement);

// LAN tests and the approved-URL list (the online-video module reads these).
bool is_lan_host(const net::Url& url);
bool resolves_to_lan(const net::Url& url, bool allow_lan);
bool is_lan_url(std::string_view url);
void approve_url(std::string_view url);
bool is_approved_url(std::string_view url);
size_t approved_count();  // for tests

// ---------------------------------------------------------------------------
// Playlist rewriting

bool range_starts_at_zero(std::optional<std::string_view> content_range);
bool is_playlist_answer(long status, std::optional<std::string_view> content_type,
                        std::optional<std::string_view> content_range, std::string_view sniff);
std::string rewrite_entry(std::string_view reference, const net::Url& playlist_url, std::string_view base,
                          std::string_view password, std::string_view blocked_url, bool lan = false);
std::string rewrite_playlist(std::string_view text, const net::Url& playlist_url, std::string_view base,
                             std::string_view password, std::string_view blocked_url, bool lan = false);
// A DASH document fetched after redirects names its parts relative to its final
// address, which the client does not know: anchor them there. Makes the first
// MPD-level BaseURL absolute (or adds one for the final folder).
std::string anchor_dash(std::string_view text, const net::Url& final_url);
// True when the text is an HLS playlist (after a byte-order mark and white space).
bool is_hls_text(std::string_view text);
// Bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// ---------------------------------------------------------------------------
// The guard proxy

using GuardProxy = net::ProxyEndpoint;

// Starts the guard once per process; a failed start is final.
std::optional<GuardProxy> start();
// The running guard, started on first use, or "network guard unavailable".
Result<GuardProxy> get();
// The value for a child's http_proxy variable: "http://qn:<password>@127.0.0.1:<port>".
using net::proxy_url;

// Live connection count (for tests and the busy display).
int live_connections();

// Pieces of the guard, exposed for tests and fuzzing.
struct RequestHead {
  std::string method;
  std::string target;
  net::Headers forwarded;                  // after the header filter
  std::optional<std::string> credentials;  // last Proxy-Authorization value
};
// Reads the head through `read` (returns bytes read, 0 at end, <0 on error).
// nullopt: close silently (read error, invalid UTF-8, nothing before the end).
std::optional<RequestHead> read_request_head(const std::function<long(char*, size_t)>& read);

bool forwardable_header(std::string_view name);
bool check_basic_auth(std::string_view password, std::optional<std::string_view> value);
bool is_foreign_target(std::string_view base, std::string_view target);
struct Target {
  net::Url url;
  bool lan = false;
};
std::optional<Target> route_target(std::string_view password, std::string_view path);
std::optional<Target> target_url(std::string_view base, std::string_view password, std::string_view target,
                                 bool authenticated);
std::string origin_key(const net::Url& url);
std::optional<std::string> jar_cookies_for(const net::Url& url);
void store_set_cookies(const net::Url& url, const std::vector<std::string>& values);
void strip_credentials_on_redirect(net::Headers& list, const net::Url& old_url, const net::Url& new_url);
bool is_drm_redirect(std::string_view url);
bool accepts_ranges(std::optional<std::string_view> value);

}  // namespace guardproxy
