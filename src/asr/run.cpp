// Speech recognition of one media file: the audio as 16 kHz mono WAV, the spoken language
// from up to three samples, the transcriber with its progress, and the cues that fall into
// long silences dropped.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "asr/asr.h"
#include "lib/busy.h"
#include "lib/dispatch.h"
#include "lib/files.h"
#include "lib/paths.h"
#include "platform/child_killer.h"
#include "platform/launch.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "tools/tools.h"

namespace asr {

// Set by cancel and cleared at the start of each run. run checks it between steps, and
// engine.cpp's is_cancelled reads it during downloads.
std::atomic<bool> CANCEL{false};

namespace {

namespace fs = std::filesystem;

// Holds the callback registered by set_child_killer; cancel calls it besides killing the child in
// g_slot.
platform::ChildKiller g_child;

// The current child of speech recognition.
struct Slot {
  std::mutex mu;
  std::optional<platform::Child> child;
};
// Holds at most one tracked child: spawn_tracked replaces it and wait_tracked clears it.
Slot g_slot;

// Codes accepted by normalise_language; any other requested language becomes auto-detection.
constexpr const char* kLanguages[] = {"ko", "en", "ja", "zh", "es", "fr", "de", "pt", "ru",
                                      "vi", "id", "it", "th", "ar", "tr", "pl", "nl"};

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads to EOF. A read error ends it the same way, returning what was read so far.
std::string read_all_fd(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void emit(const shell::App& app, std::string_view stage, std::uint32_t pct) {
  shell::ordered_json p;
  p["stage"] = stage;
  p["pct"] = pct;
  app.emit("asr-progress", p);
}

// Any value, even an empty one, turns on the "[asr]" lines on stderr.
bool debug_on() { return std::getenv("ASR_DEBUG") != nullptr; }

// The whole string must be a number: "12.5" gives 12.5, "12.5s" gives nullopt.
std::optional<double> parse_number(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// For example, " 15.1 | silence_duration: 2.6" gives "15.1".
std::string first_word(std::string_view s) {
  s = platform::trim_ascii(s);
  std::size_t end = 0;
  while (end < s.size() && !platform::is_ascii_space(s[end])) ++end;
  return std::string(s.substr(0, end));
}

}  // namespace

void set_child_killer(std::function<void()> kill) { platform::set_child_killer(g_child, std::move(kill)); }

// The flag is set first, so run sees it between children. Then the registered killer runs and the
// tracked child's process tree is killed.
void cancel() {
  CANCEL.store(true);
  platform::kill_child(g_child);
  std::lock_guard lock(g_slot.mu);
  if (g_slot.child) (void)platform::kill_tree(*g_slot.child);
}

shell::Answer cmd_asr_cancel(shell::Invoke&, const lib::NoArgs&) {
  cancel();
  return shell::ok_null();
}

// The pipes move out before the child goes into the slot, so the caller reads them while the slot
// owns the process.
std::expected<TrackedPipes, std::string> spawn_tracked(const platform::Command& cmd) {
  auto child = tools::spawn(cmd);
  if (!child) return std::unexpected(child.error());
  TrackedPipes pipes;
  pipes.out = std::move(child->out);
  pipes.err = std::move(child->err);
  std::lock_guard lock(g_slot.mu);
  // A previous child is killed before it is replaced, keeping one tracked process at a time.
  if (g_slot.child) {
    (void)platform::kill_tree(*g_slot.child);
    g_slot.child.reset();
  }
  // A cancel that ran before this lock found the slot empty. Checking the flag here kills the new
  // child so that cancel still takes effect.
  if (CANCEL.load()) (void)platform::kill_tree(*child);
  g_slot.child = std::move(*child);
  return pipes;
}

std::expected<int, std::string> wait_tracked() {
  // Polls every 50 ms and holds the lock only for each check, so cancel can take it between polls.
  for (;;) {
    {
      std::lock_guard lock(g_slot.mu);
      if (!g_slot.child) return std::unexpected("no process");
      auto ended = platform::try_wait(*g_slot.child);
      // A failed check kills the tree and clears the slot, so the next spawn starts clean.
      if (!ended) {
        std::string e = ended.error();
        (void)platform::kill_tree(*g_slot.child);
        g_slot.child.reset();
        return std::unexpected(e);
      }
      if (*ended) {
        int code = **ended;
        // Whatever the child left behind in its group goes with it.
        platform::kill_group_of_ended(*g_slot.child);
        g_slot.child.reset();
        return code;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::expected<Captured, std::string> run_capture(platform::Command cmd) {
  cmd.in = platform::Stdio::Null;
  cmd.out = platform::Stdio::Pipe;
  cmd.err = platform::Stdio::Pipe;
  auto pipes = spawn_tracked(cmd);
  if (!pipes) return std::unexpected(pipes.error());
  Captured c;
  // Both pipes drain on their own threads during the wait, so a child blocked on one full pipe
  // cannot stall. The readers end at EOF and are joined before c is used.
  std::thread out_reader([&] { c.out = read_all_fd(pipes->out.fd); });
  std::thread err_reader([&] { c.err = read_all_fd(pipes->err.fd); });
  auto code = wait_tracked();
  out_reader.join();
  err_reader.join();
  if (!code) return std::unexpected(code.error());
  c.code = *code;
  return c;
}

// Reads the transcriber's stderr to EOF, splits it on newlines, and emits an "ai" percentage for
// each line like "progress = 37%".
void read_progress(int fd, const shell::App& app) {
  std::string pending;
  char buf[8192];
  auto line_done = [&](std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    line = platform::utf8::lossy(line);
    auto at = line.find("progress =");
    if (at == std::string::npos) return;
    // 10 is the length of "progress =".
    std::string_view v = platform::trim_ascii(std::string_view(line).substr(at + 10));
    while (!v.empty() && v.back() == '%') v.remove_suffix(1);
    v = platform::trim_ascii(v);
    if (v.starts_with('+')) v.remove_prefix(1);
    std::uint32_t pct = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), pct);
    // "progress =  37%" gives 37; a non-numeric value or one above 100 is ignored.
    if (v.empty() || ec != std::errc() || p != v.data() + v.size() || pct > 100) return;
    emit(app, "ai", pct);
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      line_done(pending.substr(0, nl + 1));
      pending.erase(0, nl + 1);
    }
  }
  // A last line without a newline is still handled.
  if (!pending.empty()) line_done(pending);
}

// Pairs each silence_start in ffmpeg's silencedetect log with the next silence_end. An end with no
// open start is skipped, and a start still open at the end runs to the largest double, past any
// cue.
std::vector<Silence> parse_silences(std::string_view log) {
  std::vector<Silence> out;
  bool have_start = false;
  double start = 0;
  std::string text = platform::utf8::lossy(log);
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (auto at = line.find("silence_start:"); at != std::string_view::npos) {
      if (auto v = parse_number(first_word(line.substr(at + 14)))) {
        // 14 is the length of "silence_start:". A negative start clamps to 0.
        start = std::max(0.0, *v);
        have_start = true;
      }
    } else if (auto at2 = line.find("silence_end:"); at2 != std::string_view::npos) {
      if (auto v = parse_number(first_word(line.substr(at2 + 12))); v && have_start) {
        out.push_back({start, *v});
        have_start = false;
      }
    }
  }
  if (have_start) out.push_back({start, std::numeric_limits<double>::max()});
  return out;
}

// Finds stretches at or below -45 dB lasting at least 2 s, reported on stderr. If the run fails,
// the list is empty and clean_srt keeps every cue.
std::vector<Silence> detect_silence(const std::string& ffmpeg, const std::string& wav) {
  auto cmd = platform::make_command(ffmpeg, {"-nostdin", "-hide_banner", "-nostats", "-i", "file:" + wav, "-af",
                                             "silencedetect=noise=-45dB:d=2", "-f", "null", "-"});
  auto r = run_capture(cmd);
  if (!r) return {};
  return parse_silences(r->err);
}

// "00:01:02,500" gives 0*3600 + 1*60 + 2 + 0.5 = 62.5. Needs a comma and exactly two colons.
std::optional<double> parse_srt_time(std::string_view text) {
  text = platform::trim_ascii(text);
  auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view hms = text.substr(0, comma), ms = text.substr(comma + 1);
  auto c1 = hms.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  auto c2 = hms.find(':', c1 + 1);
  if (c2 == std::string_view::npos || hms.find(':', c2 + 1) != std::string_view::npos) return std::nullopt;
  auto h = parse_number(hms.substr(0, c1)), m = parse_number(hms.substr(c1 + 1, c2 - c1 - 1)),
       s = parse_number(hms.substr(c2 + 1)), f = parse_number(ms);
  if (!h || !m || !s || !f) return std::nullopt;
  return *h * 3600 + *m * 60 + *s + *f / 1000;
}

// Turns CRLF into LF, then treats blank-line-separated blocks as cues.
std::string clean_srt(std::string_view srt, const std::vector<Silence>& silences) {
  std::string text;
  text.reserve(srt.size());
  for (std::size_t i = 0; i < srt.size(); ++i) {
    if (srt[i] == '\r' && i + 1 < srt.size() && srt[i + 1] == '\n') continue;
    text.push_back(srt[i]);
  }
  std::string out;
  unsigned number = 0;
  std::size_t pos = 0;
  // After the last separator pos becomes size+1, so the final block is read once and the loop
  // ends.
  while (pos <= text.size()) {
    auto cut = text.find("\n\n", pos);
    std::string_view block =
        std::string_view(text).substr(pos, cut == std::string::npos ? std::string::npos : cut - pos);
    pos = cut == std::string::npos ? text.size() + 1 : cut + 2;
    block = platform::trim_ascii(block);
    if (block.empty()) continue;
    std::vector<std::string_view> lines;
    std::size_t lp = 0;
    while (lp <= block.size()) {
      auto nl = block.find('\n', lp);
      lines.push_back(block.substr(lp, nl == std::string_view::npos ? std::string_view::npos : nl - lp));
      lp = nl == std::string_view::npos ? block.size() + 1 : nl + 1;
    }
    // Lines before the timing line are dropped, and kept cues are renumbered from 1.
    auto time_at = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return l.find("-->") != l.npos; });
    if (time_at == lines.end()) continue;
    auto arrow = time_at->find("-->");
    auto start = parse_srt_time(time_at->substr(0, arrow)), end = parse_srt_time(time_at->substr(arrow + 3));
    if (!start || !end) continue;
    // A 1 ms floor avoids dividing by zero for zero-length or reversed cues.
    double duration = std::max(*end - *start, 0.001);
    double overlap = 0;
    for (const auto& s : silences) overlap += std::max(0.0, std::min(*end, s.end) - std::max(*start, s.start));
    // Cue 10.0 to 12.0 with silence 9.0 to 11.8 overlaps 1.8 of 2.0, which is 0.9, so it is
    // dropped. Silence 11.0 to 13.0 gives 0.5, so it is kept.
    if (overlap / duration >= 0.8) continue;
    out += std::to_string(++number) + "\n" + std::string(platform::trim_ascii(*time_at)) + "\n";
    for (auto it = time_at + 1; it != lines.end(); ++it) {
      if (it != time_at + 1) out += "\n";
      out += *it;
    }
    out += "\n\n";
  }
  return out;
}

// Expresses path relative to the directory base. Either input not absolute is returned unchanged.
std::string relative_path(const std::string& base, const std::string& path) {
  if (base.empty() || path.empty() || base[0] != '/' || path[0] != '/') return path;
  auto split = [](const std::string& p) {
    std::vector<std::string> parts{"/"};
    std::size_t i = 0;
    while (i < p.size()) {
      auto s = p.find('/', i);
      if (s == std::string::npos) s = p.size();
      if (s > i) parts.push_back(p.substr(i, s - i));
      i = s + 1;
    }
    return parts;
  };
  auto b = split(base), t = split(path);
  std::size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  // The root alone is one shared component; more than that is needed.
  if (common <= 1) return path;
  std::string out;
  // Base "/x/w/bin/Release" and path "/x/w/work/a.wav" share three components, giving
  // "../../work/a.wav".
  for (std::size_t i = common; i < b.size(); ++i) out += out.empty() ? ".." : "/..";
  for (std::size_t i = common; i < t.size(); ++i) out += (out.empty() ? "" : "/") + t[i];
  // Equal paths give ".".
  return out.empty() ? "." : out;
}

// d is in seconds, and each offset leaves room for a 30 s sample. d=100 gives rest 70 and offsets
// 20, 50 and 56.
std::vector<std::uint64_t> sample_offsets(std::uint64_t d) {
  std::uint64_t rest = d > 30 ? d - 30 : 0;
  return {std::min(d / 5, rest), std::min(d / 2, rest), rest * 4 / 5};
}

// Sums the probabilities per code: en 0.6, ko 0.9 and en 0.5 make en 1.1, which beats ko. On equal
// sums the later code wins; no samples give nullopt.
std::optional<std::string> pick_language(const std::vector<std::pair<std::string, float>>& samples) {
  std::vector<std::pair<std::string, float>> sums;
  for (const auto& [code, p] : samples) {
    auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& s) { return s.first == code; });
    if (it == sums.end()) sums.push_back({code, p});
    else it->second += p;
  }
  std::optional<std::pair<std::string, float>> best;
  for (const auto& s : sums)
    if (!best || !(best->second > s.second)) best = s;
  if (!best) return std::nullopt;
  return best->first;
}

