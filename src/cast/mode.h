// How a cast reaches the TV: the mode decision from the probe, the picture and sound limits
// of a direct cast, the web-source probe's output and the volume value sent to the TV.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cast/upnp.h"
#include "tools/probe.h"

namespace cast {

struct ModeInput {
  std::optional<std::string> vcodec;
  std::optional<std::string> acodec;
  std::string container;  // as the media probe names it; empty for a web stream
  std::string mime;       // MIME type by the file's extension; empty for a web stream
  bool web = false;
  bool compat = false;
  bool hdr = false;
  bool fits = true;        // the picture suits a direct cast
  bool audio_fits = true;  // the sound suits a direct cast
};

Mode decide_mode(const ModeInput& in);
// The decision's terms for a local file from its media probe.
ModeInput local_mode_input(const tools::MediaProbe& probe, std::string_view path, bool compat);

// Up to 1920×1080 (portrait up to 1080×1920), 4:2:0 8-bit pixel formats, at most 60.5 fps.
bool picture_fits(std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
                  const std::optional<std::string>& pix_fmt, double fps);
// At most 48 kHz and 6 channels (a file without sound reports 0 and 0).
bool audio_fits(std::uint32_t sample_rate, std::uint32_t channels);

// ffprobe's "name,type" lines of a web source: the first real video codec (still pictures
// skipped) and the first audio codec.
std::pair<std::optional<std::string>, std::optional<std::string>> parse_web_probe(std::string_view output);
// The ffprobe arguments of that probe.
std::vector<std::string> web_probe_args(const std::string& guarded_url);

// DesiredVolume: clamped to 0…100 and rounded (non-finite counts as 0).
std::uint32_t volume_value(double value);

}  // namespace cast
