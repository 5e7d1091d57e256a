// The stream registry: tokens, entries, eviction; and the media helpers shared with casting.
#include <sys/random.h>
#include <sys/stat.h>
#include <cmath>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/text.h"
#include "server/server.h"

namespace server {

std::atomic<std::uint64_t> STREAM_ORDER{0};

// Asks for 16 random bytes and loops because getrandom may return fewer than requested. It retries
// on EINTR and aborts the process on any other failure, so it never returns a partial token.
std::string random_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "orvellascope: rng\n");
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  return platform::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Builds a loopback URL whose host part matches what handle_request's Host check accepts.
std::string media_url_for(std::uint16_t port, std::string_view token) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/m/";
  url += token;
  return url;
}

// Returns a copy of the matching known mode. Any other string, including an empty one, falls back
// to "transcode".
std::string normalize_local_mode(std::string_view mode) {
  for (std::string_view m : {"direct", "remux", "transcode", "tonemap", "safe", "safehdr"})
    if (mode == m) return std::string(m);
  return "transcode";
}

namespace {

// Drops the oldest quarter when the table is full. Called with the map's lock held.
void evict_if_full(StreamMap& map) {
  // Below the cap nothing is evicted, so inserts into a non-full table cost nothing extra.
  if (map.entries.size() < kMaxEntries) return;
  std::vector<std::pair<std::uint64_t, const std::string*>> pairs;
  pairs.reserve(map.entries.size());
  for (const auto& [token, e] : map.entries) pairs.emplace_back(e.order, &token);
  // Puts the kEvictCount smallest order values, which are the oldest entries, at the front without
  // fully sorting the rest.
  std::nth_element(pairs.begin(), pairs.begin() + kEvictCount, pairs.end());
  // The tokens are copied out before erasing, because the pairs point at keys owned by the map and
  // erasing would leave those pointers dangling.
  std::vector<std::string> gone;
  gone.reserve(kEvictCount);
  for (std::size_t i = 0; i < kEvictCount; ++i) gone.push_back(*pairs[i].second);
  for (const auto& t : gone) map.entries.erase(t);
}

std::string insert(Server& server, std::string token, StreamEntry entry) {
  std::lock_guard lk(server.map->mu);
  // The order number is taken under the map's lock, so the numbers follow insertion order and
  // eviction drops the earliest-registered entries first.
  entry.order = STREAM_ORDER.fetch_add(1);
  evict_if_full(*server.map);
  server.map->entries.emplace(token, std::move(entry));
  return media_url_for(server.port, token);
}

}  // namespace

double clamp_start(double start, double duration) {
  // Zero, negative and NaN starts all become 0.
  if (!(start > 0)) return 0;  // NaN too
  // The ceiling is the duration when it is positive and finite, but never above kMaxStart. For
  // example, start 90 with duration 60 gives 60, and a non-finite duration leaves only kMaxStart
  // as the limit.
  double top = duration > 0 && std::isfinite(duration) ? std::min(duration, kMaxStart) : kMaxStart;
  return std::min(start, top);
}

Result<std::string> register_file(Server& server, const std::string& path, std::string mode, double start,
                                  std::optional<std::uint32_t> audio, std::uint32_t max_h, std::uint32_t fps,
                                  bool boost) {
  struct stat st {};
  // Missing paths and anything that is not a regular file, such as a directory, are rejected
  // before a token is spent.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(std::string("file not found"));
  std::string token = random_token();
  StreamEntry e;
  e.path = path;
  e.mode = std::move(mode);
  e.audio = audio;
  e.start = clamp_start(start);
  e.max_h = max_h;
  e.fps = fps;
  e.boost = boost;
  return insert(server, std::move(token), std::move(e));
}

