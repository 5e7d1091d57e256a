// Engine installation shared by both local AI engines, and the speech engine's own table,
// folder, status and install step.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>

#include "asr/asr.h"
#include "lib/dispatch.h"
#include "lib/files.h"
#include "platform/launch.h"
#include "platform/text.h"
#include "tools/tools.h"

namespace asr {
namespace {

namespace fs = std::filesystem;

// stat follows symlinks, so a link to a regular file also counts.
bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes to path.new and then renames it, so a reader sees either the old content or the complete
// new one. The temporary file is removed on failure.
std::expected<void, std::string> write_text(const std::string& path, std::string_view text) {
  std::string tmp = path + ".new";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return std::unexpected(platform::os_error_text(errno));
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    f.flush();
    if (!f) {
      int err = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(platform::os_error_text(err));
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(platform::os_error_text(err));
  }
  return {};
}

// The speech engine's Linux row. The speech engine's project publishes no Linux build, so
// the archive is one of our own releases; its digest is release data and stays empty until
// that archive is published: the engine is then "not available on this system".
const AsrEngine kEngine = {
    "https://github.com",
    {"/quintora/orvellascope/releases/download/whisper-b4938/whisper-b4938-bin-linux-x64.zip", "whisper-bin-x64.zip",
     41'943'040, "b4938", ""},
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/main",
    {{"small", "ggml-small-q5_1.bin", 190'085'487, ""}, {"base", "ggml-base.bin", 147'951'465, ""}},
    {},
};

}  // namespace

// Requires exactly 64 lower-case hex characters. Upper case or any other length, empty included,
// fails, and callers then report "not available on this system".
bool is_pinned_digest(std::string_view sha256) {
  if (sha256.size() != 64) return false;
  for (char c : sha256)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Compares the tag install_build writes last; trimming lets a trailing newline pass.
bool tag_matches(const std::string& dir, std::string_view tag) {
  std::ifstream f(dir + "/engine.tag", std::ios::binary);
  if (!f) return false;
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return platform::trim_ascii(text) == tag;
}

// A file counts only when its size equals the table's byte count and the ".ok" marker beside it
// exists; install_file writes that marker after verification.
bool file_present(const std::string& dir, const std::string& name, std::uint64_t size) {
  struct stat st {};
  std::string path = dir + "/" + name;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) != size) return false;
  return is_regular(path + ".ok");
}

std::expected<void, std::string> install_build(const std::string& dir, const EngineBuild& build,
                                               std::string_view release_host, const std::function<bool()>& is_cancelled,
                                               const std::function<void(std::uint32_t)>& progress,
                                               const std::function<bool(const std::string& bin)>& program_ok,
                                               const DownloadSettings& settings) {
  // Checked before any network access.
  if (!is_pinned_digest(build.sha256)) return std::unexpected("not available on this system");
  std::string archive = dir + "/" + build.saved_as;
  std::string url = std::string(release_host) + build.asset_path;
  if (auto r = download_verified(url, archive, build.sha256, build.cap, is_cancelled, progress, settings); !r)
    return std::unexpected(r.error());
  std::string bin = dir + "/bin";
  std::error_code ec;
  // The old bin folder is removed whole so files of an earlier build never mix with the new
  // unpack.
  fs::remove_all(bin, ec);
  // create_directories returns false without an error when the folder exists; only a set error
  // code fails here.
  if (!fs::create_directories(bin, ec) && ec) return std::unexpected(platform::os_error_text(ec.value()));
  // bsdtar unpacks the zip archives; it runs to its end, with no time limit.
  auto cmd = platform::make_command(tools::system_tool_path("tar"), {"-xf", archive, "-C", bin});
  // Output is discarded; only the exit code and program_ok decide success.
  cmd.out = platform::Stdio::Null;
  cmd.err = platform::Stdio::Null;
  auto child = tools::spawn(cmd);
  if (!child) {
    ::unlink(archive.c_str());
    return std::unexpected(child.error());
  }
  auto code = platform::wait(*child);
  ::unlink(archive.c_str());
  if (!code || *code != 0 || !program_ok(bin)) return std::unexpected("engine unpack failed");
  // The tag is written last, so engine_installed stays false until the unpack and the program
  // check have passed.
  return write_text(dir + "/engine.tag", build.tag);
}

std::expected<void, std::string> install_file(const std::string& dir, const std::string& name, std::uint64_t size,
                                              const std::string& sha256, std::string_view url,
                                              const std::function<bool()>& is_cancelled,
                                              const std::function<void(std::uint32_t)>& progress,
                                              const DownloadSettings& settings) {
  std::string target = dir + "/" + name;
  // The cap is the table size plus 1024 bytes of slack; the digest still decides.
  if (auto r = download_verified(url, target, sha256, size + 1024, is_cancelled, progress, settings); !r)
    return std::unexpected(r.error());
  // The marker holds the digest, though file_present checks only that it exists.
  return write_text(target + ".ok", sha256);
}

