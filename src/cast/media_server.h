// The renderer media server: a small HTTP/1.1 server on the LAN address that faces one TV,
// answering only that TV, serving one media entry under a random token: a local file with
// byte ranges, or the live output of an ffmpeg child per request (MPEG-TS, or MP3).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cast/upnp.h"
#include "net/net.h"
#include "tools/runner.h"

namespace cast {

struct MediaEntry {
  std::string source;  // the local path, or the guarded web URL
  bool is_url = false;
  std::string token;  // 32 lower-case hex digits
  std::optional<std::uint32_t> audio;
  std::string mime;
  std::string ext;
  // True from registration until the entry is replaced or the server shut down.
  std::shared_ptr<std::atomic<bool>> alive;
  double start = 0;
  double fps = 0;
  bool tonemap = false;
  Mode mode = Mode::direct;
  // The guard a web source's ffmpeg goes through.
  std::optional<net::ProxyEndpoint> guard;
};

struct MediaSlot {
  std::mutex mu;
  std::optional<MediaEntry> entry;
};

struct MediaServer {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<MediaSlot> media;
  std::shared_ptr<std::atomic<std::uint64_t>> requests;
  std::uint16_t port = 0;
  net::IpAddr local_ip;
  net::IpAddr tv_ip;
  std::shared_ptr<std::atomic<int>> active;  // answers in progress (at most 4)
};

// ::ffff:a.b.c.d becomes a.b.c.d; every other address is unchanged.
net::IpAddr canonical_ip(const net::IpAddr& ip);
// 10/8, 172.16/12, 192.168/16 and 169.254/16 (after canonical_ip).
bool is_lan_ipv4(const net::IpAddr& ip);

// Finds the local address facing the TV and listens on it. Errors: the system's text,
// "not-lan".
std::expected<MediaServer, std::string> start_media_server(const net::IpAddr& tv);
// Stores a new entry (new token, new alive flag) in place of the old one, whose transfers end.
MediaEntry register_media(MediaServer& server, std::string source, bool is_url, Mode mode, double start,
                          std::optional<std::uint32_t> audio, bool hdr, double fps,
                          std::optional<net::ProxyEndpoint> guard = std::nullopt);
// "http://{local}:{port}/c/{token}/media.{ext}"
std::string media_url(const MediaServer& server, const MediaEntry& entry);
void shutdown_server(MediaServer& server);

// The H.264 encoder of the capability check, "mpeg2video" when it fell back to "libvpx".
std::string tv_video_encoder();
std::string tv_video_filter(bool tonemap, double fps, bool mpeg2, bool zscale);
std::vector<std::string> tv_ffmpeg_args(const MediaEntry& entry, std::string_view encoder, std::string_view filter,
                                        bool mp3);
// The MIME type and extension an entry gets.
std::pair<std::string, std::string> entry_type(std::string_view source, bool is_url, Mode mode, bool mp3);

std::string response_head(int code, const std::vector<std::pair<std::string, std::string>>& headers,
                          std::optional<std::uint64_t> length);

}  // namespace cast
