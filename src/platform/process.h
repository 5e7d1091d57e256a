// Child processes: how every external program is started, watched and ended.
//
// Every child is started from one long-lived spawner thread (so that the parent-death
// signal, which is tied to the creating thread, fires only when the whole program ends),
// in a process group of its own, with standard input on /dev/null unless asked otherwise,
// with every descriptor above 2 closed and every signal disposition back at its default.
// The groups of live children are kept in a registry that is killed at exit and on
// SIGTERM, SIGINT and SIGHUP; the program is a child subreaper so that orphaned
// descendants come back to it and are reaped. This is the program's kill-on-close job.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// An owned file descriptor; closed when it goes away.
struct UniqueFd {
  int fd = -1;
  UniqueFd() = default;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(UniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  void reset();
  // Closes now and answers 0 or close's errno (a written file's last chance to report a
  // failed write); the descriptor is gone either way.
  int close();
  explicit operator bool() const { return fd >= 0; }
};

enum class Stdio { Inherit, Null, Pipe };

// A prepared command: program, arguments, environment, working folder, standard streams.
struct Command {
  std::string program;            // a path, or a bare name looked up on PATH
  std::vector<std::string> args;  // without the program itself
  // The child's whole environment; nullopt means this process's environment at the
  // time of the start. Use env_set / env_remove to change it.
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  std::string cwd;  // empty: this process's working folder
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // Added to this process's nice value for the child (10: below normal priority).
  int nice_increment = 0;
};

Command make_command(std::string program, std::vector<std::string> args = {});
void env_set(Command& c, std::string_view name, std::string_view value);
// Removes a variable; with ignore_case every spelling of the name goes.
void env_remove(Command& c, std::string_view name, bool ignore_case = false);
std::optional<std::string> env_get(const Command& c, std::string_view name);

// A started child. Its process id is also its process group id. Move-only; a child that
// goes away unreaped is handed to the background reaper (it is not killed).
struct Child {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd in;                // write end of its standard input, when piped
  UniqueFd out;               // read end of its standard output, when piped
  UniqueFd err;               // read end of its standard error, when piped
  std::optional<int> status;  // exit code once reaped (128 + signal for a signal death)

  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
};

// Sets up process control now (SIGPIPE ignored, subreaper, exit and signal hooks, the
// spawner thread); the first spawn does it otherwise. Start-up calls it early so that no
// write to a closed pipe or socket can end the program before the first child starts.
void ensure_process_control();

// Starts a command. A start failure answers the system's error text,
// "<message> (os error N)" (for example a missing program: "No such file or directory
// (os error 2)").
std::expected<Child, std::string> spawn(const Command& c);

// Whether the child has ended, without reaping it (its id stays reserved).
std::expected<bool, std::string> has_ended(Child& c);
// Reaps the child when it has ended: its exit code, or nullopt while it runs.
std::expected<std::optional<int>, std::string> try_wait(Child& c);
// Waits for the child to end and reaps it.
std::expected<int, std::string> wait(Child& c);
// Waits until the child has ended or the timeout has passed (without reaping it).
// Answers true when it has ended.
bool wait_ended_for(Child& c, int timeout_ms);

// Kills the child's whole process group, then the child itself through its pidfd, then
// reaps it. A reaped child is never signalled again. Answers the result of the final
// termination (already ended counts as success).
std::expected<void, std::string> kill_tree(Child& c);
// Kills only the child (not its group), then reaps it.
std::expected<void, std::string> kill_child(Child& c);
// Kills the child's process group while the child is ended but not yet reaped (its
// descendants that are still around go with it).
void kill_group_of_ended(Child& c);

// Makes sure the child is in the registry of groups killed at exit (spawn does this
// already; idempotent).
void register_child(const Child& c);

// SIGKILL to every registered group. Safe in a signal handler.
void kill_all_groups();

// Leaves the process at once without static destructors (detached workers may still run):
// kills every registered group first, so no child or grandchild outlives the program, then
// flushes standard output and error. Every exit of the program goes through here; atexit
// handlers do not run on this path.
[[noreturn]] void exit_now(int code);

// Number of registered groups (tests).
std::size_t registered_groups();

// Number of processors this process may run on (at least 1).
unsigned available_cores();

}  // namespace platform
