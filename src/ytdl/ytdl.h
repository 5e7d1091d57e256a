// Online video as the rest of the program meets it: the job map, job cancel, the search
// generation and the exit clean-up of child work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/args.h"
#include "shell/shell.h"

namespace ytdl {

// One running downloader job.
struct Job {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // Ends the job's child process with its whole process tree.
  std::function<void()> kill_tree;
};

// The managed state: running jobs by id ("yt" and a counter from 1).
struct Jobs {
  std::mutex mu;
  std::map<std::string, Job> map;
  std::atomic<std::uint64_t> next_id{1};
};

// Sets the job's cancel flag and ends its process tree; false (and nothing changed) for an
// id that is not running.
bool cancel_job(Jobs& jobs, const std::string& id);

// The exit clean-up: cancels every downloader job (without waiting for them), then speech
// recognition, the language model, the cast (quick form) and last the push.
void stop_all(const shell::App& app);

// Marks a finished download as coming from the internet: the extended attribute
// user.xdg.origin.url gets the URL's scheme, "://", its host and "/" (empty when the URL
// does not parse). A failure is ignored.
void write_zone_identifier(const std::string& path, std::string_view url);
// The origin text written by write_zone_identifier.
std::string zone_origin(std::string_view url);

// ---- search generation ----

// The current search generation (0 at start).
std::uint64_t search_gen();
// Raises the generation to `gen` when that is larger (never lowers it); when it raised it,
// bumps the wake counter and wakes every waiting search. Answers whether it raised it.
bool search_stop(std::uint64_t gen);
// The wake counter.
std::uint64_t search_wakes();
// Waits until the wake counter differs from `seen` or the time is up; answers the counter.
std::uint64_t wait_search_wake(std::uint64_t seen, std::chrono::milliseconds max);

// ytdl_search_gen: answers the generation. ytdl_search_stop (gen: u64): raises it, answers
// null. ytdl_cancel (id: text): answers cancel_job's boolean.
struct SearchStopArgs {
  std::uint64_t gen = 0;
  static constexpr lib::Field<SearchStopArgs> fields[] = {{"gen", &SearchStopArgs::gen}};
};
shell::Answer cmd_ytdl_search_gen(shell::Invoke& inv, const lib::NoArgs& a);
shell::Answer cmd_ytdl_search_stop(shell::Invoke& inv, const SearchStopArgs& a);
shell::Answer cmd_ytdl_cancel(shell::Invoke& inv, const lib::IdArgs& a);

}  // namespace ytdl
