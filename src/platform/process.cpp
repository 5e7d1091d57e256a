/*
 * Starts and tracks child processes. spawn queues a Command for one spawner thread, started on
 * first use, which resolves the program, builds argv, envp and the standard descriptors, and
 * clones a vfork-style child that resets its signals, joins a new process group and execs. Each
 * child is followed through a pidfd. Its group is recorded in two places: a lock-free slot array
 * that the exit and signal paths read to SIGKILL every group, and sets under the registry mutex
 * that drive the reaping of leftover group members. Between requests the spawner thread also
 * sweeps lingering groups, children whose owners let go unreaped, and zombie orphans from other
 * sessions.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "platform/launch.h"
#include "platform/text.h"
#include "platform/thread.h"

#ifndef P_PIDFD
// Id type that waitid accepts for a pidfd, defined here when the C library headers lack it.
#define P_PIDFD 3
#endif

extern char** environ;

namespace platform {

// ---------------------------------------------------------------------------
// UniqueFd

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without the self-check, reset would close the very descriptor about to be taken over.
  if (this != &o) {
    reset();
    fd = std::exchange(o.fd, -1);
  }
  return *this;
}
UniqueFd::~UniqueFd() { reset(); }
void UniqueFd::reset() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
int UniqueFd::close() {
  if (fd < 0) return 0;
  int rc = ::close(std::exchange(fd, -1));
  // EINTR is reported as success; fd is already -1, so the descriptor is never closed a second
  // time.
  return rc == 0 || errno == EINTR ? 0 : errno;
}

// ---------------------------------------------------------------------------
// Command helpers

Command make_command(std::string program, std::vector<std::string> args) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

// The first edit copies the whole process environment into c.env, skipping entries with no '=' or
// an empty name. From then on the command no longer follows later changes to the process
// environment.
static void materialize_env(Command& c) {
  if (c.env) return;
  c.env.emplace();
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    c.env->emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
}

static bool same_name(std::string_view a, std::string_view b, bool ignore_case) {
  if (a.size() != b.size()) return false;
  return ignore_case ? iequals(a, b) : a == b;
}

// Replaces the first entry whose name matches exactly, case included, or appends a new one.
void env_set(Command& c, std::string_view name, std::string_view value) {
  materialize_env(c);
  for (auto& [k, v] : *c.env)
    if (k == name) {
      v = std::string(value);
      return;
    }
  c.env->emplace_back(std::string(name), std::string(value));
}

// Removes every matching entry, not only the first; with ignore_case, names that differ only in
// case are removed as well.
void env_remove(Command& c, std::string_view name, bool ignore_case) {
  materialize_env(c);
  std::erase_if(*c.env, [&](const auto& kv) { return same_name(kv.first, name, ignore_case); });
}

// Without a copy of its own, the command sees the live process environment through getenv.
std::optional<std::string> env_get(const Command& c, std::string_view name) {
  if (!c.env) {
    std::string n(name);
    const char* v = std::getenv(n.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }
  for (const auto& [k, v] : *c.env)
    if (k == name) return v;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Registry of process groups (the job). The atomic slots are what the exit and signal
// paths read; the sets under g_reg_mu keep the bookkeeping of reaping.

namespace {

// A zero slot is free, and a nonzero slot holds a group id, which equals the pid of the leader.
constexpr std::size_t kSlots = 8192;
std::atomic<pid_t> g_slots[kSlots];

// The first pass prevents a duplicate entry; the compare-exchange from 0 means two concurrent
// adders never claim the same free slot.
void slot_add(pid_t pgid) {
  for (auto& s : g_slots)
    if (s.load(std::memory_order_relaxed) == pgid) return;
  for (auto& s : g_slots) {
    pid_t zero = 0;
    if (s.compare_exchange_strong(zero, pgid)) return;
  }
  // Full: the child simply runs outside the job.
}

// Clears only the first slot that holds pgid.
void slot_remove(pid_t pgid) {
  for (auto& s : g_slots) {
    pid_t v = pgid;
    if (s.compare_exchange_strong(v, 0)) return;
  }
}

// Reaping bookkeeping, guarded by mu. A group id stays in the slots until sweep_group_locked finds
// none of our children left in that group.
struct Registry {
  std::mutex mu;
  std::set<pid_t> live;       // leaders not reaped yet
  std::set<pid_t> lingering;  // leader reaped, some of our children may still be in the group
  struct Detached {
    pid_t pid;
    UniqueFd pidfd;
  };
  std::vector<Detached> detached;  // children whose owner let go without reaping
};

Registry& reg() {
  static Registry* r = new Registry;  // never destroyed: used by the spawner thread until exit
  return *r;
}

// Reaps what can be reaped of a group whose leader is gone. Holds reg().mu.
void sweep_group_locked(Registry& r, pid_t pgid) {
  if (r.live.count(pgid)) return;  // the id belongs to a newer child now
  for (;;) {
    int st = 0;
    // waitpid(-pgid, WNOHANG) reaps the group's ended children one per call. 0 means some member
    // still runs, so the group is kept as lingering. Any error other than EINTR is handled like
    // ECHILD.
    pid_t p = ::waitpid(-pgid, &st, WNOHANG);
    if (p > 0) continue;
    if (p == 0) {
      r.lingering.insert(pgid);
      return;
    }
    if (errno == EINTR) continue;
    // ECHILD: none of our children is left in the group.
    r.lingering.erase(pgid);
    slot_remove(pgid);
    return;
  }
}

// A normal exit gives the exit code; death by a signal gives 128 + signal, so SIGKILL (9) gives
// 137.
int status_from(const siginfo_t& si) {
  if (si.si_code == CLD_EXITED) return si.si_status;
  return 128 + si.si_status;
}

// Reaps an ended child and updates the registry in one step, so that its id cannot be
// handed to a new child before the bookkeeping is done. Answers false when it has not
// ended yet.
std::expected<bool, std::string> reap_if_ended(Child& c) {
  auto& r = reg();
  std::lock_guard lk(r.mu);
  siginfo_t si{};
  for (;;) {
    // Without WNOWAIT this waitid reaps the child if it has ended. si was zeroed, so si_pid stays
    // 0 while the child still runs.
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(c.pidfd.fd), &si, WEXITED | WNOHANG) == 0) break;
    if (errno == EINTR) continue;
    return std::unexpected(os_error_text(errno));
  }
  if (si.si_pid == 0) return false;
  c.status = status_from(si);
  r.live.erase(c.pid);
  // The leader's pid is also its group id, and once the pid is out of live the group's leftover
  // members can be swept.
  sweep_group_locked(r, c.pid);
  // Once status is set and the pidfd is closed, every other call treats the Child as finished.
  c.pidfd.reset();
  return true;
}

// ---------------------------------------------------------------------------
// The spawner thread.

struct ChildArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  int nice;  // absolute nice value for the child, or INT_MIN to keep the parent's
  // Descriptors to become 0, 1 and 2, or -1 to keep the parent's.
  int fds[3];
  // The pid the child expects from getppid; a different answer means the parent died before the
  // death signal was set.
  pid_t parent;
  // Written by the child before it exits. Because memory is shared, the parent reads the value
  // after the vfork resumes it.
  int err;
};

// Layout that the raw rt_sigaction call takes. A zero handler means default, and the 8 passed with
// it is the byte size of the kernel's 64-bit signal mask.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// Runs in the child between clone and exec, on its own stack and in the parent's memory:
// raw system calls only.
__attribute__((no_sanitize("address", "undefined"))) int child_main(void* p) {
  auto* a = static_cast<ChildArgs*>(p);
  KernelSigaction dfl{};
  // exec keeps ignored dispositions, such as the SIGPIPE ignored in init_once, so every signal is
  // reset to default here. The reset also keeps the parent's handlers from running in the shared
  // memory before exec.
  for (int s = 1; s < 65; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::syscall(SYS_rt_sigaction, s, &dfl, nullptr, 8);
  ::syscall(SYS_setpgid, 0, 0);
  ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (a->nice != INT_MIN) ::syscall(SYS_setpriority, PRIO_PROCESS, 0, a->nice);
  // setpgid(0, 0) above makes the child lead a group numbered with its own pid, which kill(-pid)
  // relies on. The death signal is tied to the creating thread, here the spawner thread, whose
  // loop does not end. If the parent died before prctl ran, getppid returns another pid and the
  // child quits.
  if (::syscall(SYS_getppid) != a->parent) {
    a->err = ESRCH;
    ::syscall(SYS_exit_group, 127);
  }
  for (int t = 0; t < 3; ++t) {
    if (a->fds[t] < 0) continue;
    // dup3 without flags leaves the new descriptor without close-on-exec, so 0 to 2 survive exec.
    // The sources are always above 2 (see high_fd), so the call never gets two equal descriptors.
    if (::syscall(SYS_dup3, a->fds[t], t, 0) < 0) {
      a->err = errno;
      ::syscall(SYS_exit_group, 127);
    }
  }
  ::syscall(SYS_close_range, 3, ~0U, 0);
  // close_range has just closed everything above 2, so the program receives only the three
  // standard descriptors.
  if (a->cwd && ::syscall(SYS_chdir, a->cwd) < 0) {
    a->err = errno;
    ::syscall(SYS_exit_group, 127);
  }
  // The spawner thread blocks all signals, and the mask survives exec, so it is cleared as the
  // last step before execve.
  unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
  ::syscall(SYS_execve, a->path, a->argv, a->envp);
  // execve returns only on failure; falling back to ENOEXEC keeps err nonzero for the parent.
  a->err = errno ? errno : ENOEXEC;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// Lives on the caller's stack; spawn waits until done is set, so the pointer in the queue stays
// valid.
struct Request {
  const Command* cmd = nullptr;
  std::expected<Child, std::string> result = std::unexpected(std::string());
  bool done = false;
};

// One mutex guards both the queue and the done flags of every request.
struct Spawner {
  std::mutex mu;
  std::condition_variable cv;       // work for the spawner
  std::condition_variable done_cv;  // a request finished
  std::deque<Request*> queue;
  // Opened once in init_once and duplicated for each Null stream.
  int devnull = -1;
  // A single mmap'd stack reused for every clone. Only the spawner thread clones, and CLONE_VFORK
  // suspends it until the child execs or exits, so one child at a time runs on this stack.
  void* stack = nullptr;
  std::size_t stack_size = 256 * 1024;
};

Spawner& spawner() {
  static Spawner* s = new Spawner;  // never destroyed
  return *s;
}

// A name containing '/' is used as it is. Otherwise each PATH directory is tried in order, using
// the command's PATH or a default list. A matching regular file that is not executable turns the
// final error from ENOENT into EACCES: with PATH "/a:/b", a non-executable /a/x and no /b/x, the
// result is EACCES.
std::expected<std::string, int> resolve_program(const Command& c) {
  if (c.program.empty()) return std::unexpected(ENOENT);
  if (c.program.find('/') != std::string::npos) return c.program;
  std::string path_var;
  if (auto p = env_get(c, "PATH")) path_var = *p;
  else path_var = "/usr/local/bin:/usr/bin:/bin";
  int last = ENOENT;
  std::size_t start = 0;
  // The "<=" test lets a trailing ':' produce one final empty entry, which stands for "."; "/bin:"
  // tries "/bin" and then ".".
  while (start <= path_var.size()) {
    auto end = path_var.find(':', start);
    if (end == std::string::npos) end = path_var.size();
    std::string dir = path_var.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + c.program;
    struct stat st {};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(cand.c_str(), X_OK) == 0) return cand;
      last = EACCES;
    }
    start = end + 1;
  }
  return std::unexpected(last);
}

// A descriptor that is not 0, 1 or 2, so that the child's dup3 never collides.
int high_fd(int fd) {
  // When 0, 1 or 2 are closed in the parent, pipe2 can return one of them, and the child's dup3 of
  // another stream would overwrite it; moving the descriptor to 3 or above prevents that. The
  // original is closed even when the duplication fails.
  if (fd > 2) return fd;
  int n = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return n;
}

std::expected<Child, std::string> do_spawn(const Command& c) {
  auto& sp = spawner();
  auto prog = resolve_program(c);
  if (!prog) return std::unexpected(os_error_text(prog.error()));

  // Every string is built before the clone, because the child may only make raw system calls.
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char* const* envp_ptr = environ;
  if (c.env) {
    env_strings.reserve(c.env->size());
    for (const auto& [k, v] : *c.env) env_strings.push_back(k + "=" + v);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    envp_ptr = envp.data();
  }
  std::vector<std::string> argv_strings;
  argv_strings.reserve(c.args.size() + 1);
  // argv[0] is the program name as given, not the resolved path.
  argv_strings.push_back(c.program);
  for (const auto& a : c.args) argv_strings.push_back(a);
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  Child child;
  UniqueFd child_ends[3];
  // Any mode other than Null or Pipe leaves child_ends[t] at -1, so the child keeps the parent's
  // descriptor.
  const Stdio modes[3] = {c.in, c.out, c.err};
  for (int t = 0; t < 3; ++t) {
    if (modes[t] == Stdio::Null) {
      int d = ::fcntl(sp.devnull, F_DUPFD_CLOEXEC, 3);
      if (d < 0) return std::unexpected(os_error_text(errno));
      child_ends[t] = UniqueFd(d);
    } else if (modes[t] == Stdio::Pipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
      // For stdin we write p[1] and the child reads p[0]; for stdout and stderr it is the other
      // way round.
      int ours = t == 0 ? p[1] : p[0];
      int theirs = t == 0 ? p[0] : p[1];
      // Our end keeps O_CLOEXEC, so no child ever holds it. The child's end is closed here through
      // UniqueFd when this function returns; by then the child has its own copy.
      theirs = high_fd(theirs);
      if (theirs < 0) {
        int e = errno;
        ::close(ours);
        return std::unexpected(os_error_text(e));
      }
      child_ends[t] = UniqueFd(theirs);
      (t == 0 ? child.in : t == 1 ? child.out : child.err) = UniqueFd(ours);
    }
  }

  ChildArgs a{};
  a.path = prog->c_str();
  a.argv = argv.data();
  a.envp = envp_ptr;
  a.cwd = c.cwd.empty() ? nullptr : c.cwd.c_str();
  a.nice = INT_MIN;
  // The increment is relative to the current niceness. getpriority can legitimately return -1, so
  // only errno tells failure apart. A current 15 plus 10 clamps to 19.
  if (c.nice_increment != 0) {
    errno = 0;
    int now = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0) a.nice = std::clamp(now + c.nice_increment, -20, 19);
  }
  for (int t = 0; t < 3; ++t) a.fds[t] = child_ends[t].fd;
  a.parent = ::getpid();
  a.err = 0;

  // The stack grows down, so clone gets its top.
  char* top = static_cast<char*>(sp.stack) + sp.stack_size;
  // CLONE_VM with CLONE_VFORK shares memory and suspends this thread until exec or exit, which
  // keeps a, argv and envp valid and makes the child's write to err visible here.
  pid_t pid = ::clone(child_main, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &a);
  if (pid < 0) return std::unexpected(os_error_text(errno));
  // A nonzero err means the child failed before or at exec and exited with 127, so it is reaped
  // and the error is returned.
  if (a.err != 0) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error_text(a.err));
  }
  // A child that cannot get a pidfd cannot be tracked, so it is killed and reaped and the spawn
  // fails.
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error_text(e));
  }
  child.pid = pid;
  child.pidfd = UniqueFd(pfd);
  {
    auto& r = reg();
    std::lock_guard lk(r.mu);
    // live marks the leader as unreaped, and the slot lets the exit paths kill its group.
    r.live.insert(pid);
    r.lingering.erase(pid);  // the id was free again, so that old group is gone
    slot_add(pid);
  }
  return child;
}

// Runs on the spawner thread between requests.
void periodic_sweep() {
  auto& r = reg();
  std::lock_guard lk(r.mu);
  // The groups are copied first, because sweep_group_locked erases from lingering during the loop.
  std::vector<pid_t> groups(r.lingering.begin(), r.lingering.end());
  for (pid_t g : groups) sweep_group_locked(r, g);
  for (auto it = r.detached.begin(); it != r.detached.end();) {
    siginfo_t si{};
    // Without WNOWAIT this reaps an ended child. An entry is dropped once its child is reaped or
    // waitid fails, then its pid leaves live and its group is swept.
    int rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(it->pidfd.fd), &si, WEXITED | WNOHANG);
    if (rc == 0 && si.si_pid == 0) {
      ++it;
      continue;
    }
    pid_t pid = it->pid;
    it = r.detached.erase(it);
    r.live.erase(pid);
    sweep_group_locked(r, pid);
  }
}

// Descendants orphaned by a process of another session (a program started for the user,
// such as the browser behind xdg-open, that forked and ended) come to this process because
// it is a child subreaper. Nobody waits for them: reap them once they are zombies. Only
// processes that are in another session and do not lead it are touched; a direct child of
// anybody in this program either shares its session or leads its own.
bool read_stat(pid_t pid, char& state, pid_t& sid) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  // The command name in parentheses may contain spaces or ')', so parsing starts after the last
  // ')': state, ppid, pgrp and session.
  char* rp = std::strrchr(buf, ')');
  if (!rp) return false;
  int ppid = 0, pgrp = 0, session = 0;
  if (std::sscanf(rp + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) return false;
  sid = static_cast<pid_t>(session);
  return true;
}

void sweep_foreign_orphans() {
  pid_t own_sid = ::getsid(0);
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return;
  std::vector<pid_t> kids;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // The children file lists the children of one thread, so the file of every thread of this
    // process is read.
    std::string path = std::string("/proc/self/task/") + e->d_name + "/children";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const char* p = text.c_str();
    char* end = nullptr;
    // strtol skips the separating spaces; the loop stops when no number is parsed (end == p).
    for (long v = std::strtol(p, &end, 10); end != p; v = std::strtol(p, &end, 10)) {
      kids.push_back(static_cast<pid_t>(v));
      p = end;
    }
  }
  ::closedir(d);
  for (pid_t k : kids) {
    char state = 0;
    pid_t sid = 0;
    if (!read_stat(k, state, sid)) continue;
    if (state == 'Z' && sid != own_sid && sid != k) {
      int st;
      ::waitpid(k, &st, WNOHANG);
    }
  }
}

// All signals stay blocked on this thread, so a child cloned here starts with a full mask until it
// clears it before exec.
void spawner_main() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  auto& sp = spawner();
  auto last_orphan_sweep = std::chrono::steady_clock::now();
  std::unique_lock lk(sp.mu);
  for (;;) {
    // wait_for also returns on timeout, so the sweeps run about every 200 ms even with no
    // requests, and orphan sweeps run at most once a second.
    sp.cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return !sp.queue.empty(); });
    while (!sp.queue.empty()) {
      Request* req = sp.queue.front();
      sp.queue.pop_front();
      // The lock is dropped during do_spawn so that callers can keep queueing.
      lk.unlock();
      auto res = do_spawn(*req->cmd);
      lk.lock();
      req->result = std::move(res);
      req->done = true;
      // notify_all, because several callers may be waiting, each for its own request.
      sp.done_cv.notify_all();
    }
    lk.unlock();
    periodic_sweep();
    auto now = std::chrono::steady_clock::now();
    if (now - last_orphan_sweep > std::chrono::seconds(1)) {
      sweep_foreign_orphans();
      last_orphan_sweep = now;
    }
    lk.lock();
  }
}

// Indexed by signal number; init_once fills the entries for SIGTERM, SIGINT and SIGHUP.
struct sigaction g_old_actions[65];

// Kills every registered group first, then passes the signal on to whatever disposition was in
// place before.
void on_terminate(int sig, siginfo_t* info, void* ctx) {
  kill_all_groups();
  const struct sigaction& o = g_old_actions[sig];
  if (o.sa_flags & SA_SIGINFO) {
    if (o.sa_sigaction) o.sa_sigaction(sig, info, ctx);
    return;
  }
  if (o.sa_handler == SIG_IGN) return;
  // The raised signal stays blocked by this handler's full mask until the handler returns; then
  // the default action ends the process by that signal.
  if (o.sa_handler == SIG_DFL) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  o.sa_handler(sig);
}

// Runs once per process, on the first spawn or ensure_process_control.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction cur {};
    // SIGPIPE is ignored only while it still has its default action, so a write to a closed pipe
    // fails with EPIPE instead of ending the process.
    if (::sigaction(SIGPIPE, nullptr, &cur) == 0 && cur.sa_handler == SIG_DFL && !(cur.sa_flags & SA_SIGINFO))
      ::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction sa {};
      sa.sa_sigaction = on_terminate;
      sa.sa_flags = SA_SIGINFO | SA_RESTART;
      // Every signal is blocked while the handler runs.
      sigfillset(&sa.sa_mask);
      ::sigaction(sig, &sa, &g_old_actions[sig]);
    }
    // A normal exit also kills every registered group.
    std::atexit(kill_all_groups);
    auto& sp = spawner();
    sp.devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    sp.stack = ::mmap(nullptr, sp.stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (auto started = spawn_detached("spawner", spawner_main); !started)
      std::fprintf(stderr, "orvellascope: the process spawner did not start: %s\n", started.error().c_str());
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Child

static void hand_off(Child& c) {
  // A Child that is destroyed or overwritten while still unreaped passes its pidfd to the spawner
  // for reaping. Its pid stays in live and in the slots until then.
  if (c.pid > 0 && !c.status && c.pidfd) {
    auto& r = reg();
    std::lock_guard lk(r.mu);
    r.detached.push_back({c.pid, std::move(c.pidfd)});
  }
}

// The source is left with pid -1 and no status, so its destructor hands off nothing.
Child::Child(Child&& o) noexcept
    : pid(std::exchange(o.pid, -1)),
      pidfd(std::move(o.pidfd)),
      in(std::move(o.in)),
      out(std::move(o.out)),
      err(std::move(o.err)),
      status(std::exchange(o.status, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The current child is handed off before it is overwritten.
    hand_off(*this);
    pid = std::exchange(o.pid, -1);
    pidfd = std::move(o.pidfd);
    in = std::move(o.in);
    out = std::move(o.out);
    err = std::move(o.err);
    status = std::exchange(o.status, std::nullopt);
  }
  return *this;
}

Child::~Child() { hand_off(*this); }

// ---------------------------------------------------------------------------
// Public operations

void ensure_process_control() { init_once(); }

std::expected<Child, std::string> spawn(const Command& c) {
  init_once();
  auto& sp = spawner();
  // A failed /dev/null or stack allocation is reported as EMFILE.
  if (sp.devnull < 0 || sp.stack == MAP_FAILED || !sp.stack) return std::unexpected(os_error_text(EMFILE));
  // The request stays on this stack; the caller blocks on done_cv until the spawner marks it done.
  Request req;
  req.cmd = &c;
  std::unique_lock lk(sp.mu);
  sp.queue.push_back(&req);
  sp.cv.notify_one();
  sp.done_cv.wait(lk, [&] { return req.done; });
  return std::move(req.result);
}

// With WNOWAIT the child is only peeked at: it is neither reaped nor given a status.
std::expected<bool, std::string> has_ended(Child& c) {
  if (c.status) return true;
  siginfo_t si{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(c.pidfd.fd), &si, WEXITED | WNOHANG | WNOWAIT) == 0)
      return si.si_pid != 0;
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
}

// Returns an empty optional while the child runs; once it has ended, it is reaped and its status
// is kept.
std::expected<std::optional<int>, std::string> try_wait(Child& c) {
  if (c.status) return c.status;
  auto r = reap_if_ended(c);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::optional<int>();
  return c.status;
}

// A pidfd becomes readable when its process exits; nothing is reaped and status stays unset. After
// EINTR the poll starts again with the full timeout.
bool wait_ended_for(Child& c, int timeout_ms) {
  if (c.status) return true;
  pollfd p{c.pidfd.fd, POLLIN, 0};
  for (;;) {
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::expected<int, std::string> wait(Child& c) {
  for (;;) {
    if (c.status) return *c.status;
    siginfo_t si{};
    // The blocking waitid with WNOWAIT waits without reaping; reap_if_ended then reaps under the
    // registry lock, so the reap and the bookkeeping happen as one step.
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(c.pidfd.fd), &si, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    auto r = reap_if_ended(c);
    if (!r) return std::unexpected(r.error());
  }
}

std::expected<void, std::string> kill_child(Child& c) {
  if (c.status) return {};
  std::expected<void, std::string> result;
  // ESRCH means the child is already gone; it is waited for in every case so that status gets set.
  if (::syscall(SYS_pidfd_send_signal, c.pidfd.fd, SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
    result = std::unexpected(os_error_text(errno));
  (void)wait(c);
  return result;
}

void kill_group_of_ended(Child& c) {
  // Only while the leader is unreaped: its id cannot belong to anybody else then.
  if (!c.status && c.pid > 0) ::kill(-c.pid, SIGKILL);
}

// The group is killed while its leader is unreaped, so the group id cannot belong to anyone else
// yet; the leader is then killed through its pidfd and waited for.
std::expected<void, std::string> kill_tree(Child& c) {
  if (c.status) return {};
  ::kill(-c.pid, SIGKILL);
  return kill_child(c);
}

// Ended children and children without a pid are ignored.
void register_child(const Child& c) {
  if (c.pid <= 0 || c.status) return;
  auto& r = reg();
  std::lock_guard lk(r.mu);
  r.live.insert(c.pid);
  slot_add(c.pid);
}

// Uses only relaxed atomic loads and kill, with no lock, so it can run from the signal handler and
// from atexit.
void kill_all_groups() {
  for (auto& s : g_slots) {
    pid_t g = s.load(std::memory_order_relaxed);
    if (g > 0) ::kill(-g, SIGKILL);
  }
}

// _Exit skips atexit handlers and static destructors, so the groups are killed and stdio is
// flushed here first.
void exit_now(int code) {
  kill_all_groups();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

std::size_t registered_groups() {
  std::size_t n = 0;
  for (auto& s : g_slots)
    if (s.load(std::memory_order_relaxed) > 0) ++n;
  return n;
}

// The affinity mask comes first, so a process limited to some CPUs gets that count; otherwise the
// online CPU count is used, and 1 when even that fails.
unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

}  // namespace platform
