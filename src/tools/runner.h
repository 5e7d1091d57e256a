// Finding and running external programs.
//
// Every child runs in its own process group inside the program's job (see
// platform/process.h): it ends when the program ends, however the program ends.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/net.h"
#include "platform/process.h"

namespace tools {

// The protocols an ffmpeg or ffprobe run on a local file may open: the file itself, and
// what a local playlist may name (local files, AES keys, data: URIs). Passed on every such
// run, so its safety never rests on one ffmpeg build's defaults.
inline constexpr const char* kLocalProtocols = "file,crypto,data";

using platform::Child;
using platform::Command;
using platform::Stdio;

template <class T>
using Result = std::expected<T, std::string>;

// What a finished run collected. A non-zero exit code is not a failure of the run.
struct ToolOutput {
  std::string out;        // everything the child wrote to its standard output, unchanged
  std::string err;        // everything it wrote to its standard error
  std::int32_t code = 0;  // exit code; a death by signal reads 128 + the signal number
};

// Answers true when the caller's work has been superseded. Called between polls; must
// be cheap and must not block.
using CancelCheck = std::function<bool()>;

// The folder of the running executable (empty when it cannot be read).
std::string exe_dir();

// Path of "ffmpeg" or "ffprobe": the override folder (tests) when set and holding the
// program, else the copy in "binaries/" beside the executable, else the bare name (looked
// up on PATH when started). Only a regular file counts. Never fails.
std::string tool_path(std::string_view name);
// Sets (or with an empty text clears) a folder whose programs win over every other copy.
void set_tool_dir(std::string dir);

// Path of a system program (a trailing ".exe" is dropped; "tar" means bsdtar): its full
// path on PATH, else "/usr/bin/" and the name. Never fails.
std::string system_tool_path(std::string_view name);

// Removes http_proxy, HTTP_PROXY, https_proxy, HTTPS_PROXY, no_proxy and NO_PROXY (in any
// letter case) from the command's environment.
void clear_proxy_env(Command& c);
// Clears the proxy variables and, when the guard runs, sets http_proxy to
// "http://qn:<password>@127.0.0.1:<port>".
void use_guard_proxy(Command& c, const std::optional<net::ProxyEndpoint>& guard);

// Starts a prepared command as the caller set its streams (a child in the job).
Result<Child> spawn(const Command& c);

// Runs a command to completion with standard input on /dev/null and both output streams
// collected. Failures: the start failure's text, "timeout" (more than `limit_s` seconds),
// "superseded" (the cancel check answered true); the process group is killed in both.
// When the child ends by itself its group is killed too, so that a descendant holding a
// pipe open cannot keep the answer back; output still arriving is waited for no longer
// than the time limit.
Result<ToolOutput> run_with_timeout(Command c, std::uint64_t limit_s, const CancelCheck& cancel = {});

// A short capability trial: true when the command ends by itself with exit code 0 within
// 10 seconds. The caller prepares its streams.
bool trial_run(Command c);

// Puts a started child into the job (spawn does this already; idempotent).
void assign_job(const Child& c);

// Ends a child and all of its descendants, and reaps it.
Result<void> kill_tree(Child& c);

// The number of cores this process may use (for -threads).
unsigned core_count();
// Of those, the ones not busy now: the cores less the last minute's load, at least one.
// For encoders whose threads wait for each other by spinning (libvpx's VP8): more
// threads than free cores make them far slower, not faster.
unsigned idle_core_count();

}  // namespace tools
