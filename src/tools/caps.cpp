/*
 * Finds what the installed ffmpeg can do by running it as a child: encoder and filter listings,
 * then short trial encodes of listed candidates. Each result is computed at most once per run
 * behind its own once_flag in one process-wide Caps, so concurrent readers wait for the check in
 * progress. check_in_background can start the checks early on detached threads. It also clamps and
 * reads the requested maximum width, and builds each encoder's command-line options.
 */
#include "tools/caps.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "tools/runner.h"
#include "tools/text.h"

namespace tools {

std::atomic<std::uint32_t> MAX_WIDTH{3840};

namespace {

// Lists have no time limit of their own in principle; 10 seconds keeps a hung ffmpeg
// from holding every reader of the capabilities forever.
constexpr std::uint64_t kListLimit = 10;

// Any failure of the run, including the time limit, yields an empty string, so every substring
// check on it then reports the feature as absent.
std::string run_list(const std::string& ffmpeg, const char* what) {
  Command c = platform::make_command(ffmpeg, {"-hide_banner", what});
  auto r = run_with_timeout(std::move(c), kListLimit);
  if (!r) return {};
  return lossy_utf8(r->out);
}

// All three standard streams go to null; only the outcome judged by trial_run counts.
bool trial(const std::string& ffmpeg, std::vector<std::string> args) {
  Command c = platform::make_command(ffmpeg, std::move(args));
  c.in = Stdio::Null;
  c.out = Stdio::Null;
  c.err = Stdio::Null;
  return trial_run(std::move(c));
}

// Each field is written only inside the call_once of its own flag, so readers that passed that
// call_once see the final value without further locking.
struct Caps {
  std::once_flag list_once, mp3_once, h264_once, av1_once, zscale_once;
  std::string list;
  bool mp3 = false;
  std::string h264;
  std::optional<std::string> av1;
  bool zscale = false;
};

Caps& caps() {
  // Never deleted, so the object stays valid for detached check threads even while static objects
  // are destroyed at exit.
  static Caps* c = new Caps;
  return *c;
}

const std::string& shared_list() {
  auto& c = caps();
  // One encoder listing serves the mp3, H.264 and AV1 readers; if that run failed, the list stays
  // empty for the whole run.
  std::call_once(c.list_once, [&] { c.list = encoder_list(tool_path("ffmpeg")); });
  return c.list;
}

}  // namespace

std::string encoder_list(const std::string& ffmpeg) { return run_list(ffmpeg, "-encoders"); }

bool check_libmp3lame(const std::string& ffmpeg) {
  return encoder_list(ffmpeg).find("libmp3lame") != std::string::npos;
}

bool check_zscale(const std::string& ffmpeg) {
  // The spaces around the name require it as a separate word in the listing rather than as part of
  // a longer filter name.
  return run_list(ffmpeg, "-filters").find(" zscale ") != std::string::npos;
}

std::vector<std::string> h264_trial_args(std::string_view candidate) {
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-f",
          "lavfi",
          "-i",
          "color=c=black:s=320x240:r=30:d=0.3",
          "-pix_fmt",
          pix_fmt_for(candidate),
          "-c:v",
          std::string(candidate),
          "-b:v",
          "2M",
          "-f",
          "null",
          "-"};
}

// Trialled at 7680x4320, so a candidate passes only if it can encode that width;
// effective_max_width_for relies on this to allow 7680.
std::vector<std::string> av1_trial_args(std::string_view candidate) {
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-f",
          "lavfi",
          "-i",
          "color=c=black:s=7680x4320:d=0.1",
          "-pix_fmt",
          pix_fmt_for(candidate),
          "-c:v",
          std::string(candidate),
          "-f",
          "null",
          "-"};
}

std::string check_h264_encoder(const std::string& ffmpeg, const std::string& list) {
  // Candidates are tried in table order, and one passes only if it appears in the listing and its
  // trial encode succeeds. The first to pass wins; "libvpx" is returned without any trial.
  for (auto cand : kH264Candidates) {
    if (list.find(cand) == std::string::npos) continue;
    if (trial(ffmpeg, h264_trial_args(cand))) return std::string(cand);
  }
  return "libvpx";
}

std::optional<std::string> check_av1_encoder(const std::string& ffmpeg, const std::string& list) {
  for (auto cand : kAv1Candidates) {
    if (list.find(cand) == std::string::npos) continue;
    if (trial(ffmpeg, av1_trial_args(cand))) return std::string(cand);
  }
  return std::nullopt;
}

bool has_libmp3lame() {
  auto& c = caps();
  std::call_once(c.mp3_once, [&] { c.mp3 = shared_list().find("libmp3lame") != std::string::npos; });
  return c.mp3;
}