// "auto-detected language: en (p = 0.97)" gives {"en", 0.97}. 23 is the length of the prefix, the
// code must be 2 or 3 letters, and a missing or unreadable p leaves 0.5.
std::optional<std::pair<std::string, float>> parse_detection(std::string_view text) {
  auto at = text.find("auto-detected language:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + 23);
  std::size_t i = 0;
  while (i < rest.size() && platform::is_ascii_space(rest[i])) ++i;
  std::size_t j = i;
  while (j < rest.size() && ((rest[j] >= 'a' && rest[j] <= 'z') || (rest[j] >= 'A' && rest[j] <= 'Z'))) ++j;
  std::string code(rest.substr(i, j - i));
  if (code.size() < 2 || code.size() > 3) return std::nullopt;
  float p = 0.5f;
  if (auto pa = rest.find("p ="); pa != std::string_view::npos) {
    std::string_view v = rest.substr(pa + 3);
    std::size_t k = 0;
    while (k < v.size() && platform::is_ascii_space(v[k])) ++k;
    std::size_t e = k;
    while (e < v.size() && ((v[e] >= '0' && v[e] <= '9') || v[e] == '.')) ++e;
    float f = 0;
    auto [ptr, ec] = std::from_chars(v.data() + k, v.data() + e, f);
    if (e > k && ec == std::errc() && ptr == v.data() + e) p = f;
  }
  return std::pair{code, p};
}

// "EN-us" gives "en" and "pt_BR" gives "pt"; a code not in kLanguages gives "auto".
std::string normalise_language(std::string_view lang) {
  std::string c = platform::ascii_lower(lang);
  auto cut = c.find_first_of("-_");
  if (cut != std::string::npos) c.resize(cut);
  for (const char* l : kLanguages)
    if (c == l) return c;
  return "auto";
}

// Available cores clamped to the range 2 to 8.
unsigned transcriber_threads() { return std::clamp(platform::available_cores(), 2u, 8u); }

void remove_files(const std::vector<std::string>& paths) {
  for (const auto& p : paths) ::unlink(p.c_str());
}

std::expected<std::string, std::string> run(const shell::App& app, const std::string& path, std::string_view model,
                                            std::string_view lang, const AsrEngine& engine) {
  // try_to_lock makes a second run return "busy" at once instead of waiting.
  std::unique_lock busy(job_state().busy, std::try_to_lock);
  if (!busy.owns_lock()) return std::unexpected("busy");
  lib::BusyTask task;
  // A cancel from an earlier run does not carry over into this one.
  CANCEL.store(false);
  if (!is_regular(path)) return std::unexpected("no file");
  auto installed = ensure_engine(app, model, engine);
  if (!installed) return std::unexpected(installed.error());
  const auto& [cli, model_path] = *installed;

  auto dir = engine_dir(app);
  if (!dir) return std::unexpected(dir.error());
  std::string work = *dir + "/work";
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return std::unexpected(platform::os_error_text(ec.value()));
  std::string ffmpeg = tools::tool_path("ffmpeg");
  std::string wav = work + "/audio.wav", out_base = work + "/out", srt = work + "/out.srt";
  ::unlink(srt.c_str());
  std::vector<std::string> files = {wav, work + "/sample0.wav", work + "/sample1.wav", work + "/sample2.wav", srt};
  // Removes the WAV, the samples and the SRT on every return path.
  struct Cleanup {
    std::vector<std::string>& f;
    ~Cleanup() { remove_files(f); }
  } cleanup{files};
  // The transcriber runs in its own folder, and model and audio paths are passed relative to it.
  // "/whisper-cli" leaves an empty string, which becomes "/".
  std::string cwd = cli.find('/') == std::string::npos ? "." : cli.substr(0, cli.rfind('/'));
  if (cwd.empty()) cwd = "/";

  emit(app, "audio", 0);
  // Converts the audio to 16 kHz mono 16-bit PCM WAV, overwriting any earlier one.
  auto extract = run_capture(
      platform::make_command(ffmpeg, {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", "file:" + path,
                                      "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", wav}));
  if (!extract) return std::unexpected(extract.error());
  if (CANCEL.load()) return std::unexpected("cancelled");
  // ffmpeg's stderr is lower-cased and searched for known messages to choose the error.
  if (extract->code != 0 || !is_regular(wav)) {
    std::string err = platform::ascii_lower(platform::utf8::lossy(extract->err));
    if (err.find("no space left") != std::string::npos) return std::unexpected("disk full");
    if (err.find("does not contain any stream") != std::string::npos ||
        err.find("matches no streams") != std::string::npos)
      return std::unexpected("no audio");
    return std::unexpected("audio failed");
  }

  unsigned threads = transcriber_threads();
  std::string language = normalise_language(lang);
  if (language == "auto") {
    struct stat st {};
    std::uint64_t d = 0;
    // 16000 samples of 2 bytes make 32000 bytes per second after a 44-byte header, so 3,200,044
    // bytes give 100 s.
    if (::stat(wav.c_str(), &st) == 0 && st.st_size > 44) d = (static_cast<std::uint64_t>(st.st_size) - 44) / 32'000;
    std::string folder = model_path.substr(0, model_path.rfind('/'));
    // Detection uses the small q5_1 model in the same folder when it is present, else the chosen
    // model.
    std::string detect_model = folder + "/ggml-small-q5_1.bin";
    if (!is_regular(detect_model)) detect_model = model_path;
    // Under 46 s, one sample is taken from the start; otherwise three come from sample_offsets.
    std::vector<std::uint64_t> offsets = d < 46 ? std::vector<std::uint64_t>{0} : sample_offsets(d);
    std::vector<std::pair<std::string, float>> samples;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      if (CANCEL.load()) break;
      std::string sample = work + "/sample" + std::to_string(i) + ".wav";
      auto cut = run_capture(platform::make_command(
          ffmpeg, {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-ss", std::to_string(offsets[i]), "-t",
                   "30", "-i", "file:" + wav, "-c", "copy", sample}));
      if (cut && cut->code == 0 && !CANCEL.load()) {
        // parse_detection searches stdout and stderr of this run together.
        auto cmd = platform::make_command(cli, {"-m", relative_path(cwd, detect_model), "-f",
                                                relative_path(cwd, sample), "-dl", "-t", std::to_string(threads)});
        cmd.cwd = cwd;
        auto r = run_capture(cmd);
        std::optional<std::pair<std::string, float>> found;
        if (r) found = parse_detection(platform::utf8::lossy(r->out + r->err));
        if (found) samples.push_back(*found);
        if (debug_on())
          std::fprintf(stderr, "[asr] sample at %llus of %llus (%s): %s\n", static_cast<unsigned long long>(offsets[i]),
                       static_cast<unsigned long long>(d), detect_model.c_str(),
                       found ? (found->first + " " + std::to_string(found->second)).c_str() : "none");
      }
      ::unlink(sample.c_str());
    }
    // If no sample yields a language, "auto" is passed on.
    if (auto picked = pick_language(samples)) language = *picked;
  }
  if (debug_on()) std::fprintf(stderr, "[asr] transcribing with -l %s\n", language.c_str());

  emit(app, "ai", 0);
  // The SRT is written at out_base plus ".srt", the srt path read below.
  auto cmd =
      platform::make_command(cli, {"-m", relative_path(cwd, model_path), "-f", relative_path(cwd, wav), "-l", language,
                                   "-t", std::to_string(threads), "-pp", "-osrt", "-of", relative_path(cwd, out_base)});
  cmd.cwd = cwd;
  cmd.in = platform::Stdio::Null;
  cmd.out = platform::Stdio::Null;
  cmd.err = platform::Stdio::Pipe;
  auto pipes = spawn_tracked(cmd);
  if (!pipes) return std::unexpected(pipes.error());
  // stdout is closed; stderr is read for progress until the transcriber closes it, and only then
  // waited on.
  pipes->out.reset();
  read_progress(pipes->err.fd, app);
  auto code = wait_tracked();
  if (!code) return std::unexpected(code.error());
  // A cancel is reported ahead of the exit code.
  if (*code != 0 || CANCEL.load()) {
    if (CANCEL.load()) return std::unexpected("cancelled");
    return std::unexpected("whisper exit " + std::to_string(*code));
  }
  // Silences are found on the full WAV once transcription is done.
  auto silences = detect_silence(ffmpeg, wav);
  if (CANCEL.load()) return std::unexpected("cancelled");
  std::ifstream f(srt, std::ios::binary);
  if (!f) return std::unexpected(platform::os_error_text(errno));
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string cleaned = clean_srt(text, silences);
  emit(app, "done", 100);
  return cleaned;
}

// The path is checked and must be a media file before the run starts.
shell::Answer cmd_asr_run(shell::Invoke& inv, const RunArgs& a) {
  if (auto r = lib::check_path(a.path); !r) return std::unexpected(r.error());
  if (!lib::is_media_path(a.path)) return std::unexpected("not a media file");
  auto r = run(inv.app, a.path, a.model, a.lang);
  if (!r) return std::unexpected(r.error());
  return shell::ok(shell::json(*r));
}

}  // namespace asr