std::string register_stream(Server& server, std::vector<StreamSource> sources, std::string mode, double start,
                            StreamLimits limits) {
  std::string token = random_token();
  StreamEntry e;
  // Only "transcode" and "safe" are kept and every other mode becomes "remux". A stream entry is
  // therefore never "direct" and always goes through conversion when served.
  e.mode = (mode == "transcode" || mode == "safe") ? std::move(mode) : std::string("remux");
  e.sources = std::move(sources);
  e.start = clamp_start(start);
  e.max_h = limits.max_h;
  e.fps = limits.fps;
  e.boost = limits.boost;
  return insert(server, std::move(token), std::move(e));
}

// Returns a copy, so the caller can keep using the entry after the lock is released, even if it is
// later evicted.
std::optional<StreamEntry> lookup(const StreamMap& map, std::string_view token) {
  auto& m = const_cast<StreamMap&>(map);
  std::lock_guard lk(m.mu);
  auto it = m.entries.find(std::string(token));
  if (it == m.entries.end()) return std::nullopt;
  return it->second;
}

std::size_t entry_count(const StreamMap& map) {
  auto& m = const_cast<StreamMap&>(map);
  std::lock_guard lk(m.mu);
  return m.entries.size();
}

Server& state(const shell::App& app) { return app.state<Server>(); }

// ---------------------------------------------------------------------------

std::string mime_for_path(std::string_view path) {
  // With no dot the whole path is compared. A dot inside a directory name, as in "/a.b/file",
  // yields "b/file", which matches nothing.
  auto dot = path.rfind('.');
  std::string ext = platform::ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row rows[] = {
      {"webm", "video/webm"}, {"flac", "audio/flac"}, {"opus", "audio/ogg"},       {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},   {"mov", "video/mp4"},   {"mkv", "video/x-matroska"}, {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},   {"wav", "audio/wav"},   {"ogg", "audio/ogg"},        {"oga", "audio/ogg"},
      {"aac", "audio/aac"},
  };
  for (const auto& r : rows)
    if (r.ext == ext) return std::string(r.type);
  return "application/octet-stream";
}

namespace {

// Unsigned decimal with an optional leading '+'; nullopt on anything else or overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // A lone "+" becomes empty and is rejected by the next check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Rejects the digit whenever v*10+d would exceed UINT64_MAX, so wrapping never produces a
    // bogus value.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::optional<std::string_view> value,
                                                                   std::uint64_t size) {
  // For an empty file last_byte is 0, but the final first < size check still rejects every range.
  std::uint64_t last_byte = size == 0 ? 0 : size - 1;
  std::uint64_t first = 0, last = last_byte;
  std::string_view v = value ? platform::trim_ascii(*value) : std::string_view{};
  // A value that does not start with "bytes=" falls through and yields the whole resource.
  if (value && v.size() >= 6 && v.substr(0, 6) == "bytes=") {
    std::string_view spec = v.substr(6);
    // Only the first range of a comma-separated list is honoured.
    spec = platform::trim_ascii(spec.substr(0, spec.find(',')));
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = platform::trim_ascii(spec.substr(0, dash)), b = platform::trim_ascii(spec.substr(dash + 1));
    if (!a.empty()) {
      auto f = parse_u64(a);
      if (!f) return std::nullopt;
      first = *f;
      if (!b.empty()) {
        auto l = parse_u64(b);
        if (!l) return std::nullopt;
        // An end beyond the file is cut back. With size 1000, "bytes=500-2000" gives (500, 999).
        last = std::min(*l, last_byte);
      }
    } else {
      auto n = parse_u64(b);
      if (!n || *n == 0) return std::nullopt;
      // Suffix form: with size 1000, "bytes=-200" gives first 800. A suffix larger than the file,
      // such as "-5000", starts at 0.
      first = size - std::min(*n, size);
      last = last_byte;
    }
  }
  // Rejects a start at or past the end and a reversed pair. With size 1000, "bytes=1000-" and
  // "bytes=300-200" both give nullopt.
  if (first < size && last >= first) return std::pair{first, last};
  return std::nullopt;
}

}  // namespace server
