/*
 * Runs the broadcast encoder. start checks up to four targets, picks an H.264 encoder by trial,
 * and spawns ffmpeg to read Matroska on stdin and write FLV on stdout. That output goes to the
 * fan-out relay through begin_fanout, while two detached threads feed the encoder's input from a
 * bounded ChunkChannel and parse its progress lines from stderr into the session record.
 * send_chunk is the producer side. Session state is shared through push_state() under its mutex. A
 * generation number lets the reader thread and stop_session ignore a session that has since been
 * replaced.
 */
#include "push/live.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include "platform/text.h"
#include "platform/thread.h"
#include "platform/utf8.h"
#include "push/roots.h"
#include "tools/runner.h"

namespace push {

using namespace std::chrono_literals;

// Never blocks. bytes is moved from only on Ok, so after Full the caller's buffer is intact for
// the next try. Closed covers both a closed channel and a reader that has gone.
ChunkChannel::Sent ChunkChannel::try_send(std::string& bytes) {
  std::lock_guard lk(mu_);
  if (closed_ || receiver_gone_) return Sent::Closed;
  if (q_.size() >= capacity_) return Sent::Full;
  q_.push_back(std::move(bytes));
  cv_.notify_one();
  return Sent::Ok;
}

// Blocks until a chunk arrives or the channel is closed. After close, queued chunks are still
// handed out, and nullopt comes only once the queue is empty, so close does not drop chunks
// already accepted.
std::optional<std::string> ChunkChannel::recv() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !q_.empty() || closed_; });
  if (q_.empty()) return std::nullopt;
  std::string b = std::move(q_.front());
  q_.pop_front();
  return b;
}

void ChunkChannel::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

// Called when the reader stops writing. Dropping the queue frees its memory, and every later
// try_send answers Closed.
void ChunkChannel::close_receiver() {
  std::lock_guard lk(mu_);
  receiver_gone_ = true;
  q_.clear();
}

// Extra low-latency or constant-rate flags per encoder name; unknown names get no extra flags.
std::vector<std::string> encoder_options(std::string_view e) {
  if (e == "h264_nvenc") return {"-preset", "p4", "-tune", "ll", "-rc", "cbr"};
  if (e == "h264_qsv") return {"-preset", "veryfast"};
  if (e == "h264_amf") return {"-usage", "lowlatency", "-rc", "cbr"};
  if (e == "h264_mf") return {"-rate_control", "cbr"};
  if (e == "libopenh264") return {"-rc_mode", "bitrate", "-allow_skip_frames", "1"};
  if (e == "libx264") return {"-preset", "veryfast", "-tune", "zerolatency"};
  return {};
}

// QSV gets nv12; every other encoder gets yuv420p.
std::string encoder_pixel_format(std::string_view e) { return e == "h264_qsv" ? "nv12" : "yuv420p"; }

std::vector<std::string> encoder_args(std::string_view encoder, std::uint32_t height, std::uint32_t fps,
                                      std::uint32_t kbps) {
  // Height is clamped to 360..1080 and made even by clearing bit 0, so 721 becomes 720. The width
  // is left to scale=-2, which keeps the aspect ratio with an even width.
  std::uint32_t h = std::clamp<std::uint32_t>(height, 360, 1080) & ~1u;
  std::uint32_t f = std::clamp<std::uint32_t>(fps, 15, 60);
  std::uint32_t k = std::clamp<std::uint32_t>(kbps, 1000, 9000);
  // Progress is written to stderr as key=value lines once a second and read by
  // read_encoder_progress. The question mark on the second map makes the audio stream optional.
  std::vector<std::string> a = {"-hide_banner",
                                "-loglevel",
                                "error",
                                "-nostats",
                                "-stats_period",
                                "1",
                                "-progress",
                                "pipe:2",
                                "-fflags",
                                "+genpts",
                                "-thread_queue_size",
                                "512",
                                "-f",
                                "matroska",
                                "-i",
                                "pipe:0",
                                "-map",
                                "0:v:0",
                                "-map",
                                "0:a:0?"};
  a.push_back("-vf");
  a.push_back("scale=-2:" + std::to_string(h) + ",fps=" + std::to_string(f));
  a.push_back("-c:v");
  a.emplace_back(encoder);
  for (auto& o : encoder_options(encoder)) a.push_back(std::move(o));
  // Example: kbps 4000 at 30 fps gives -b:v 4000k, -maxrate 4000k, -bufsize 8000k and a keyframe
  // every 60 frames (2 s), with no B-frames.
  a.insert(a.end(), {"-b:v", std::to_string(k) + "k", "-maxrate", std::to_string(k) + "k", "-bufsize",
                     std::to_string(2 * k) + "k", "-g", std::to_string(2 * f), "-bf", "0", "-pix_fmt",
                     encoder_pixel_format(encoder)});
  a.insert(a.end(), {"-c:a", "aac", "-b:a", "160k", "-ar", "48000", "-ac", "2", "-flvflags", "no_duration_filesize",
                     "-f", "flv", "pipe:1"});
  return a;
}

