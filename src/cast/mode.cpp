/*
 * Chooses how a cast reaches the TV and supplies the checks behind that choice. decide_mode turns
 * a ModeInput into transcode, remux, audio or direct. local_mode_input fills that input from a
 * local file's probe through picture_fits and audio_fits. parse_web_probe reads the output of the
 * ffprobe run that web_probe_args describes, and volume_value clamps a volume for the TV.
 */
#include "cast/mode.h"

#include <cmath>

#include "platform/text.h"
#include "server/server.h"

namespace cast {

// With video, anything HDR, forced into compat, outside the picture limits or not H.264 is
// transcoded, and a web H.264 stream is remuxed. Without video, a web, compat or silent source
// gets audio mode. Only the listed container and codec pairs reach the direct check below.
Mode decide_mode(const ModeInput& in) {
  bool candidate = false;
  if (in.vcodec) {
    if (in.hdr || in.compat || !in.fits || *in.vcodec != "h264") return Mode::transcode;
    if (in.web) return Mode::remux;
    candidate = in.container == "mp4" && (!in.acodec || *in.acodec == "aac" || *in.acodec == "mp3");
    if (!candidate) return Mode::remux;
  } else {
    if (in.web || in.compat || !in.acodec) return Mode::audio;
    const std::string& c = in.container;
    const std::string& a = *in.acodec;
    candidate = (c == "flac" && a == "flac") || (c == "mp3" && a == "mp3") || (c == "mp4" && a == "aac") ||
                (c == "wav" && a == "pcm_s16le");
    if (!candidate) return Mode::audio;
  }
  // A candidate still falls back when its sound is outside the limits or its extension gives no
  // specific MIME type. For example, an H.264 MP4 with 96 kHz AAC is remuxed.
  if (in.audio_fits && in.mime != "application/octet-stream") return Mode::direct;
  return in.vcodec ? Mode::remux : Mode::audio;
}

ModeInput local_mode_input(const tools::MediaProbe& probe, std::string_view path, bool compat) {
  ModeInput in;
  in.vcodec = probe.vcodec;
  in.acodec = probe.acodec;
  in.container = probe.container;
  in.mime = server::mime_for_path(path);
  in.compat = compat;
  in.hdr = probe.hdr;
  in.fits = picture_fits(probe.width, probe.height, probe.pix_fmt, probe.fps);
  in.audio_fits = audio_fits(probe.sample_rate, probe.channels);
  return in;
}

bool picture_fits(std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
                  const std::optional<std::string>& pix_fmt, double fps) {
  // A picture larger than 1920x1080 fails unless it fits as portrait 1080x1920. So 1080x1920
  // passes and 2560x1440 fails. An unknown width or height is not checked.
  if (width && height && (*width > 1920 || *height > 1080) && !(*width <= 1080 && *height <= 1920)) return false;
  if (pix_fmt && *pix_fmt != "nv12" && *pix_fmt != "yuv420p" && *pix_fmt != "yuvj420p") return false;
  // The 0.5 margin admits 59.94 and 60 fps. An unknown pixel format is allowed by the line above.
  return fps <= 60.5;
}

bool audio_fits(std::uint32_t sample_rate, std::uint32_t channels) { return sample_rate <= 48000 && channels <= 6; }

// Lines without a comma, or with an empty name, are skipped, and the first match of each kind
// wins.
std::pair<std::optional<std::string>, std::optional<std::string>> parse_web_probe(std::string_view output) {
  std::optional<std::string> video, audio;
  while (!output.empty()) {
    std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    std::size_t comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    std::string_view name = platform::trim_ascii(line.substr(0, comma));
    std::string_view type = platform::trim_ascii(line.substr(comma + 1));
    if (name.empty()) continue;
    // mjpeg, png and bmp streams are still pictures, so they never count as the video codec.
    if (!video && type == "video" && name != "mjpeg" && name != "png" && name != "bmp") video = std::string(name);
    if (!audio && type == "audio") audio = std::string(name);
  }
  return {video, audio};
}

std::vector<std::string> web_probe_args(const std::string& guarded_url) {
  // rw_timeout is in microseconds, so 10 s. The whitelist limits which protocols ffprobe may open,
  // and "--" keeps the URL from being read as an option.
  return {"-v",
          "error",
          "-protocol_whitelist",
          "http,tcp,hls,crypto,data",
          "-rw_timeout",
          "10000000",
          "-show_entries",
          "stream=codec_type,codec_name",
          "-of",
          "csv=p=0",
          "--",
          guarded_url};
}

std::uint32_t volume_value(double value) {
  // NaN, infinities and values up to 0 give 0, and values of 100 or more give 100. Anything else
  // is rounded half away from zero, so 42.5 gives 43.
  if (!std::isfinite(value) || value <= 0) return 0;
  if (value >= 100) return 100;
  return static_cast<std::uint32_t>(std::lround(value));
}

}  // namespace cast