std::expected<std::string, std::string> engine_folder(std::string_view name) {
  auto tools = lib::tool_dir();
  if (!tools) return tools;
  std::string dir = *tools + "/" + std::string(name);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(platform::os_error_text(ec.value()));
  return dir;
}

// ---- the speech engine ----

static std::optional<AsrEngine>& replaced_table() {
  // Function-local static, empty until use_engine_table. Setting it changes what every later
  // engine_table call returns.
  static std::optional<AsrEngine> table;
  return table;
}

const AsrEngine& engine_table() { return replaced_table() ? *replaced_table() : kEngine; }

void use_engine_table(AsrEngine engine) { replaced_table() = std::move(engine); }

// One shared JobState: its install mutex serialises ensure_engine and its busy mutex lets only one
// run proceed.
JobState& job_state() {
  static JobState s;
  return s;
}

std::expected<std::string, std::string> engine_dir(const shell::App&) { return engine_folder("whisper"); }

// engine_installed and program_ok both look for the binary at this path inside the unpacked bin
// folder.
std::string cli_path(const std::string& engine_dir) { return engine_dir + "/bin/Release/whisper-cli"; }

// Needs both the binary and a tag equal to the table's build tag. A changed tag in the table makes
// the old install count as missing, so ensure_engine reinstalls.
bool engine_installed(const std::string& engine_dir, const AsrEngine& engine) {
  return is_regular(cli_path(engine_dir)) && tag_matches(engine_dir, engine.build.tag);
}

bool model_present(const std::string& engine_dir, const std::string& file, std::uint64_t size) {
  return file_present(engine_dir, file, size);
}

// Reads the CANCEL flag in run.cpp, so cmd_asr_cancel also stops downloads.
bool is_cancelled() { return CANCEL.load(); }

std::expected<std::pair<std::string, std::string>, std::string> ensure_engine(const shell::App& app,
                                                                              std::string_view model,
                                                                              const AsrEngine& engine) {
  // Held through the whole check and install, so two callers never download into the same folder
  // at once.
  std::lock_guard lock(job_state().install);
  auto dir = engine_dir(app);
  if (!dir) return std::unexpected(dir.error());
  // Makes a callback per stage that emits asr-progress with that stage name, "engine" or "model".
  auto progress_of = [&app](const char* stage) {
    return [&app, stage](std::uint32_t pct) {
      shell::ordered_json p;
      p["stage"] = stage;
      p["pct"] = pct;
      app.emit("asr-progress", p);
    };
  };
  if (!engine_installed(*dir, engine)) {
    auto r = install_build(
        *dir, engine.build, engine.release_host, is_cancelled, progress_of("engine"),
        [&](const std::string&) { return is_regular(cli_path(*dir)); }, engine.download);
    if (!r) return std::unexpected(r.error());
  }
  if (engine.models.empty()) return std::unexpected("not ready");
  const AsrModel* row = &engine.models.front();
  // The last row whose name matches wins. An unknown name keeps the first row, so "tiny" gives
  // "small".
  for (const auto& m : engine.models)
    if (m.name == model) row = &m;
  // Checked before model_present, so a row without a pinned digest is refused even when its file
  // is already on disk.
  if (!is_pinned_digest(row->sha256)) return std::unexpected("not available on this system");
  if (!model_present(*dir, row->file, row->size)) {
    auto r = install_file(*dir, row->file, row->size, row->sha256, engine.model_base + "/" + row->file, is_cancelled,
                          progress_of("model"), engine.download);
    if (!r) return std::unexpected(r.error());
  }
  return std::pair{cli_path(*dir), *dir + "/" + row->file};
}

// Answers {"engine": bool, "models": [names present]}. A folder failure gives false and an empty
// list.
shell::ordered_json status(const shell::App& app, const AsrEngine& engine) {
  shell::ordered_json out;
  auto dir = engine_dir(app);
  out["engine"] = dir ? engine_installed(*dir, engine) : false;
  shell::ordered_json models = shell::ordered_json::array();
  if (dir)
    for (const auto& m : engine.models)
      if (model_present(*dir, m.file, m.size)) models.push_back(m.name);
  out["models"] = std::move(models);
  return out;
}

shell::Answer cmd_asr_status(shell::Invoke& inv, const lib::NoArgs&) { return shell::ok(status(inv.app)); }

}  // namespace asr