// ---------------------------------------------------------------------------
// Encoder choice

namespace {

// Process-wide state under mu. chosen is reused by every start until it is struck. failed lists
// struck encoders, which choose_encoder skips in its first pass. passed and refused record trial
// results, which strike_encoder consults.
struct EncoderChoice {
  std::mutex mu;
  std::vector<std::string> candidates = default_encoder_candidates();
  std::optional<std::string> chosen;
  std::vector<std::string> failed;
  std::vector<std::string> passed;   // candidates that passed a trial in this run
  std::vector<std::string> refused;  // candidates that failed their trial
};

EncoderChoice& choice() {
  static EncoderChoice c;
  return c;
}

// One trial run of an encoder on a few black frames; killed when it runs 8 s.
bool trial(const std::string& encoder) {
  std::vector<std::string> args = {
      "-hide_banner", "-loglevel", "error", "-f",   "lavfi", "-i", "color=c=black:s=1280x720:r=30",
      "-frames:v",    "5",         "-c:v",  encoder};
  for (auto& o : encoder_options(encoder)) args.push_back(std::move(o));
  args.insert(args.end(), {"-b:v", "3000k", "-pix_fmt", encoder_pixel_format(encoder), "-f", "null", "-"});
  auto cmd = platform::make_command(tools::tool_path("ffmpeg"), args);
  cmd.in = platform::Stdio::Null;
  cmd.out = platform::Stdio::Null;
  cmd.err = platform::Stdio::Null;
  auto child = platform::spawn(cmd);
  if (!child) return false;
  tools::assign_job(*child);
  // Polled every 50 ms. A wait error or the 8 s limit falls through to killing the process tree;
  // only exit status 0 counts as a pass.
  auto began = std::chrono::steady_clock::now();
  for (;;) {
    auto r = platform::try_wait(*child);
    if (!r) break;
    if (*r) return **r == 0;
    if (std::chrono::steady_clock::now() - began >= 8s) break;
    std::this_thread::sleep_for(50ms);
  }
  (void)platform::kill_tree(*child);
  (void)platform::wait(*child);
  return false;
}

}  // namespace

// The order here is the order of the trials.
std::vector<std::string> default_encoder_candidates() { return {"h264_nvenc", "h264_qsv", "libx264"}; }

// Also clears passed and refused, so every candidate counts as untried again.
void reset_encoder_choice(std::vector<std::string> candidates) {
  auto& c = choice();
  std::lock_guard lk(c.mu);
  c.candidates = std::move(candidates);
  c.chosen.reset();
  c.failed.clear();
  c.passed.clear();
  c.refused.clear();
}

EncoderChoiceView encoder_choice() {
  auto& c = choice();
  std::lock_guard lk(c.mu);
  return {c.chosen, c.failed};
}

