// Push destinations: checking and joining what the user typed, splitting an RTMP URL into
// the application, playpath and tcUrl the relay announces, same-length random placeholders
// that keep stream keys off every command line, and the mask list that keeps them out of
// every error text. Plain functions without shared state except the direct allow list.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rtmpkey {

// The key proxy's TLS client configuration (built by the key proxy itself).
struct TlsConfig;

// The characters a placeholder is made of: letters first, then digits.
inline constexpr std::string_view kPlaceholderAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Fills the buffer with random bytes; false when the source fails.
using RandomSource = std::function<bool(std::span<unsigned char>)>;

// The operating system's random source (getrandom).
bool system_random(std::span<unsigned char> out);

// A random text of `n` characters that begins with a letter, holds only letters and digits
// and is none of `avoid` nor an RTMP command word. Nothing when the source fails or 64
// draws all collide.
std::optional<std::string> placeholder(std::size_t n, std::span<const std::string> avoid,
                                       const RandomSource& random = system_random);

}  // namespace rtmpkey

namespace push {

// One destination as push_start receives it.
struct TargetIn {
  std::string id;
  std::string server;
  std::string key;
};

// What the key proxy and the relay of one target get.
struct KeyProxyConfig {
  std::string host;       // as written in the URL, an IPv6 literal without brackets
  std::string allow_key;  // lower-case host, ":", port: the direct allow list's key
  std::string app;        // the application the relay announces (placeholder form when secret)
  std::string tc_url;     // the tcUrl the relay announces, built from `app`
  std::string playpath;   // the placeholder that stands for the real playpath
  // (placeholder, real) with equal lengths: the playpath first, then the application and the
  // tcUrl when the stream key reaches into the application.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::shared_ptr<rtmpkey::TlsConfig> tls_config;  // always empty here
  std::uint16_t port = 0;
  bool tls = false;
};

// A destination ready for its relay.
struct PreparedTarget {
  std::string id;
  std::string url;  // the full destination URL, key included
  std::optional<KeyProxyConfig> proxy;
  bool direct = false;  // no proxy, or the user allowed this host to go direct
};

// What the TLS precondition may use, asked only for "rtmps" targets: whether the built-in TLS
// client configuration can be had, and whether the root-certificate file can be written.
struct TlsSources {
  std::function<bool()> config;
  std::function<bool()> pem_file;
};

// The mask text: four U+2022 BULLET characters.
inline constexpr std::string_view kMask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// Checks one destination, joins server and key, adds its secrets to `mask` (also on failure),
// splits it for the key proxy and decides whether it goes direct. Errors: "server:<id>",
// "key:<id>", "tls:<id>".
std::expected<PreparedTarget, std::string> prepare_target(const TargetIn& in, std::vector<std::string>& mask,
                                                          const TlsSources& tls,
                                                          const rtmpkey::RandomSource& random = rtmpkey::system_random);

// The application, playpath and tcUrl ffmpeg's RTMP client derives from `url`, with
// placeholders drawn; nothing when the URL cannot go through the key proxy.
std::optional<KeyProxyConfig> split_rtmp_url(std::string_view url, std::string_view key,
                                             const rtmpkey::RandomSource& random = rtmpkey::system_random);

// Whether the user allowed this host:port to go direct earlier in this run.
bool direct_allowed(std::string_view allow_key);

// Adds a host:port key to the direct allow list (at most 64 keys). False when the list is full;
// a key already present answers true.
bool allow_direct(std::string_view allow_key);

// Whether a prepared target may start as it is. A direct target puts its key on the relay's
// command line, where every local user can read it, so it needs the user's consent: either its
// host is on the direct allow list, or the caller passes `consent` (push_allow_direct for this
// target). A proxied target always may.
bool may_start(const PreparedTarget& t, bool consent);

// Whether the URL begins with "rtmps://", ignoring ASCII case.
bool is_rtmps(std::string_view url);

// The text with every mask entry of at least 4 bytes replaced by the mask, longest entries
// first, cut to its first 300 characters. Ill-formed UTF-8 in the text is read lossily.
std::string mask_secrets(std::string_view text, std::span<const std::string> mask);

// A log line without ffmpeg's leading "[component @ address] " prefix, trimmed.
std::string_view strip_log_prefix(std::string_view line);

// Whether a relay's log line reports that the server refused the stream key.
bool is_auth_rejection(std::string_view line);

}  // namespace push
