// The stream registry and the loopback media server.
//
// Every local file and every resolved web stream reaches the player as a loopback URL
// "http://127.0.0.1:<port>/m/<token>". The registry maps tokens to stream entries; the
// server answers each request for a token either with the file's own bytes (byte ranges,
// sendfile) or with the live output of an ffmpeg conversion relayed in chunks.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/args.h"
#include "server/http.h"
#include "shell/shell.h"

namespace server {

template <class T>
using Result = std::expected<T, std::string>;

// ---------------------------------------------------------------------------
// Registry

// One remote input of a stream entry.
struct StreamSource {
  std::string url;  // for a guarded source, the guard's form of the URL
  std::vector<std::pair<std::string, std::string>> headers;
  bool guarded = false;
  bool operator==(const StreamSource&) const = default;
};

// One served item.
struct StreamEntry {
  std::string path;                                  // local file as given; empty for remote entries
  std::string mode;                                  // "direct", "remux", "transcode", "tonemap", "safe", "safehdr"
  std::optional<std::vector<StreamSource>> sources;  // remote inputs; absent for local files
  std::optional<std::uint32_t> audio;                // audio stream index; absent: the first
  double start = 0;                                  // seconds, never negative
  std::uint64_t order = 0;                           // insertion number
  std::uint32_t max_h = 0;                           // 0: no limit
  std::uint32_t fps = 0;                             // 0: no cap
  bool boost = false;
};

// The token map shared by the registrations and every request thread.
struct StreamMap {
  std::mutex mu;
  std::unordered_map<std::string, StreamEntry> entries;
};

// The managed state of the media server.
struct Server {
  std::shared_ptr<StreamMap> map = std::make_shared<StreamMap>();
  std::uint16_t port = 0;
  std::shared_ptr<http::Listener> listener;  // keeps the server running; null in registry-only tests
};

// Conversion limits of a registration.
struct StreamLimits {
  std::uint32_t max_h = 0;
  std::uint32_t fps = 0;
  bool boost = false;
};

// Process-wide insertion counter.
extern std::atomic<std::uint64_t> STREAM_ORDER;
inline constexpr std::size_t kMaxEntries = 512;
inline constexpr std::size_t kEvictCount = 128;

// 16 bytes of the system's random source as 32 lower-case hex digits. A failing random
// source is fatal ("rng").
std::string random_token();

// "http://127.0.0.1:<port>/m/<token>"
std::string media_url_for(std::uint16_t port, std::string_view token);

// Kept when exactly one of the six local modes; anything else is "transcode".
std::string normalize_local_mode(std::string_view mode);

// A start position made safe for ffmpeg's "-ss": not a number or below 0 → 0; above the
// media's duration (when known, > 0) → the duration; never above kMaxStart seconds.
inline constexpr double kMaxStart = 1e9;
double clamp_start(double start, double duration = 0);

// Registers a local file. Errors: "file not found" (missing or not a regular file).
Result<std::string> register_file(Server& server, const std::string& path, std::string mode, double start,
                                  std::optional<std::uint32_t> audio, std::uint32_t max_h, std::uint32_t fps,
                                  bool boost);

// Registers one or two remote sources. "transcode" and "safe" are kept, every other mode
// becomes "remux". `start` is stored clamped (clamp_start).
std::string register_stream(Server& server, std::vector<StreamSource> sources, std::string mode, double start,
                            StreamLimits limits);

// A copy of the entry under a token, taken under the map's lock.
std::optional<StreamEntry> lookup(const StreamMap& map, std::string_view token);
std::size_t entry_count(const StreamMap& map);

// The managed Server of the application.
Server& state(const shell::App& app);

// ---------------------------------------------------------------------------
// Media helpers shared with casting

// MIME type by the lower-cased extension of the path.
std::string mime_for_path(std::string_view path);

// Inclusive byte range of a Range value for a file of `size` bytes; nullopt when it
// cannot be satisfied (an empty file never has a range). A value that does not begin with
// "bytes=" (after trimming) counts as no value: the whole file.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::optional<std::string_view> value,
                                                                   std::uint64_t size);

// ---------------------------------------------------------------------------
// Conversion command lines

// What the installed ffmpeg offers, as the conversions read it.
struct ConvertCaps {
  std::string h264_encoder = "libvpx";
  std::optional<std::string> av1_encoder;
  bool has_zscale = false;
  std::uint32_t max_width = 3840;  // the effective maximum output width W
  unsigned cores = 0;              // thread cap of the general encoder row (0: this machine)
};
// This run's capabilities (runs the checks on first use).
ConvertCaps current_caps();
// Only what the entry's conversion uses: a remux or a safe stream waits for no check, a
// transcode for the H.264 encoder, a tone map also for zscale.
ConvertCaps caps_for(const StreamEntry& entry);