// Trials run without holding mu, so other callers are not blocked for up to 8 s per candidate;
// candidates and failed are copies taken once at the start.
std::expected<std::string, std::string> choose_encoder() {
  auto& c = choice();
  std::vector<std::string> candidates, failed;
  {
    std::lock_guard lk(c.mu);
    if (c.chosen) return *c.chosen;
    candidates = c.candidates;
    failed = c.failed;
  }
  auto struck = [&](const std::string& e) { return std::ranges::find(failed, e) != failed.end(); };
  // Records the result, and a pass sets chosen and removes the encoder from failed.
  auto run = [&](const std::string& e) {
    bool ok = trial(e);
    std::lock_guard lk(c.mu);
    auto& list = ok ? c.passed : c.refused;
    if (std::ranges::find(list, e) == list.end()) list.push_back(e);
    if (ok) {
      c.chosen = e;
      std::erase(c.failed, e);
    }
    return ok;
  };
  // Example: with candidates nvenc, qsv and x264 and qsv struck, nvenc is tried, then x264, and
  // qsv only if both fail.
  for (const auto& e : candidates)
    if (!struck(e) && run(e)) return e;
  // Nothing else works: an encoder struck off after an early end gets its place back.
  for (const auto& e : candidates)
    if (struck(e) && run(e)) return e;
  return std::unexpected(std::string("no-encoder"));
}

void strike_encoder(const std::string& name) {
  auto& c = choice();
  std::lock_guard lk(c.mu);
  // Names that are not candidates, or are already struck, are ignored.
  if (std::ranges::find(c.candidates, name) == c.candidates.end()) return;
  if (std::ranges::find(c.failed, name) != c.failed.end()) return;
  // Striking the last encoder that passed its trial would leave no encoder for the rest of the
  // run, although an early end is as likely the input's fault: it stays usable.
  bool other_passed = std::ranges::any_of(
      c.passed, [&](const std::string& p) { return p != name && std::ranges::find(c.failed, p) == c.failed.end(); });
  // untried: another candidate that is not struck, passed or refused, which a trial could still
  // find.
  bool untried = std::ranges::any_of(c.candidates, [&](const std::string& p) {
    return p != name && std::ranges::find(c.failed, p) == c.failed.end() &&
           std::ranges::find(c.passed, p) == c.passed.end() && std::ranges::find(c.refused, p) == c.refused.end();
  });
  // Example: only x264 passed, and nvenc and qsv were refused. Both tests are false, so x264 is
  // not struck.
  if (!other_passed && !untried) return;
  // Forgetting chosen makes the next choose_encoder run trials again.
  if (c.chosen == name) c.chosen.reset();
  c.failed.push_back(name);
}

// ---------------------------------------------------------------------------
// Progress

namespace {

// The whole trimmed text must parse, so "29.97x" or an empty string gives nothing.
std::optional<float> parse_float(std::string_view v) {
  v = platform::trim_ascii(v);
  float f = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), f);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return f;
}

// Progress keys that neither the status uses nor carry an error; any other key=value line is taken
// as an error message.
bool ignored_key(std::string_view k) {
  for (std::string_view i : {"frame", "speed", "progress", "out_time", "total_size", "dup_frames", "out_time_us",
                             "out_time_ms", "drop_frames"})
    if (k == i) return true;
  return k.starts_with("stream_");
}

}  // namespace

// Example: "bitrate= 3500.2kbits/s" is trimmed to "3500.2" and gives kbps 3500, while
// "bitrate=N/A" fails to parse and leaves kbps as it was. A non-empty line without "=" becomes the
// error, with secrets masked.
void apply_progress_line(SessionRecord& s, std::string_view line) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos) {
    if (!line.empty()) s.error = mask_secrets(line, s.secrets);
    return;
  }
  std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
  if (key == "fps") {
    if (auto f = parse_float(value)) s.fps = *f;
  } else if (key == "bitrate") {
    value = platform::trim_ascii(value);
    while (value.ends_with("kbits/s")) value.remove_suffix(7);
    if (auto f = parse_float(value)) {
      double d = *f;
      // NaN or non-positive values give 0, and values at or above the uint32 maximum saturate, so
      // the cast never overflows.
      s.kbps = std::isnan(d) || d <= 0 ? 0 : d >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(d);
    }
  } else if (!ignored_key(key)) {
    s.error = mask_secrets(line, s.secrets);
  }
}

