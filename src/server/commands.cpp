// The registration commands media_url and url_stream.
#include <charconv>
#include <chrono>
#include <cmath>
#include <deque>

#include "guardproxy/guardproxy.h"
#include "lib/files.h"
#include "lib/lib.h"
#include "net/net.h"
#include "platform/text.h"
#include "server/server.h"
#include "tools/tools.h"

namespace server {

namespace {

// The resolved-URL cache of url_stream: oldest first, at most 32 entries, 60 seconds.
struct UrlCacheEntry {
  // One cached resolution: `url` is the href the user asked for, `at` when it was stored,
  // `resolved` what guardproxy::probe_url returned for it.
  std::string url;
  std::chrono::steady_clock::time_point at;
  std::string resolved;
};
// Guards g_cache; entries are appended at the back, so the front is always the oldest.
std::mutex g_cache_mu;
std::deque<UrlCacheEntry> g_cache;
constexpr auto kCacheAge = std::chrono::seconds(60);
constexpr std::size_t kCacheSize = 32;

// Scans linearly and answers only an entry younger than 60 s; expired entries stay until the next
// cache_put removes them.
std::optional<std::string> cache_get(const std::string& url) {
  std::lock_guard lk(g_cache_mu);
  auto now = std::chrono::steady_clock::now();
  for (const auto& e : g_cache)
    if (e.url == url && now - e.at < kCacheAge) return e.resolved;
  return std::nullopt;
}

void cache_put(const std::string& url, const std::string& resolved) {
  std::lock_guard lk(g_cache_mu);
  auto now = std::chrono::steady_clock::now();
  // Dropping the url's previous entry and every expired one first keeps each url at most once and
  // the deque in age order.
  std::erase_if(g_cache, [&](const UrlCacheEntry& e) { return e.url == url || now - e.at >= kCacheAge; });
  // Still full after pruning: the oldest entry goes, so the cache never exceeds 32 entries.
  if (g_cache.size() >= kCacheSize) g_cache.pop_front();
  g_cache.push_back({url, now, resolved});
}

}  // namespace

// Asks ffprobe, through the guard proxy when one runs and for at most 25 s, for the container
// duration in seconds; 0 stands for any failure.
double probe_duration(const std::string& guarded_url) {
  tools::Command cmd =
      platform::make_command(tools::tool_path("ffprobe"),
                             {"-v", "error", "-protocol_whitelist", "http,tcp,hls,crypto,data", "-rw_timeout",
                              "10000000", "-show_entries", "format=duration", "-of", "csv=p=0", "--", guarded_url});
  std::optional<net::ProxyEndpoint> info;
  if (auto g = guardproxy::get()) info = *g;
  tools::use_guard_proxy(cmd, info);
  auto out = tools::run_with_timeout(std::move(cmd), 25);
  if (!out) return 0;
  std::string text = guardproxy::utf8_lossy(out->out);
  std::string_view t = platform::trim_ascii(text);
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole trimmed output must be one finite number: "12.480000" gives 12.48, while "12.48 x",
  // an empty text or "inf" give 0.
  if (ec != std::errc() || p != t.data() + t.size() || t.empty() || !std::isfinite(v)) return 0;
  return v;
}

// With `probe` the cache is not read but is still refreshed. Answers the guarded URL and the
// measured duration, or 0 without probing.
Result<std::pair<std::string, double>> resolve_url_stream(const std::string& url, bool probe) {
  std::optional<std::string> resolved;
  if (!probe) resolved = cache_get(url);
  if (!resolved) {
    auto r = guardproxy::probe_url(url);
    if (!r) return std::unexpected(r.error());
    cache_put(url, *r);
    resolved = *r;
  }
  // The resolved URL is checked again because it can differ from the one checked before resolving.
  if (auto verdict = guardproxy::classify_url(*resolved, false)) return std::unexpected(*verdict);
  // LAN addresses only for a stream the user opened on the LAN: a redirect can lose that
  // (its target is public), never give it (a LAN-looking name on a public page).
  bool lan = guardproxy::is_lan_url(url) && (*resolved == url || guardproxy::is_lan_url(*resolved));
  auto guarded = guardproxy::guarded_url_for(*resolved, lan);
  if (!guarded) return std::unexpected(guarded.error());
  // A cache hit happens only without probing, so a cached answer always carries duration 0.
  double duration = probe ? probe_duration(*guarded) : 0;
  return std::pair{*guarded, duration};
}

shell::Answer cmd_media_url(shell::Invoke& inv, const MediaUrlArgs& a) {
  if (auto ok = lib::check_media_path(a.path); !ok) return std::unexpected(ok.error());
  auto url = register_file(state(inv.app), a.path, normalize_local_mode(a.mode), a.start, a.audio, a.maxH.value_or(0),
                           a.fps.value_or(0), a.boost.value_or(false));
  if (!url) return std::unexpected(url.error());
  return shell::ok(shell::json(*url));
}

// The parsed URL's href, not the raw text, is what is classified, resolved and used as the cache
// key.
shell::Answer cmd_url_stream(shell::Invoke& inv, const UrlStreamArgs& a) {
  auto parsed = net::parse_url(platform::trim_ascii(a.url));
  if (!parsed) return std::unexpected(std::string("invalid url"));
  std::string url = parsed->href();
  if (auto verdict = guardproxy::classify_url(url, false)) return std::unexpected(*verdict);
  auto resolved = resolve_url_stream(url, a.probe.value_or(true));
  if (!resolved) return std::unexpected(resolved.error());
  // The guarded URL is the only source.
  std::vector<StreamSource> sources = {{resolved->first, {}, true}};
  std::string media =
      register_stream(state(inv.app), std::move(sources), a.mode, clamp_start(a.start, resolved->second),
                      {a.maxH.value_or(0), a.fps.value_or(0), a.boost.value_or(false)});
  shell::ordered_json answer;
  answer["url"] = media;
  answer["duration"] = resolved->second;
  return shell::ok(answer);
}

}  // namespace server
