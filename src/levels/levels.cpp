/*
 * Runs ffmpeg on a local file to produce either a loudness envelope or one subtitle stream as
 * SubRip text, and exposes both as commands. compute_levels streams 8 kHz mono 16-bit samples from
 * the decoder's pipe, fills 1600-byte blocks through fill_block and turns each into one RMS value
 * with block_level. levels_json then renders those values. Two shared counters act as cancel
 * signals: a level run stops once LEVELS_GENERATION moves past the value it read at its start, and
 * an extraction ends once a newer extraction bumps EXTRACTION_GENERATION.
 */
#include "levels/levels.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "lib/files.h"
#include "lib/lib.h"
#include "platform/error.h"
#include "tools/text.h"
#include "tools/tools.h"

namespace levels {

std::atomic<std::uint64_t> LEVELS_GENERATION{0};
std::atomic<std::uint64_t> EXTRACTION_GENERATION{0};

namespace {

// How long one wait on the decoder's pipe lasts before the generation is looked at again,
// so that a cancel is noticed even while the decoder is slow to produce the next block.
constexpr int kPollMs = 50;

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

using platform::os_error_text;

// Ends the decoder and its descendants; a child that already ended is no error.
void end_child(tools::Child& child) { (void)tools::kill_tree(child); }

// ok covers both a full buffer and a stream that ended early, so the caller tells them apart by
// `got`.
enum class Fill { ok, stopped, failed };

// Reads from `fd` until `buf` is full or the stream ends, across as many partial reads as
// the pipe hands out. `got` is the number of bytes read.
Fill fill_block(int fd, unsigned char* buf, std::size_t size, std::size_t& got, std::uint64_t generation, int& error) {
  got = 0;
  while (got < size) {
    // Checked before every wait so a cancel takes effect within one poll period even while the
    // decoder stays silent.
    if (LEVELS_GENERATION.load() != generation) return Fill::stopped;
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, kPollMs);
    if (pr < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return Fill::failed;
    }
    // A timeout only loops back to the generation check; it is not an error.
    if (pr == 0) continue;
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error = errno;
      return Fill::failed;
    }
    // End of stream: returns ok with `got` possibly below `size`, which the caller reads as the
    // last, short block.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return Fill::ok;
}

}  // namespace

float block_level(std::span<const unsigned char> bytes) {
  std::size_t samples = bytes.size() / 2;
  if (samples == 0) return 0.0f;
  double sum = 0.0;
  for (std::size_t i = 0; i < samples; ++i) {
    // Rebuilds each little-endian sample and reinterprets it as signed, e.g. bytes 0x00, 0x80 give
    // 0x8000, which is -32768 and scales to -1.0, so a full-scale square wave has level 1.0.
    auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    double x = static_cast<double>(v) / 32768.0;
    sum += x * x;
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples)));
}

std::string levels_json(const std::vector<float>& values) {
  std::string out;
  // About twelve characters per float plus the brackets, so most envelopes append without
  // reallocating.
  out.reserve(values.size() * 12 + 2);
  out.push_back('[');
  char buf[32];
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    float v = values[i];
    if (!std::isfinite(v)) v = 0.0f;  // cannot happen for a mean of squares; keeps the JSON valid
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
  out.push_back(']');
  return out;
}

