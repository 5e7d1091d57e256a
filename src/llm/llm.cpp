/*
 * Keeps the language-model engine's install state and its cancel path. It holds a built-in table
 * of the engine build and model rows, which use_engine_table can replace. It checks what is
 * installed under the engine folder. ensure_engine, under the shared install lock, downloads the
 * engine build and then the chosen model's files while emitting "llm-progress". cancel sets the
 * process-wide flag that installs poll through is_cancelled and ends the registered child and the
 * running server; status reports from the same checks.
 */
#include "llm/llm.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "lib/dispatch.h"
#include "platform/child_killer.h"

namespace llm {

std::atomic<bool> CANCEL{false};

namespace {

platform::ChildKiller g_server;

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The language-model engine's Linux row: the project's official Linux CPU build. Its
// digest is release data; until it is pinned the engine is "not available on this system".
// The model rows' digests are those of the published files; a row without them is not
// complete and is never offered.
const LlmEngine kEngine = {
    "https://github.com",
    {"/ggml-org/llama.cpp/releases/download/b12246/llama-b12246-bin-ubuntu-x64.zip", "llama-bin.zip", 125'829'120,
     "b12246", ""},
    "llama-server",
    "https://huggingface.co",
    {{"best",
      "Qwen/Qwen2.5-7B-Instruct-GGUF",
      {{"qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf", 3'993'201'344, ""},
       {"qwen2.5-7b-instruct-q4_k_m-00002-of-00002.gguf", 689'872'288, ""}}},
     {"fast", "Qwen/Qwen2.5-1.5B-Instruct-GGUF", {{"qwen2.5-1.5b-instruct-q4_k_m.gguf", 1'117'320'736, ""}}}},
    {},
};

}  // namespace

void set_server_killer(std::function<void()> kill) { platform::set_child_killer(g_server, std::move(kill)); }

void cancel_running_server();  // server.cpp

// The flag is set first, so a job polling is_cancelled stops even when no child is running.
void cancel() {
  CANCEL.store(true);
  platform::kill_child(g_server);
  cancel_running_server();
}

shell::Answer cmd_llm_cancel(shell::Invoke&, const lib::NoArgs&) {
  cancel();
  return shell::ok_null();
}

// ---- engine installation ----

static std::optional<LlmEngine>& replaced_table() {
  // When empty, engine_table answers kEngine; once set, the replacement stays for the process.
  static std::optional<LlmEngine> table;
  return table;
}

const LlmEngine& engine_table() { return replaced_table() ? *replaced_table() : kEngine; }

void use_engine_table(LlmEngine engine) { replaced_table() = std::move(engine); }

asr::JobState& job_state() {
  static asr::JobState s;
  return s;
}

bool is_complete(const LlmModel& m) {
  if (m.files.empty()) return false;
  // Only the digest's length is checked here, not its characters.
  return std::all_of(m.files.begin(), m.files.end(), [](const ModelFile& f) { return f.sha256.size() == 64; });
}

std::expected<std::string, std::string> engine_dir(const shell::App&) { return asr::engine_folder("llm"); }

std::optional<std::string> find_server_exe(const std::string& bin, std::string_view program) {
  std::string direct = bin + "/" + std::string(program);
  if (is_regular(direct)) return direct;
  // Otherwise scans one level of subfolders, e.g. bin/x/llama-server, and takes the first match in
  // readdir order, which is unspecified.
  DIR* d = ::opendir(bin.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string candidate = bin + "/" + name + "/" + std::string(program);
    if (is_regular(candidate)) {
      found = candidate;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool engine_installed(const std::string& engine_dir, const LlmEngine& engine) {
  // Installed needs both the program and a recorded tag equal to the build's tag, so a changed tag
  // makes ensure_engine install again.
  return find_server_exe(engine_dir + "/bin", engine.program) && asr::tag_matches(engine_dir, engine.build.tag);
}

bool model_present(const std::string& engine_dir, const LlmModel& m) {
  if (!is_complete(m)) return false;
  return std::all_of(m.files.begin(), m.files.end(),
                     [&](const ModelFile& f) { return asr::file_present(engine_dir, f.name, f.size); });
}

bool is_cancelled() { return CANCEL.load(); }

void emit_progress(const shell::App& app, std::string_view stage, std::uint32_t pct) {
  shell::ordered_json p;
  p["stage"] = stage;
  p["pct"] = pct;
  app.emit("llm-progress", p);
}

std::expected<std::pair<std::string, std::string>, std::string> ensure_engine(const shell::App& app,
                                                                              std::string_view model,
                                                                              const LlmEngine& engine) {
  // The whole install runs under one lock, so concurrent jobs wait instead of fetching the same
  // files twice.
  std::lock_guard lock(job_state().install);
  auto dir = engine_dir(app);
  if (!dir) return std::unexpected(dir.error());
  std::string bin = *dir + "/bin";
  if (!engine_installed(*dir, engine)) {
    auto r = asr::install_build(
        *dir, engine.build, engine.release_host, is_cancelled,
        [&app](std::uint32_t pct) { emit_progress(app, "engine", pct); },
        [&](const std::string& b) { return find_server_exe(b, engine.program).has_value(); }, engine.download);
    if (!r) return std::unexpected(r.error());
  }
  // Takes the requested row when it is complete (the last such row if names repeat), else the
  // first complete row; with none, the answer is "not ready".
  const LlmModel* row = nullptr;
  for (const auto& m : engine.models)
    if (m.name == model && is_complete(m)) row = &m;
  if (!row)
    for (const auto& m : engine.models)
      if (is_complete(m)) {
        row = &m;
        break;
      }
  if (!row) return std::unexpected("not ready");
  if (!model_present(*dir, *row)) {
    std::uint64_t total = 0;
    for (const auto& f : row->files) total += f.size;
    // Keeps the division in the progress lambda defined when every size is 0.
    if (total == 0) total = 1;
    std::uint64_t earlier = 0;
    for (const auto& f : row->files) {
      if (!asr::file_present(*dir, f.name, f.size)) {
        auto progress = [&app, earlier, size = f.size, total](std::uint32_t pct) {
          // Earlier files count fully, plus this file's share. With sizes 300 and 100 (total 400),
          // 50% of the second gives (50 + 300) * 100 / 400 = 87.
          emit_progress(app, "model", static_cast<std::uint32_t>(((pct * size) / 100 + earlier) * 100 / total));
        };
        std::string url = engine.model_hub + "/" + row->repository + "/resolve/main/" + f.name;
        auto r = asr::install_file(*dir, f.name, f.size, f.sha256, url, is_cancelled, progress, engine.download);
        if (!r) return std::unexpected(r.error());
      }
      // Files already present still add their size, so progress starts past them.
      earlier += f.size;
    }
  }
  // Looked up after any install, so the path reflects the build now in bin.
  auto exe = find_server_exe(bin, engine.program);
  if (!exe) return std::unexpected("no engine");
  return std::pair{*exe, *dir + "/" + row->files.front().name};
}

shell::ordered_json status(const shell::App& app, const LlmEngine& engine) {
  shell::ordered_json out;
  // Availability depends only on the table's rows, not on what is installed.
  out["available"] = std::any_of(engine.models.begin(), engine.models.end(), is_complete);
  auto dir = engine_dir(app);
  // A failing engine folder yields engine false and an empty model list rather than an error.
  out["engine"] = dir ? engine_installed(*dir, engine) : false;
  shell::ordered_json models = shell::ordered_json::array();
  if (dir)
    for (const auto& m : engine.models)
      if (model_present(*dir, m)) models.push_back(m.name);
  out["models"] = std::move(models);
  return out;
}

shell::Answer cmd_llm_status(shell::Invoke& inv, const lib::NoArgs&) { return shell::ok(status(inv.app)); }

}  // namespace llm