namespace {

// Reads stderr until end or error, keeping the text after the last newline in pending to join with
// the next read. Each line is applied under push_state's mutex. The thread returns once the
// session is gone or has another generation, which closes its end of the pipe.
void read_encoder_progress(std::uint64_t generation, platform::UniqueFd err) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      // Invalid UTF-8 is replaced, so the stored error text is always valid UTF-8.
      std::string line = platform::utf8::lossy(std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
      std::lock_guard lk(push_state().mu);
      auto& s = push_state().session;
      if (!s || s->generation != generation) return;
      apply_progress_line(*s, platform::trim_ascii(line));
    }
  }
}

// Writes each chunk fully, retrying partial writes and EINTR. A failed write ends the loop and
// marks the receiver gone, so send_chunk then gets Closed.
void feed_encoder(std::shared_ptr<ChunkChannel> ch, platform::UniqueFd in) {
  while (auto b = ch->recv()) {
    std::string_view rest = *b;
    bool ok = true;
    while (!rest.empty()) {
      ssize_t n = ::write(in.fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!ok) break;
  }
  ch->close_receiver();
}  // the encoder's input closes here: it sees the end of its input

}  // namespace

// ---------------------------------------------------------------------------
// Session

PushStatus session_status() {
  PushStatus out;
  {
    std::lock_guard lk(push_state().mu);
    auto& s = push_state().session;
    if (!s) return out;
    out.on = true;
    out.encoder = s->encoder_name;
    if (std::isfinite(s->fps)) {
      // The float's shortest decimal form, so that the answer reads 29.97 and not 29.969999…
      char b[32];
      auto r = std::to_chars(b, b + sizeof b, s->fps);
      out.fps = std::strtod(std::string(b, r.ptr).c_str(), nullptr);
    } else {
      // A non-finite fps is reported as NaN.
      out.fps = std::nan("");
    }
    out.kbps = s->kbps;
    out.secs =
        static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - s->started).count());
    // A failed session with no recorded message reports "encoder".
    if (s->failed) out.err = s->error.empty() ? "encoder" : s->error;
  }
  out.targets = target_status();
  return out;
}

// Order matters. Under the lock, stop is set and the channel closed, so the feeder drains queued
// chunks and closes the encoder's input. The encoder handle is also taken out, so only this call
// waits on it.
void stop_session() {
  std::optional<platform::Child> encoder;
  std::uint64_t generation = 0;
  {
    std::lock_guard lk(push_state().mu);
    auto& s = push_state().session;
    if (!s) return;
    *s->stop = true;
    if (s->chunks) s->chunks->close();
    s->chunks.reset();
    encoder = std::move(s->encoder);
    s->encoder.reset();
    generation = s->generation;
  }
  // The encoder gets up to 3 s to exit on its own after its input ends, and then its process tree
  // is killed.
  if (encoder) {
    auto began = Clock::now();
    while (Clock::now() - began < 3s) {
      auto r = platform::has_ended(*encoder);
      if (!r || *r) break;
      std::this_thread::sleep_for(40ms);
    }
    (void)platform::kill_tree(*encoder);
    (void)platform::wait(*encoder);
  }
  std::this_thread::sleep_for(150ms);  // the relay passes on what the encoder wrote last
  bool same;
  {
    std::lock_guard lk(push_state().mu);
    // The fan-out is stopped only if no newer session replaced this one meanwhile, so a start that
    // raced with this stop keeps its relay.
    same = push_state().session && push_state().session->generation == generation;
  }
  if (same) stop_fanout();
}

// Each check runs only when called: one tests the key proxy's TLS config, the other the roots PEM
// file.
TlsSources builtin_tls() {
  return {[] { return rtmpkey::tls_config().has_value(); }, [] { return roots_pem_file().has_value(); }};
}