std::string video_codec_for_mode(std::string_view mode, const ConvertCaps& caps);
bool header_is_safe(const std::pair<std::string, std::string>& header);
std::string scale_filter(bool tone, bool zscale, std::uint32_t max_h, std::uint32_t max_width);
std::string safe_scale_filter(bool tone, bool zscale_available, std::uint32_t max_h, std::uint32_t max_width);
std::string fps_limit_filter(std::uint32_t fps, std::string filter);

struct OutputArgs {
  std::vector<std::string> args;
  std::string content_type;
};
OutputArgs output_args(bool encode, std::string_view codec, std::string_view filter, unsigned cores = 0);
OutputArgs encode_args(std::string_view mode, std::string_view codec, std::uint32_t max_h, std::uint32_t fps,
                       const ConvertCaps& caps);

// The whole ffmpeg argument list (without the program) for an entry, and the answer's
// content type.
OutputArgs ffmpeg_args(const StreamEntry& entry, const ConvertCaps& caps);

// How the conversion's environment treats the proxy variables.
enum class ProxyEnv { leave, guard, clear };
ProxyEnv proxy_env_for(const StreamEntry& entry);

// ---------------------------------------------------------------------------
// Read-ahead of boosted direct deliveries

extern std::atomic<std::uint64_t> READ_AHEAD_GENERATION;
extern std::atomic<int> READ_AHEAD_RUNNING;
inline constexpr std::size_t kReadAheadStep = 4u << 20;
// An eighth of the available memory, 256 MiB..2 GiB; 512 MiB when unknown.
std::uint64_t read_ahead_budget();
std::uint64_t read_ahead_budget_from(std::optional<std::uint64_t> mem_available);
void spawn_read_ahead(const std::string& path, std::uint64_t start, std::uint64_t end);
// Bytes read by read-aheads so far (tests).
std::uint64_t read_ahead_bytes();

// ---------------------------------------------------------------------------
// The server

// The three origins the shell serves the front end from; the first (http) is the default.
inline constexpr std::string_view kOrigins[] = {"http://ovs.localhost", "ovs://localhost", "https://ovs.localhost"};
std::string allow_origin_for(std::optional<std::string_view> origin);

struct Options {
  std::string bind = "127.0.0.1:0";
  http::Limits limits;
  // The ffmpeg to start; empty: tools::tool_path("ffmpeg").
  std::string ffmpeg;
  // Capabilities; unset: caps_for(entry) for each conversion.
  std::optional<ConvertCaps> caps;
};

// Binds the listener and starts serving. Errors: "bind loopback: <reason>".
Result<std::shared_ptr<Server>> start(Options options = {});

// Answers one request of a connection (the server's request handler).
void handle_request(http::Conn& conn, const http::Request& req, const std::shared_ptr<StreamMap>& map,
                    const Options& options);

// Conversions running now (tests).
int live_conversions();

// ---------------------------------------------------------------------------
// Commands

// url_stream's blocking body: (guarded URL, duration).
Result<std::pair<std::string, double>> resolve_url_stream(const std::string& url, bool probe);
// ffprobe's duration of a guarded URL; 0 when unknown.
double probe_duration(const std::string& guarded_url);

// A local file's stream: its path, the delivery mode, the start second, the audio track
// and the conversion's caps.
struct MediaUrlArgs {
  std::string path;
  std::string mode;
  double start = 0;
  std::optional<std::uint32_t> audio;
  std::optional<std::uint32_t> maxH;
  std::optional<std::uint32_t> fps;
  std::optional<bool> boost;
  static constexpr lib::Field<MediaUrlArgs> fields[] = {
      {"path", &MediaUrlArgs::path},   {"mode", &MediaUrlArgs::mode}, {"start", &MediaUrlArgs::start},
      {"audio", &MediaUrlArgs::audio}, {"maxH", &MediaUrlArgs::maxH}, {"fps", &MediaUrlArgs::fps},
      {"boost", &MediaUrlArgs::boost}};
};
shell::Answer cmd_media_url(shell::Invoke& inv, const MediaUrlArgs& a);

// A network stream: its URL, the delivery mode, the start second and the conversion's
// caps; `probe` (default true) asks for the duration.
struct UrlStreamArgs {
  std::string url;
  std::string mode;
  double start = 0;
  std::optional<std::uint32_t> maxH;
  std::optional<std::uint32_t> fps;
  std::optional<bool> boost;
  std::optional<bool> probe;
  static constexpr lib::Field<UrlStreamArgs> fields[] = {
      {"url", &UrlStreamArgs::url},    {"mode", &UrlStreamArgs::mode}, {"start", &UrlStreamArgs::start},
      {"maxH", &UrlStreamArgs::maxH},  {"fps", &UrlStreamArgs::fps},   {"boost", &UrlStreamArgs::boost},
      {"probe", &UrlStreamArgs::probe}};
};
shell::Answer cmd_url_stream(shell::Invoke& inv, const UrlStreamArgs& a);

}  // namespace server
