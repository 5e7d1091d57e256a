// Speech recognition: the verified resumable download and the engine installer both local
// AI engines use, the speech engine's job state, its status and its pipeline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/net.h"
#include "platform/process.h"

#include "lib/args.h"
#include "shell/shell.h"

namespace asr {

// Set by cancel(); a run clears it when it starts and checks it as it goes.
extern std::atomic<bool> CANCEL;

// While a speech tool child runs, the run registers how to end it (an empty function
// clears the slot). cancel() calls it.
void set_child_killer(std::function<void()> kill);

// Sets the cancel flag and ends a running speech tool child. Returns at once.
void cancel();

// asr_cancel: runs cancel(), answers null.
shell::Answer cmd_asr_cancel(shell::Invoke& inv, const lib::NoArgs& a);

// ---- verified resumable download (engines, models, the self-update installer) ----

// How a verified download reaches the network and how long it waits; the defaults are the
// program's. Tests give their own agent (a local release host) and shorter waits.
struct DownloadSettings {
  // The agent of every request; empty: the guard's agent for public addresses with the
  // product user agent.
  std::function<net::Agent()> agent;
  // Asked for the URL and every redirect target; empty: the guard's public-address check.
  std::function<bool(const net::Url&)> url_allowed;
  // Attempt n > 0 waits 2^(n+1) units first (4, 8, 16 s).
  std::chrono::milliseconds retry_unit{1000};
  // The k-th failed rename waits k units (300 ms ...).
  std::chrono::milliseconds rename_unit{300};
};

// The partial file of a download: the target with its extension replaced by "part".
std::string partial_path(const std::string& target);

// Downloads `url` into `target` through its partial file, hashing while writing, resuming
// what an earlier run left, and keeps it only when its SHA-256 is `sha256` (lower-case
// hex). Up to 4 attempts. Errors: "cancelled" (partial file kept), "disk full" (partial
// file removed), "checksum mismatch", the HTTP or file system error text. `progress` gets
// whole percents when the size is known, each value once.
std::expected<void, std::string> download_verified(std::string_view url, const std::string& target,
                                                   std::string_view sha256, std::uint64_t max_bytes,
                                                   const std::function<bool()>& is_cancelled,
                                                   const std::function<void(std::uint32_t)>& progress,
                                                   const DownloadSettings& settings = {});

// ---- engine installation (both engines) ----

// One engine build of the engine table (per-platform release data).
struct EngineBuild {
  std::string asset_path;  // below the release host, beginning with "/"
  std::string saved_as;    // archive name in the engine folder
  std::uint64_t cap = 0;   // byte cap of the archive
  std::string tag;         // build tag written to "engine.tag"
  // Pinned SHA-256 of the archive, 64 lower-case hex characters. Empty: this platform has
  // no published build, the engine is "not available on this system".
  std::string sha256;
};

// The state of one engine's jobs: built once, process-wide.
struct JobState {
  std::mutex busy;     // taken without waiting when a job starts
  std::mutex install;  // held while the engine and its model are checked and installed
};

// A digest is usable when it is exactly 64 lower-case hex characters.
bool is_pinned_digest(std::string_view sha256);

// Whether "engine.tag" in `dir`, trimmed, equals `tag`.
bool tag_matches(const std::string& dir, std::string_view tag);

// A model file counts as present with exactly `size` bytes and its marker "<name>.ok".
bool file_present(const std::string& dir, const std::string& name, std::uint64_t size);

// Downloads and unpacks an engine build into `dir`: the archive `build.saved_as` from
// `release_host` + asset path, "bin" emptied and the archive unpacked into it with bsdtar,
// the archive deleted, `program_ok(bin)` asked, then "engine.tag" written. Errors: the
// download's, "engine unpack failed", "not available on this system" (no pinned digest),
// the file system's text.
std::expected<void, std::string> install_build(const std::string& dir, const EngineBuild& build,
                                               std::string_view release_host, const std::function<bool()>& is_cancelled,
                                               const std::function<void(std::uint32_t)>& progress,
                                               const std::function<bool(const std::string& bin)>& program_ok,
                                               const DownloadSettings& settings);

// Downloads one model file into `dir` (cap size + 1024) and writes its marker with the
// digest once it is verified and in place.
std::expected<void, std::string> install_file(const std::string& dir, const std::string& name, std::uint64_t size,
                                              const std::string& sha256, std::string_view url,
                                              const std::function<bool()>& is_cancelled,
                                              const std::function<void(std::uint32_t)>& progress,
                                              const DownloadSettings& settings);

// An engine folder "tools/<name>" under the local data folder, created with its parents.
std::expected<std::string, std::string> engine_folder(std::string_view name);

// ---- the speech engine ----

struct AsrModel {
  std::string name;
  std::string file;
  std::uint64_t size = 0;
  std::string sha256;
};

// Where the speech engine and its models come from. The program's own is engine_table();
// tests build their own (with the digests of the stand-ins they serve) and pass it in.
struct AsrEngine {
  std::string release_host;  // origin of the engine archive
  EngineBuild build;
  std::string model_base;  // the model repository, "resolve/main" included
  std::vector<AsrModel> models;
  DownloadSettings download;
};

// This platform's speech engine table.
const AsrEngine& engine_table();

// Replaces the engine table for the rest of the process (the headless test host points it
// at stand-in engines). Call before any command runs.
void use_engine_table(AsrEngine engine);

// The job state of speech recognition.
JobState& job_state();

// "tools/whisper" in the local data folder, created with its parents.
std::expected<std::string, std::string> engine_dir(const shell::App& app);
// The transcriber: "bin/Release/whisper-cli" in the engine folder.
std::string cli_path(const std::string& engine_dir);
bool engine_installed(const std::string& engine_dir, const AsrEngine& engine = engine_table());
bool model_present(const std::string& engine_dir, const std::string& file, std::uint64_t size);
bool is_cancelled();

// Installs what is missing under the install lock: (transcriber path, model path).
std::expected<std::pair<std::string, std::string>, std::string> ensure_engine(const shell::App& app,
                                                                              std::string_view model,
                                                                              const AsrEngine& engine = engine_table());

// asr_status: {"engine": bool, "models": [names present, table order]}.
shell::ordered_json status(const shell::App& app, const AsrEngine& engine = engine_table());
shell::Answer cmd_asr_status(shell::Invoke& inv, const lib::NoArgs& a);

// ---- the speech recognition pipeline ----

// The pipes of a tracked child that were asked for.
struct TrackedPipes {
  platform::UniqueFd out;
  platform::UniqueFd err;
};
// Starts a command as the current child: a child still left in the slot is ended first;
// with the cancel flag set the new child is ended at once.
std::expected<TrackedPipes, std::string> spawn_tracked(const platform::Command& cmd);
// Waits (50 ms polls) for the current child: its exit code, "no process" with none.
std::expected<int, std::string> wait_tracked();

struct Captured {
  std::string out;
  std::string err;
  int code = 0;
};
// Runs a command as the tracked child with both output streams collected.
std::expected<Captured, std::string> run_capture(platform::Command cmd);

// Reads the transcriber's standard error and sends its "progress =" percentages.
void read_progress(int fd, const shell::App& app);

struct Silence {
  double start = 0;
  double end = 0;
};
std::vector<Silence> parse_silences(std::string_view ffmpeg_log);
// silencedetect (-45 dB, 2 s) over a WAV file; empty when ffmpeg cannot run.
std::vector<Silence> detect_silence(const std::string& ffmpeg, const std::string& wav);
std::optional<double> parse_srt_time(std::string_view text);
// Renumbered cues without those at least 80 % inside silence; line feeds only.
std::string clean_srt(std::string_view srt, const std::vector<Silence>& silences);
// `path` relative to `base` when both are absolute and share more than the root.
std::string relative_path(const std::string& base, const std::string& path);
std::vector<std::uint64_t> sample_offsets(std::uint64_t duration_s);
std::optional<std::string> pick_language(const std::vector<std::pair<std::string, float>>& samples);
// A detection result from the transcriber's output: (code, probability).
std::optional<std::pair<std::string, float>> parse_detection(std::string_view text);
// One of the 17 accepted codes, or "auto".
std::string normalise_language(std::string_view lang);
unsigned transcriber_threads();
void remove_files(const std::vector<std::string>& paths);

// The whole job: the SRT text, or an error text.
std::expected<std::string, std::string> run(const shell::App& app, const std::string& path, std::string_view model,
                                            std::string_view lang, const AsrEngine& engine = engine_table());

struct RunArgs {
  std::string path;
  std::string model;
  std::string lang;
  static constexpr lib::Field<RunArgs> fields[] = {
      {"path", &RunArgs::path}, {"model", &RunArgs::model}, {"lang", &RunArgs::lang}};
};
shell::Answer cmd_asr_run(shell::Invoke& inv, const RunArgs& a);

}  // namespace asr