Result<std::vector<float>> compute_levels(const std::string& path) {
  lib::BusyTask busy;
  // Read before anything else, so a cancel issued after this call started stops it, while one
  // issued earlier does not.
  const std::uint64_t generation = LEVELS_GENERATION.load();

  if (!is_regular_file(path)) return std::unexpected(std::string("no file"));

  // Drops video, downmixes to one channel at 8000 samples per second and writes raw s16le to
  // stdout; the "file:" prefix makes ffmpeg treat the whole path as a local file even when it
  // contains a colon.
  tools::Command cmd = platform::make_command(
      tools::tool_path("ffmpeg"),
      {"-nostdin", "-hide_banner", "-loglevel", "error", "-protocol_whitelist", tools::kLocalProtocols, "-i",
       "file:" + path, "-vn", "-ac", "1", "-ar", "8000", "-f", "s16le", "-"});
  cmd.in = tools::Stdio::Null;
  cmd.out = tools::Stdio::Pipe;
  cmd.err = tools::Stdio::Null;
  auto started = tools::spawn(cmd);
  if (!started) return std::unexpected(started.error());
  tools::Child child = std::move(*started);
  tools::assign_job(child);
  // Without a readable stdout pipe there is nothing to read, so the child is ended rather than
  // left running.
  if (!child.out) {
    end_child(child);
    return std::unexpected(std::string("no output"));
  }

  std::vector<float> values;
  unsigned char buf[kBlockBytes];
  for (;;) {
    if (LEVELS_GENERATION.load() != generation) {
      end_child(child);
      return std::unexpected(std::string("stopped"));
    }
    std::size_t got = 0;
    int error = 0;
    Fill f = fill_block(child.out.fd, buf, sizeof buf, got, generation, error);
    if (f == Fill::stopped) {
      end_child(child);
      return std::unexpected(std::string("stopped"));
    }
    if (f == Fill::failed) {
      end_child(child);
      return std::unexpected(os_error_text(error));
    }
    // Fewer than two bytes hold no whole sample, so such a tail adds no value.
    if (got < 2) break;
    values.push_back(block_level({buf, got}));
    // A short block means the stream ended; 216000 values at ten per second is six hours of sound.
    if (got < sizeof buf || values.size() >= kMaxValues) break;
  }
  // The decoder may still be running when the six-hour limit ended the loop.
  end_child(child);
  if (values.empty()) return std::unexpected(std::string("no audio"));
  return values;
}

Result<std::string> extract_subtitle_srt(const std::string& path, std::uint32_t index) {
  if (!is_regular_file(path)) return std::unexpected(std::string("file not found"));
  // The value after this call's own increment, so any later extraction makes this predicate true
  // and ends this run.
  const std::uint64_t generation = EXTRACTION_GENERATION.fetch_add(1) + 1;

  tools::Command cmd = platform::make_command(
      tools::tool_path("ffmpeg"),
      {"-hide_banner", "-loglevel", "error", "-nostdin", "-protocol_whitelist", tools::kLocalProtocols, "-i",
       "file:" + path, "-map", "0:" + std::to_string(index), "-f", "srt", "-"});
  auto run =
      tools::run_with_timeout(std::move(cmd), 600, [generation] { return EXTRACTION_GENERATION.load() != generation; });
  if (!run) return std::unexpected(run.error());
  // A nonzero exit answers with ffmpeg's stderr, decoded lossily as UTF-8 and cut to 300
  // characters.
  if (run->code != 0) return std::unexpected(tools::first_chars(tools::lossy_utf8(run->err), 300));
  return tools::lossy_utf8(run->out);
}

shell::Answer cmd_audio_levels(shell::Invoke&, const lib::PathArgs& a) {
  const std::string& path = a.path;
  if (auto ok = lib::check_media_path(path); !ok) return shell::fail(ok.error());
  auto values = compute_levels(path);
  if (!values) return shell::fail(values.error());
  return levels_json(*values);
}

shell::Answer cmd_audio_levels_cancel(shell::Invoke&, const lib::NoArgs&) {
  // Only runs already in progress see the new value; a run started afterwards reads it as its own
  // start value.
  LEVELS_GENERATION.fetch_add(1);
  return shell::ok_null();
}

shell::Answer cmd_extract_subtitle(shell::Invoke&, const SubtitleArgs& a) {
  if (auto ok = lib::check_media_path(a.path); !ok) return shell::fail(ok.error());
  auto srt = extract_subtitle_srt(a.path, a.index);
  if (!srt) return shell::fail(srt.error());
  return shell::ok(shell::json(*srt));
}

}  // namespace levels