std::expected<std::string, std::string> start(const std::vector<TargetIn>& targets, std::uint32_t height,
                                              std::uint32_t fps, std::uint32_t kbps, const TlsSources& tls) {
  // Every target is prepared and checked before anything running is stopped, so a rejected request
  // leaves the current session untouched.
  if (targets.empty()) return std::unexpected(std::string("no-targets"));
  if (targets.size() > 4) return std::unexpected(std::string("too-many"));
  std::vector<std::string> mask;
  std::vector<PreparedTarget> prepared;
  for (const auto& t : targets) {
    auto p = prepare_target(t, mask, tls);
    if (!p) return std::unexpected(p.error());
    // A destination the key proxy cannot carry would put its key on the relay's command
    // line, where every local user can read it: refused unless its host was allowed.
    if (!may_start(*p, false)) return std::unexpected("keyproxy:" + t.id);
    prepared.push_back(std::move(*p));
  }
  // op_lock serializes start; the old fan-out and session are stopped before the new encoder is
  // chosen.
  std::lock_guard op(op_lock());
  stop_locked();
  stop_session();
  auto encoder = choose_encoder();
  if (!encoder) return encoder;
  auto cmd = platform::make_command(tools::tool_path("ffmpeg"), encoder_args(*encoder, height, fps, kbps));
  cmd.in = platform::Stdio::Pipe;
  cmd.out = platform::Stdio::Pipe;
  cmd.err = platform::Stdio::Pipe;
  auto child = platform::spawn(cmd);
  if (!child) return std::unexpected(child.error());
  tools::assign_job(*child);
  // Up to 40 chunks can wait for the encoder before send_chunk starts waiting.
  auto chunks = std::make_shared<ChunkChannel>(40);
  auto in = std::make_shared<platform::UniqueFd>(std::move(child->in));
  // Without a feeder the encoder would never get input, so it is killed and reaped.
  if (!platform::spawn_detached("push-encode-in", [chunks, in] { feed_encoder(chunks, std::move(*in)); })) {
    (void)platform::kill_tree(*child);
    (void)platform::wait(*child);
    return std::unexpected(std::string("encoder"));
  }
  auto err = std::make_shared<platform::UniqueFd>(std::move(child->err));
  // begin_fanout takes the encoder's stdout and returns the new session's generation. The encoder
  // and channel are stored only if that session is still current, so stop_session can later close
  // them.
  std::uint64_t gen = begin_fanout(std::move(prepared), std::move(mask), std::move(child->out), *encoder);
  {
    std::lock_guard lk(push_state().mu);
    auto& s = push_state().session;
    if (s && s->generation == gen) {
      s->encoder = std::move(*child);
      s->chunks = chunks;
    }
  }
  // Registers the status and stop callbacks for the running session.
  auto session = std::make_shared<Session>();
  session->status = session_status;
  session->stop = stop_session;
  set_session(session);
  {
    // A new session gives every encoder struck off before it another chance at the next trial.
    auto& c = choice();
    std::lock_guard lk(c.mu);
    c.failed.clear();
  }
  if (!platform::spawn_detached("push-progress", [gen, err] { read_encoder_progress(gen, std::move(*err)); })) {
    // Without its reader the encoder would stall on a full pipe: give its error output up.
    err->reset();
  }
  return *encoder;
}

std::expected<void, std::string> send_chunk(std::string bytes) {
  std::shared_ptr<ChunkChannel> ch;
  // The channel and stop flag are copied out under the lock, so the waiting loop runs without it.
  std::shared_ptr<std::atomic<bool>> stop;
  {
    std::lock_guard lk(push_state().mu);
    auto& s = push_state().session;
    if (!s) return std::unexpected(std::string("not-running"));
    if (s->failed) return std::unexpected(s->error.empty() ? std::string("encoder") : s->error);
    if (!s->chunks) return std::unexpected(std::string("not-running"));
    ch = s->chunks;
    stop = s->stop;
  }
  auto began = Clock::now();
  if (*stop) return std::unexpected(std::string("not-running"));
  // stop is checked before the first try and after each 20 ms pause. A channel still full after 10
  // s gives "slow", and a closed one gives "encoder".
  for (;;) {
    switch (ch->try_send(bytes)) {
      case ChunkChannel::Sent::Ok:
        return {};
      case ChunkChannel::Sent::Closed:
        return std::unexpected(std::string("encoder"));
      case ChunkChannel::Sent::Full:
        break;
    }
    if (Clock::now() - began > 10s) return std::unexpected(std::string("slow"));
    std::this_thread::sleep_for(20ms);
    if (*stop) return std::unexpected(std::string("not-running"));
  }
}