const std::string& h264_encoder() {
  auto& c = caps();
  std::call_once(c.h264_once, [&] { c.h264 = check_h264_encoder(tool_path("ffmpeg"), shared_list()); });
  return c.h264;
}

const std::optional<std::string>& av1_encoder() {
  auto& c = caps();
  std::call_once(c.av1_once, [&] { c.av1 = check_av1_encoder(tool_path("ffmpeg"), shared_list()); });
  return c.av1;
}

bool has_zscale() {
  auto& c = caps();
  std::call_once(c.zscale_once, [&] { c.zscale = check_zscale(tool_path("ffmpeg")); });
  return c.zscale;
}

// The three threads wait on each other only through the shared once flags; mp3 and AV1 share a
// thread because both need the encoder listing first.
void check_in_background() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto start = [](void (*f)()) {
      try {
        std::thread(f).detach();
      } catch (...) {
        // No thread: the first reader runs the check itself.
      }
    };
    start([] { (void)h264_encoder(); });
    start([] { (void)has_zscale(); });
    start([] {
      (void)has_libmp3lame();
      (void)av1_encoder();
    });
  });
}

std::uint32_t set_max_width(std::uint32_t width) {
  // For example 100 is stored as 1280, 20000 as 15360, and 5000 unchanged.
  std::uint32_t w = std::min(std::max(width, kMinMaxWidth), kMaxMaxWidth);
  MAX_WIDTH.store(w, std::memory_order_relaxed);
  return w;
}

std::uint32_t effective_max_width_for(std::uint32_t w, bool (*has_av1)()) {
  // For example 3000 returns 3000 without asking about AV1, so no trial runs. 5000 returns 5000
  // with an AV1 encoder and 3840 without one, and 10000 with AV1 returns 7680.
  if (w <= 3840) return w;
  return has_av1() ? std::min<std::uint32_t>(w, 7680) : 3840;
}

std::uint32_t effective_max_width() {
  // The lambda captures nothing, so it converts to the plain function pointer the parameter takes.
  return effective_max_width_for(MAX_WIDTH.load(std::memory_order_relaxed), [] { return av1_encoder().has_value(); });
}

std::string pix_fmt_for(std::string_view e) {
  return (e == "h264_qsv" || e == "h264_mf" || e == "av1_qsv") ? "nv12" : "yuv420p";
}

std::vector<std::string> video_encoder_args(std::string_view e, unsigned cores) {
  std::vector<std::string> a = {"-c:v", std::string(e), "-pix_fmt", pix_fmt_for(e)};
  auto add = [&](std::initializer_list<const char*> xs) {
    for (auto* x : xs) a.emplace_back(x);
  };
  // Names must match exactly; anything not listed, "libvpx" included, gets the last row's realtime
  // options.
  if (e == "h264_nvenc") add({"-preset", "p4", "-tune", "ll", "-rc", "vbr", "-cq", "21", "-b:v", "0"});
  else if (e == "h264_qsv") add({"-preset", "veryfast", "-global_quality", "22"});
  else if (e == "h264_amf") add({"-quality", "speed", "-rc", "cqp", "-qp_i", "20", "-qp_p", "22"});
  else if (e == "h264_mf") add({"-hw_encoding", "1", "-b:v", "10M"});
  else if (e == "libopenh264") add({"-b:v", "8M", "-allow_skip_frames", "1"});
  else if (e == "libx264") add({"-preset", "veryfast", "-tune", "zerolatency"});
  else if (e == "av1_nvenc") add({"-preset", "p4", "-tune", "ll", "-rc", "vbr", "-cq", "30", "-b:v", "0"});
  else if (e == "av1_qsv") add({"-preset", "veryfast", "-global_quality", "30"});
  else if (e == "av1_amf")
    add({"-usage", "lowlatency", "-quality", "speed", "-rc", "cqp", "-qp_i", "30", "-qp_p", "32"});
  else if (e == "mpeg2video") add({"-b:v", "16M", "-maxrate", "22M", "-bufsize", "8M", "-bf", "0"});
  else {
    unsigned n = cores ? cores : core_count();
    add({"-deadline", "realtime", "-cpu-used", "16", "-b:v", "5M", "-threads"});
    // The thread count is kept in 1..8: cores 0 on a 16-core machine gives 8, and a core count of
    // 0 gives 1.
    a.push_back(std::to_string(std::min(8u, std::max(1u, n))));
    add({"-auto-alt-ref", "0", "-lag-in-frames", "0"});
  }
  return a;
}

}  // namespace tools
