// What the installed ffmpeg offers (found once per run) and the video encoder arguments
// every transcoding command line uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

struct EncoderCaps {
  bool has_libmp3lame = false;
  std::string h264_encoder = "libvpx";  // never empty
  std::optional<std::string> av1_encoder;
  bool has_zscale = false;
};

// H.264 candidates in the order they are tried; "libvpx" is the fallback and never tried.
inline constexpr std::string_view kH264Candidates[] = {"h264_nvenc", "h264_qsv",    "h264_amf",
                                                       "h264_mf",    "libopenh264", "libx264"};
inline constexpr std::string_view kAv1Candidates[] = {"av1_nvenc", "av1_qsv", "av1_amf"};

// The capability readers. The first read runs the check (ffmpeg children); readers on
// other threads wait for a check in progress; afterwards each read is a plain load.
bool has_libmp3lame();
const std::string& h264_encoder();
const std::optional<std::string>& av1_encoder();
bool has_zscale();

// Starts every check on threads of its own (once per run) so that they are done, or under
// way, before the first reader; readers still wait only for the value they ask for.
void check_in_background();

// The checks themselves against a given ffmpeg, each run afresh (the readers above call
// them once with tool_path("ffmpeg")).
std::string encoder_list(const std::string& ffmpeg);
bool check_libmp3lame(const std::string& ffmpeg);
bool check_zscale(const std::string& ffmpeg);
std::string check_h264_encoder(const std::string& ffmpeg, const std::string& encoder_list);
std::optional<std::string> check_av1_encoder(const std::string& ffmpeg, const std::string& encoder_list);
// The trial encode's arguments for an H.264 or an AV1 candidate.
std::vector<std::string> h264_trial_args(std::string_view candidate);
std::vector<std::string> av1_trial_args(std::string_view candidate);

// The maximum output width the front end asked for: 3840 at start, kept in 1280..15360.
extern std::atomic<std::uint32_t> MAX_WIDTH;
inline constexpr std::uint32_t kMinMaxWidth = 1280;
inline constexpr std::uint32_t kMaxMaxWidth = 15360;
// Stores the width clamped to 1280..15360 and answers the stored value.
std::uint32_t set_max_width(std::uint32_t width);
// The width conversions must not exceed for a given maximum: up to 3840, or up to 7680
// when an AV1 encoder exists (asked only when the maximum is above 3840).
std::uint32_t effective_max_width_for(std::uint32_t max_width, bool (*has_av1)());
// The same for MAX_WIDTH and this run's AV1 encoder.
std::uint32_t effective_max_width();

// "nv12" for h264_qsv, h264_mf and av1_qsv; "yuv420p" for every other encoder.
std::string pix_fmt_for(std::string_view encoder);
// "-c:v", the encoder, "-pix_fmt", its pixel format, then its own options. `cores` caps
// the thread count of the general row (0: this machine's core count).
std::vector<std::string> video_encoder_args(std::string_view encoder, unsigned cores = 0);

}  // namespace tools
