// The media probe: ffprobe's report of a file reduced to one record, with the play
// decision (play unchanged, change the container, re-encode the video, or tone-map HDR).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tools {

struct ProbeStream {
  std::uint32_t index = 0;
  std::string codec;
  std::optional<std::string> lang;
  std::optional<std::string> title;
  bool is_default = false;
};

struct ProbeChapter {
  double start = 0;
  std::string title;  // at most 120 characters
};

struct MediaProbe {
  std::string name;
  std::uint64_t size = 0;
  std::string container;
  double duration = 0;
  std::optional<std::string> vcodec;
  std::optional<std::string> acodec;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::vector<ProbeStream> audio;
  std::vector<ProbeStream> subs;
  bool direct_ok = false;
  std::string needs;  // "direct", "remux", "transcode" or "tonemap"
  bool hdr = false;
  std::optional<std::string> pix_fmt;
  double fps = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::vector<ProbeChapter> chapters;  // at most 300
};

inline constexpr std::uint64_t kProbeLimitSeconds = 45;
inline constexpr std::size_t kMaxChapters = 300;
inline constexpr std::size_t kChapterTitleChars = 120;
inline constexpr std::size_t kProbeErrorChars = 300;

// ffprobe's arguments for a local file (the "file:" prefix keeps other protocols out).
std::vector<std::string> ffprobe_args(std::string_view path);

// Runs ffprobe on the file (45 seconds) and reads its report. Errors: "ffprobe: timeout",
// "ffprobe: <start failure>", the first 300 characters of its standard error on a
// non-zero exit, or the JSON reader's message.
std::expected<MediaProbe, std::string> probe_media(const std::string& path);

// Reads ffprobe's JSON report (already parsed) into the record; never fails.
MediaProbe probe_from_report(const nlohmann::json& report, std::string name, std::uint64_t size);

// "a/b" (or "a") as a frame rate when both parts are positive numbers.
std::optional<double> parse_frame_rate(const std::optional<std::string_view>& text);
// One chapter of the report, or nullopt when its start_time is not a decimal text.
std::optional<ProbeChapter> parse_chapter(const nlohmann::json& chapter);
// The short container name for ffprobe's format_name.
std::string container_name(std::string_view format_name, const std::optional<std::string>& vcodec,
                           const std::optional<std::string>& acodec);

// The `probe` answer, keys in their fixed order.
nlohmann::ordered_json probe_to_json(const MediaProbe& p);
nlohmann::ordered_json probe_streams_json(const std::vector<ProbeStream>& streams);

}  // namespace tools