// ---------------------------------------------------------------------------
// Commands

std::expected<std::vector<TargetIn>, std::string> parse_targets(const shell::json& v) {
  // Each target is either a list of three texts in the order id, server, key, or an object with
  // those three string members; other object members are ignored. The first bad element ends
  // parsing with its error.
  if (!v.is_array()) return std::unexpected("invalid type: " + lib::describe(v) + ", expected a list of targets");
  std::vector<TargetIn> out;
  for (const auto& e : v) {
    TargetIn t;
    if (e.is_array()) {
      if (e.size() != 3 || !e[0].is_string() || !e[1].is_string() || !e[2].is_string())
        return std::unexpected(std::string("invalid length or type of a target, expected three texts"));
      t = {e[0].get<std::string>(), e[1].get<std::string>(), e[2].get<std::string>()};
    } else if (e.is_object()) {
      for (auto [key, member] :
           {std::pair{"id", &TargetIn::id}, std::pair{"server", &TargetIn::server}, std::pair{"key", &TargetIn::key}}) {
        auto it = e.find(key);
        if (it == e.end()) return std::unexpected(std::string("missing field `") + key + "`");
        if (!it->is_string())
          return std::unexpected("invalid type: " + lib::describe(*it) + ", expected a string for `" + key + "`");
        t.*member = it->get<std::string>();
      }
    } else {
      return std::unexpected("invalid type: " + lib::describe(e) + ", expected a target");
    }
    out.push_back(std::move(t));
  }
  return out;
}

shell::Answer cmd_push_start(shell::Invoke& inv, const PushStartArgs& a) {
  auto targets = parse_targets(a.targets);
  // A bad targets value is reported as an invalid argument named targets.
  if (!targets) return shell::fail(lib::invalid_args(inv.command, "targets", targets.error()));
  auto r = start(*targets, a.height, a.fps, a.kbps, builtin_tls());
  if (!r) return shell::fail(r.error());
  return shell::ok(shell::json(*r));
}

shell::Answer cmd_push_chunk(shell::Invoke& inv, const lib::NoArgs&) {
  // The body arrives either whole or as a stream read 1 MiB at a time. The stream's size limit is
  // checked after each read, so it is refused once the total passes kMaxChunkBytes.
  if (!inv.is_raw()) return shell::fail("expected raw bytes");
  std::string bytes;
  if (!inv.body_stream) {
    auto& body = std::get<std::vector<std::uint8_t>>(inv.body);
    if (body.size() > kMaxChunkBytes) return shell::fail("too large");
    bytes.assign(body.begin(), body.end());
  } else {
    OVS_TRY(read, lib::raw_reader(inv));
    for (;;) {
      std::size_t at = bytes.size();
      // Grows by 1 MiB and then shrinks back to what was read; a read of zero bytes marks the end.
      bytes.resize(at + (1 << 20));
      auto n = read(reinterpret_cast<std::uint8_t*>(bytes.data() + at), 1 << 20);
      bytes.resize(at + (n ? *n : 0));
      if (!n) return shell::fail(n.error());
      if (*n == 0) break;
      if (bytes.size() > kMaxChunkBytes) return shell::fail("too large");
    }
  }
  auto r = send_chunk(std::move(bytes));
  if (!r) return shell::fail(r.error());
  return shell::ok_null();
}

}  // namespace push
