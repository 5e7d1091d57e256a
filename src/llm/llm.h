// The local language model: its engine installation and status, the engine server with
// its chat requests, subtitle translation and prompts, and the cancel step.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asr/asr.h"
#include "lib/args.h"
#include "platform/process.h"
#include "shell/shell.h"

namespace llm {

// Set by cancel(); a job clears it when it starts and checks it as it goes.
extern std::atomic<bool> CANCEL;

// A registered way to end the engine server (tests; an empty function clears the slot).
// cancel() calls it besides ending the running server.
void set_server_killer(std::function<void()> kill);

// Sets the cancel flag and ends a running engine server with its whole process tree.
// Returns at once.
void cancel();

// llm_cancel: runs cancel(), answers null.
shell::Answer cmd_llm_cancel(shell::Invoke& inv, const lib::NoArgs& a);

// ---- engine installation ----

struct ModelFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
};

struct LlmModel {
  std::string name;
  std::string repository;
  std::vector<ModelFile> files;
};

// Where the engine and its models come from. The program's own is engine_table(); tests
// build their own (with the digests of the stand-ins they serve) and pass it in.
struct LlmEngine {
  std::string release_host;
  asr::EngineBuild build;
  std::string program;    // "llama-server"
  std::string model_hub;  // base address of the model hub
  std::vector<LlmModel> models;
  asr::DownloadSettings download;
};

const LlmEngine& engine_table();
// Replaces the engine table for the rest of the process (the headless test host points it
// at a stand-in engine). Call before any command runs.
void use_engine_table(LlmEngine engine);
asr::JobState& job_state();

// A row is complete with at least one file and every digest 64 characters long.
bool is_complete(const LlmModel& m);

std::expected<std::string, std::string> engine_dir(const shell::App& app);
// The server program directly in `bin`, else in the first entry of `bin` that holds it.
std::optional<std::string> find_server_exe(const std::string& bin, std::string_view program = engine_table().program);
bool engine_installed(const std::string& engine_dir, const LlmEngine& engine = engine_table());
bool model_present(const std::string& engine_dir, const LlmModel& m);
bool is_cancelled();
// "cancelled" when the cancel flag is set, else the result unchanged.
template <class T>
std::expected<T, std::string> check_cancelled(std::expected<T, std::string> r) {
  if (is_cancelled()) return std::unexpected(std::string("cancelled"));
  return r;
}

// "llm-progress" {stage, pct} to every web view.
void emit_progress(const shell::App& app, std::string_view stage, std::uint32_t pct);

// Installs what is missing under the install lock: (server program path, model path; for
// a model in parts, its first part).
std::expected<std::pair<std::string, std::string>, std::string> ensure_engine(const shell::App& app,
                                                                              std::string_view model,
                                                                              const LlmEngine& engine = engine_table());

// llm_status: {"available", "engine", "models"}.
shell::ordered_json status(const shell::App& app, const LlmEngine& engine = engine_table());
shell::Answer cmd_llm_status(shell::Invoke& inv, const lib::NoArgs& a);

// ---- the engine server ----

struct LlmServer {
  platform::Child child;
  std::uint16_t port = 0;
  std::string key;  // 32 lower-case hex characters, only in the child's environment
};

// Thread count of the server: usable processors, 0 → 4, 1 → 2, at most 16.
unsigned server_threads();

// Starts the server on a free loopback port with a fresh key and waits until it is ready.
// Errors: "cancelled", "engine exit N", "engine start timeout", "engine port taken", the
// bind, random-source and start texts.
std::expected<LlmServer, std::string> start_server(const std::string& program, const std::string& model,
                                                   unsigned threads);
void stop_server(LlmServer& s);
// One chat request: the reply text ("" when the answer carries none), or an error text.
std::expected<std::string, std::string> chat(const LlmServer& s, std::string_view system, std::string_view user,
                                             std::uint32_t max_tokens);

// The IPv4 listener rows of /proc/net/tcp that `pid` owns a socket of: (address, port).
struct ListenerRow {
  std::uint32_t address = 0;  // host order
  std::uint16_t port = 0;
  std::uint64_t inode = 0;
};
std::vector<ListenerRow> listener_rows(std::string_view proc_net_tcp);
// Whether the process owns the listening socket of 127.0.0.1:port (else of 0.0.0.0:port).
bool port_owned_by(std::uint16_t port, pid_t pid);

// ---- translation and prompts ----

std::optional<std::string> language_name(std::string_view code);
std::string target_name(std::string_view code);
std::pair<std::string, std::string> translation_prompt(const std::vector<std::string>& lines, std::string_view src,
                                                       std::string_view dst);
std::vector<std::string> parse_numbered_lines(std::string_view reply, std::size_t n);
bool rejects_translation(std::string_view source, std::string_view translated, std::string_view dst);
// The ask text cut: 5,500 characters when more than a quarter are CJK, kana or Hangul,
// else 22,000.
std::string cut_ask_text(std::string_view text);

struct TranslateArgs {
  std::vector<std::string> lines;
  std::string src;
  std::string dst;
  std::string model;
  static constexpr lib::Field<TranslateArgs> fields[] = {{"lines", &TranslateArgs::lines, lib::Text::Free},
                                                         {"src", &TranslateArgs::src},
                                                         {"dst", &TranslateArgs::dst},
                                                         {"model", &TranslateArgs::model}};
};

struct AskTask {
  std::string system;
  std::string text;
  std::uint32_t max_tokens = 0;
};

struct AskArgs {
  shell::json tasks;  // [[system prompt, text, max_tokens], ...]
  std::string model;
  static constexpr lib::Field<AskArgs> fields[] = {{"tasks", &AskArgs::tasks}, {"model", &AskArgs::model}};
};

// The tasks of llm_ask: each exactly [text, text, unsigned integer].
std::expected<std::vector<AskTask>, std::string> read_tasks(const shell::json& v);

shell::Answer cmd_llm_translate(shell::Invoke& inv, const TranslateArgs& a);
shell::Answer cmd_llm_ask(shell::Invoke& inv, const AskArgs& a);

// The blocking jobs (one task of the pool each).
std::expected<std::vector<std::string>, std::string> translate_blocking(const shell::App& app,
                                                                        const std::vector<std::string>& lines,
                                                                        std::string_view src, std::string_view dst,
                                                                        std::string_view model,
                                                                        const LlmEngine& engine = engine_table());
std::expected<std::vector<std::string>, std::string> ask_blocking(const shell::App& app,
                                                                  const std::vector<AskTask>& tasks,
                                                                  std::string_view model,
                                                                  const LlmEngine& engine = engine_table());

}  // namespace llm
