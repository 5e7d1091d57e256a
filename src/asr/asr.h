// Speech recognition as the rest of the program meets it: its cancel step.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "net/net.h"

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

}  // namespace asr
