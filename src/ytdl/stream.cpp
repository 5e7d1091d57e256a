// Stream resolution: the downloader names the media addresses of a page, the page decides
// which of them it may lead to, public ones go through the guard, and the loopback media
// server plays the result.
#include <algorithm>
#include <unordered_map>

#include "guardproxy/guardproxy.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "tools/tools.h"
#include "ytdl/ytdl.h"

namespace ytdl {

using json = shell::json;

namespace {

// Holds one resolved stream together with the steady-clock time it was stored. stream_blocking
// serves an entry for 900 seconds after that time.
struct CacheEntry {
  std::chrono::steady_clock::time_point at;
  ResolvedStream value;
};
// Every read and write of g_cache takes this lock, including size and clear.
std::mutex g_cache_mu;
// Keyed by stream_cache_key. Expired entries stay until the map is cleared, which happens when it
// holds more than 200 entries at the moment of an insert.
std::unordered_map<std::string, CacheEntry> g_cache;

// Lowercases the host and strips every trailing dot, so "LocalHost.." compares equal to
// "localhost".
std::string dots_lower(std::string_view host) {
  std::string h = platform::ascii_lower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

std::optional<net::IpAddr> unmapped_ip(std::string_view text) {
  auto ip = net::parse_ip(text);
  if (!ip || !ip->v6) return ip;
  const uint8_t* b = ip->bytes;
  if (std::all_of(b, b + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff) {
    net::IpAddr v4;
    std::copy(b + 12, b + 16, v4.bytes);
    return v4;
  }
  return ip;
}

// A format with no vcodec, a non-string vcodec, or vcodec "none" counts as audio-only.
bool is_audio_only(const json& f) {
  auto it = f.find("vcodec");
  return it == f.end() || !it->is_string() || it->get<std::string>() == "none";
}

std::optional<std::string> url_of(const json& f) {
  auto it = f.find("url");
  if (it == f.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// A missing or zero height means 1080. Other heights are clamped into 144..8640, so 100 becomes
// 144 and 10000 becomes 8640.
std::uint32_t stream_height(std::optional<std::uint32_t> height) {
  if (!height || *height == 0) return 1080;
  return std::clamp<std::uint32_t>(*height, 144, 8640);
}

std::string stream_cache_key(bool audio, std::uint32_t height, std::string_view url) {
  return std::string(audio ? "true" : "false") + "|" + std::to_string(height) + "|" +
         std::string(platform::utf8::trim_white_space(url));
}

std::size_t stream_cache_size() {
  std::lock_guard lk(g_cache_mu);
  return g_cache.size();
}

void clear_stream_cache() {
  std::lock_guard lk(g_cache_mu);
  g_cache.clear();
}

// Audio asks for the best audio format, falling back to the best combined one, and prefers m4a.
// For video at h=720 the selector is "bv*[height<=720]+ba/b[height<=720]/bv*+ba/b/bv*", which
// falls back to formats with no height limit. Up to 1080 the sort key ranks h264 ahead of
// resolution; above 1080 it ranks resolution first.
std::vector<std::string> format_args(bool audio, std::uint32_t h) {
  if (audio) return {"-f", "ba/b", "-S", "acodec:m4a"};
  std::string H = std::to_string(h);
  std::string f = "bv*[height<=" + H + "]+ba/b[height<=" + H + "]/bv*+ba/b/bv*";
  std::string s = h <= 1080 ? "vcodec:h264,res:" + H + ",acodec:m4a" : "res:" + H + ",vcodec:h264,acodec:m4a";
  return {"-f", f, "-S", s};
}

// Returns at most 16 string-valued headers. Cookie and Authorization, in any letter case, are
// never forwarded. Non-string values are skipped and do not count toward the 16.
std::vector<std::pair<std::string, std::string>> forward_headers(const json& format) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!format.is_object()) return out;
  auto h = format.find("http_headers");
  if (h == format.end() || !h->is_object()) return out;
  for (const auto& [name, value] : h->items()) {  // sorted by key
    if (out.size() >= 16) break;
    if (!value.is_string()) continue;
    if (platform::iequals(name, "cookie") || platform::iequals(name, "authorization")) continue;
    out.emplace_back(name, value.get<std::string>());
  }
  return out;
}

// Only http and https media are considered. A public page may lead to any media the guard does not
// call a LAN URL, and a loopback page may lead anywhere. A private page goes through the checks
// below.
bool source_allowed(const HostClass& page, std::string_view media_url) {
  if (!media_url.starts_with("http://") && !media_url.starts_with("https://")) return false;
  switch (page.kind) {
    case HostClass::Kind::public_:
      return !guardproxy::is_lan_url(media_url);
    case HostClass::Kind::loopback:
      return true;
    case HostClass::Kind::private_:
      break;
  }
  auto u = net::parse_url(media_url);
  if (!u) return false;
  // An IP literal is allowed when it equals the page's own address, and otherwise when the guard
  // does not block it. Mapped IPv6 is unmapped first so it is judged as IPv4.
  if (u->host_kind == net::HostKind::ipv4 || u->host_kind == net::HostKind::ipv6) {
    auto ip = unmapped_ip(u->host);
    if (!ip) return false;
    if (page.address && *page.address == *ip) return true;
    return !guardproxy::is_blocked_ip(*ip, true);
  }
  std::string h = dots_lower(u->host);
  // Names under "localhost" are rejected before any lookup takes place.
  if (h == "localhost" || h.ends_with(".localhost")) return false;
  return !guardproxy::resolves_to_lan(*u, true);
}

// Non-object entries are dropped. The stable sort moves formats with video ahead of audio-only
// ones while keeping the downloader's order within each group.
std::vector<json> video_first(const json& requested) {
  std::vector<json> v;
  for (const auto& f : requested)
    if (f.is_object()) v.push_back(f);
  std::stable_sort(v.begin(), v.end(),
                   [](const json& a, const json& b) { return !is_audio_only(a) && is_audio_only(b); });
  return v;
}

std::expected<ResolvedStream, std::string> pick_sources(const json& j, const HostClass& page) {
  ResolvedStream r;
  if (auto rf = j.find("requested_formats"); rf != j.end() && rf->is_array()) {
    auto ordered = video_first(*rf);
    // Only the first two formats after ordering are tried, usually one video and one audio. A
    // disallowed format is dropped silently, so the result may hold a single source.
    for (std::size_t i = 0; i < ordered.size() && i < 2; ++i) {
      auto u = url_of(ordered[i]);
      if (u && source_allowed(page, *u)) r.sources.push_back({*u, forward_headers(ordered[i]), false});
    }
  }
  // When no requested format survives, the top-level url is the fallback.
  if (r.sources.empty()) {
    if (auto u = url_of(j); u && source_allowed(page, *u)) r.sources.push_back({*u, forward_headers(j), false});
  }
  if (r.sources.empty()) {
    auto f = j.find("formats");
    // The emptiness check matters because all_of over an empty list is true. "drm" is reported
    // only when every format object carries has_drm set to true.
    if (f != j.end() && f->is_array() && !f->empty() && std::all_of(f->begin(), f->end(), [](const json& x) {
          auto d = x.is_object() ? x.find("has_drm") : x.end();
          return x.is_object() && d != x.end() && d->is_boolean() && d->get<bool>();
        }))
      return std::unexpected(std::string("drm"));
    return std::unexpected(std::string("no playable stream"));
  }
  if (auto d = j.find("duration"); d != j.end() && d->is_number()) r.duration = d->get<double>();
  if (auto l = j.find("is_live"); l != j.end() && l->is_boolean()) r.live = l->get<bool>();
  if (auto t = j.find("title"); t != j.end() && t->is_string()) r.title = t->get<std::string>();
  // Recorded here so route_sources can decide whether local media may be played directly.
  r.page_local = page.local();
  return r;
}

std::expected<ResolvedStream, std::string> stream_blocking(std::string_view url, bool audio,
                                                           std::optional<std::uint32_t> height, bool fresh,
                                                           bool typed) {
  // The order is URL check, cache lookup, downloader run, JSON parse, landing check, source pick,
  // then cache store. Only successful picks are cached.
  if (auto e = check_url(url, typed)) return std::unexpected(*e);
  std::uint32_t h = stream_height(height);
  std::string t(platform::utf8::trim_white_space(url));
  std::string key = stream_cache_key(audio, h, t);
  // With fresh set the cache is not read, but the new result still replaces the stored entry.
  if (!fresh) {
    std::lock_guard lk(g_cache_mu);
    auto it = g_cache.find(key);
    if (it != g_cache.end() && std::chrono::steady_clock::now() - it->second.at < std::chrono::seconds(900))
      return it->second.value;
  }
  auto program = tool_path();
  if (!program) return std::unexpected(program.error());
  if (!is_regular_file(*program)) return std::unexpected(std::string("not-installed"));
  auto c = base_command(*program);
  // The "--" before the URL stops a URL beginning with "-" from being read as an option.
  for (const char* a : {"-J", "--no-playlist", "--no-warnings"}) c.args.push_back(a);
  for (auto& a : format_args(audio, h)) c.args.push_back(std::move(a));
  c.args.push_back("--");
  c.args.push_back(t);
  auto r = tools::run_with_timeout(std::move(c), 90);
  if (!r) return std::unexpected(r.error());
  if (r->code != 0) {
    // Any stderr mentioning "DRM" maps to the fixed "drm" error. Other failures go through
    // failure_text.
    if (platform::utf8::lossy(r->err).find("DRM") != std::string::npos) return std::unexpected(std::string("drm"));
    return std::unexpected(failure_text(r->err));
  }
  json j;
  try {
    j = json::parse(r->out);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!j.is_object()) return std::unexpected(std::string("no playable stream"));
  // The landing check runs on the downloader's answer before any media address is taken from it.
  if (auto e = check_landing(t, typed, j)) return std::unexpected(*e);
  auto picked = pick_sources(j, page_host_class(t));
  if (!picked) return picked;
  std::lock_guard lk(g_cache_mu);
  // Clearing the whole map when it holds more than 200 entries bounds memory without tracking age.
  if (g_cache.size() > 200) g_cache.clear();
  g_cache[key] = {std::chrono::steady_clock::now(), *picked};
  return picked;
}

// Counts as local: an unparseable URL, a hostless URL, names under localhost, IPv4 in 10/8, 127/8,
// 172.16/12, 192.168/16 and 169.254/16, and IPv6 ::1 and fc00::/7.
bool is_local_target(std::string_view url) {
  auto u = net::parse_url(url);
  if (!u || u->host_kind == net::HostKind::none) return true;
  if (u->host_kind == net::HostKind::domain) {
    std::string h = dots_lower(u->host);
    return h == "localhost" || h.ends_with(".localhost");
  }
  auto ip = net::parse_ip(u->host);
  if (!ip) return true;
  const uint8_t* b = ip->bytes;
  if (!ip->v6)
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  bool loop = std::all_of(b, b + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1;
  return loop || (b[0] & 0xfe) == 0xfc;
}

// A local target is played directly only when it is http(s), has a host, and the page itself was
// local. Any other local target fails the whole stream with "blocked url". Every other source is
// rewritten through the guard, and one failed source fails all of them.
std::expected<std::vector<server::StreamSource>, std::string> route_sources(const ResolvedStream& r) {
  std::vector<server::StreamSource> out;
  for (const auto& s : r.sources) {
    if (is_local_target(s.url)) {
      auto u = net::parse_url(s.url);
      if (u && u->is_http() && u->host_kind != net::HostKind::none && r.page_local) {
        out.push_back({s.url, s.headers, false});
        continue;
      }
      return std::unexpected(std::string("blocked url"));
    }
    // A public page's media never takes the guard's LAN route.
    auto g = guardproxy::guarded_url_for(s.url, r.page_local);
    if (!g) return std::unexpected(g.error());
    out.push_back({*g, s.headers, true});
  }
  return out;
}

std::string write_stream_result(const std::string& media_url, const ResolvedStream& r) {
  shell::ordered_json o;
  o["url"] = media_url;
  o["duration"] = r.duration;
  o["live"] = r.live;
  o["title"] = r.title;
  // Keys come out in the order url, duration, live, title. Invalid UTF-8 in the title is replaced
  // rather than throwing.
  return o.dump(-1, ' ', false, shell::ordered_json::error_handler_t::replace);
}

shell::Answer cmd_ytdl_stream(shell::Invoke& inv, const StreamArgs& a) {
  auto r = stream_blocking(a.url, a.audio.value_or(false), a.height, a.fresh.value_or(false), a.typed.value_or(false));
  if (!r) return shell::fail(r.error());
  auto sources = route_sources(*r);
  if (!sources) return shell::fail(sources.error());
  // Live streams always start at 0, and negative start times become 0. Mode defaults to "remux",
  // cap and fps to 0, and boost to false.
  double start = r->live ? 0.0 : std::max(a.start.value_or(0.0), 0.0);
  std::string media = server::register_stream(server::state(inv.app), std::move(*sources), a.mode.value_or("remux"),
                                              start, {a.cap.value_or(0), a.fps.value_or(0), a.boost.value_or(false)});
  return write_stream_result(media, *r);
}

}  // namespace ytdl
