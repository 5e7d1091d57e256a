// The live push session: the page's recorded slices (Matroska) go through a bounded channel into
// one encoder ffmpeg, whose FLV output the fan-out hands to every destination. The encoder is
// chosen once per run by a short trial, and an encoder whose session dies soon after its start
// is struck off for the next trial.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/args.h"
#include "push/session.h"
#include "push/targets.h"
#include "shell/shell.h"

namespace push {

// The bounded channel of recorded slices from push_chunk to the encoder's feed thread.
class ChunkChannel {
 public:
  explicit ChunkChannel(std::size_t capacity = 40) : capacity_(capacity) {}
  enum class Sent { Ok, Full, Closed };
  // Takes the buffer only when it answers Ok.
  Sent try_send(std::string& bytes);
  // The next buffer, waiting while the channel is empty; nothing once closed and empty.
  std::optional<std::string> recv();
  void close();           // the sending end is gone
  void close_receiver();  // the feed thread ended: later sends answer Closed

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  std::size_t capacity_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

// The extra options and pixel format an encoder gets (in the trial and in the session).
std::vector<std::string> encoder_options(std::string_view encoder);
std::string encoder_pixel_format(std::string_view encoder);

// The encoder ffmpeg's arguments: Matroska on standard input, FLV on standard output, progress
// on standard error; height, frame rate and bitrate clamped.
std::vector<std::string> encoder_args(std::string_view encoder, std::uint32_t height, std::uint32_t fps,
                                      std::uint32_t kbps);

// The encoders tried, in order: the hardware encoders of this platform's ffmpeg, then libx264.
std::vector<std::string> default_encoder_candidates();
// Replaces the candidate list and forgets the choice and the struck-off encoders (tests).
void reset_encoder_choice(std::vector<std::string> candidates = default_encoder_candidates());

struct EncoderChoiceView {
  std::optional<std::string> chosen;
  std::vector<std::string> failed;
};
EncoderChoiceView encoder_choice();

// The remembered encoder, or the first candidate not struck off that passes its trial.
// Error: "no-encoder".
std::expected<std::string, std::string> choose_encoder();

// Applies one trimmed line of the encoder's standard error to the session.
void apply_progress_line(SessionRecord& s, std::string_view line);

// Starts a push: prepares every target, stops the running push, chooses the encoder and starts
// it and the fan-out. Answers the encoder's name or an error text ("no-targets", "too-many",
// "server:<id>", "key:<id>", "tls:<id>", "no-encoder", a start failure's text).
std::expected<std::string, std::string> start(const std::vector<TargetIn>& targets, std::uint32_t height,
                                              std::uint32_t fps, std::uint32_t kbps, const TlsSources& tls);
// The TLS sources of a real push: the built-in roots.
TlsSources builtin_tls();

// Hands one recorded slice to the encoder. Errors: "not-running", "encoder", "slow", or the
// failed session's masked error text.
std::expected<void, std::string> send_chunk(std::string bytes);

// Stops the current session, if any; the caller holds the push operation lock.
void stop_session();

// The running session's status (on false when none runs).
PushStatus session_status();

// The largest slice push_chunk takes.
inline constexpr std::size_t kMaxChunkBytes = 64'000'000;

// The targets of push_start: objects with "id", "server" and "key", or arrays of the three texts.
std::expected<std::vector<TargetIn>, std::string> parse_targets(const shell::json& v);

struct PushStartArgs {
  shell::json targets;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t kbps = 0;
  static constexpr lib::Field<PushStartArgs> fields[] = {{"targets", &PushStartArgs::targets},
                                                         {"height", &PushStartArgs::height},
                                                         {"fps", &PushStartArgs::fps},
                                                         {"kbps", &PushStartArgs::kbps}};
};

shell::Answer cmd_push_start(shell::Invoke& inv, const PushStartArgs& a);
// push_chunk: the raw body is one recorded slice.
shell::Answer cmd_push_chunk(shell::Invoke& inv, const lib::NoArgs& a);

}  // namespace push
