/*
 * Finds external programs and runs them as children inside the program's job. A run either
 * collects both output streams under a time limit and a cancel check, or is a short pass/fail
 * trial. run_with_timeout hands each pipe to its own reader thread and polls the child from the
 * calling thread. The readers and the caller share one Pipes record through shared pointers, so
 * readers that have been given up on and detached can still finish after the call has returned.
 * Tool lookup checks an override folder held under a mutex, then the folder of the executable.
 */
#include "tools/runner.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/launch.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace tools {

std::string exe_dir() {
  // readlink adds no terminating NUL. One byte is kept spare, and the returned length builds the
  // string.
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  std::string p(buf, static_cast<std::size_t>(n));
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return {};
  // "/opt/app/bin/app" gives "/opt/app/bin". A program at "/app" gives "/" instead of an empty
  // text.
  return p.substr(0, slash == 0 ? 1 : slash);
}

namespace {

std::mutex g_tool_dir_mu;
std::string g_tool_dir;

// lstat does not follow links, so a symbolic link never counts as a regular file here.
bool is_regular_file(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The output of one run's two pipes, shared with its reader threads.
struct Pipes {
  std::mutex mu;
  std::condition_variable cv;
  // Index 0 holds standard output and index 1 standard error. Each slot is written once, by its
  // reader, under mu.
  std::string buf[2];
  bool done[2] = {false, false};
  // Set when the run stops waiting for output. Readers check it without the lock between polls.
  std::atomic<bool> abandon{false};
};

// Reads one pipe to its end (or until the run gives up on it) and leaves the bytes in
// the shared state. A read error ends the read and keeps what was read.
void read_pipe_thread(std::shared_ptr<Pipes> st, int idx, platform::UniqueFd fd) {
  std::string local;
  pollfd p{fd.fd, POLLIN, 0};
  constexpr std::size_t kChunk = 64 * 1024;
  while (!st->abandon.load(std::memory_order_relaxed)) {
    // The 50 ms poll timeout bounds how long a reader takes to notice abandon.
    int rc = ::poll(&p, 1, 50);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (rc == 0) continue;
    std::size_t old = local.size();
    // The buffer grows by one chunk, the read fills its tail, and the buffer shrinks back to what
    // was read. A read of 0 bytes, such as end of file after POLLHUP, ends the loop.
    local.resize(old + kChunk);
    ssize_t n = ::read(fd.fd, local.data() + old, kChunk);
    local.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) continue;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  // The descriptor is closed before the result is posted, so the pipe is released even when nobody
  // collects the buffer.
  fd.reset();
  std::lock_guard lk(st->mu);
  st->buf[idx] = std::move(local);
  st->done[idx] = true;
  st->cv.notify_all();
}

// Detached readers keep the shared state alive through their own shared pointers. They exit within
// about one poll interval after abandon is set.
void give_up(std::shared_ptr<Pipes>& st, std::thread& a, std::thread& b) {
  st->abandon = true;
  if (a.joinable()) a.detach();
  if (b.joinable()) b.detach();
}

}  // namespace

// The override folder is read under its lock; exe_dir is called outside that lock.
std::string tool_path(std::string_view name) {
  std::string n(name);
  {
    std::lock_guard lk(g_tool_dir_mu);
    if (!g_tool_dir.empty()) {
      std::string p = g_tool_dir + "/" + n;
      if (is_regular_file(p)) return p;
    }
  }
  std::string dir = exe_dir();
  if (!dir.empty()) {
    std::string p = dir + "/binaries/" + n;
    if (is_regular_file(p)) return p;
  }
  return n;
}

void set_tool_dir(std::string dir) {
  std::lock_guard lk(g_tool_dir_mu);
  g_tool_dir = std::move(dir);
}

std::string system_tool_path(std::string_view name) {
  std::string n(name);
  // "ffmpeg.exe" becomes "ffmpeg", and "TAR" becomes "bsdtar".
  if (n.size() > 4 && n.compare(n.size() - 4, 4, ".exe") == 0) n.resize(n.size() - 4);
  if (platform::ascii_lower(n) == "tar") n = "bsdtar";
  const char* path = std::getenv("PATH");
  std::string pv = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The <= test lets a trailing empty entry be visited and skipped. "/a::/b" tries "/a" and then
  // "/b". Relative entries are ignored.
  while (start <= pv.size()) {
    auto end = pv.find(':', start);
    if (end == std::string::npos) end = pv.size();
    std::string dir = pv.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') {
      std::string cand = dir + "/" + n;
      struct stat st {};
      // stat follows links, so here a link to an executable regular file is accepted, unlike in
      // tool_path.
      if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    }
    start = end + 1;
  }
  return "/usr/bin/" + n;
}

void clear_proxy_env(Command& c) {
  for (const char* v : {"http_proxy", "https_proxy", "no_proxy"}) platform::env_remove(c, v, true);
}

void use_guard_proxy(Command& c, const std::optional<net::ProxyEndpoint>& guard) {
  clear_proxy_env(c);
  if (guard) platform::env_set(c, "http_proxy", net::proxy_url(*guard));
}

Result<Child> spawn(const Command& c) { return platform::spawn(c); }

void assign_job(const Child& c) { platform::register_child(c); }

Result<void> kill_tree(Child& c) { return platform::kill_tree(c); }

unsigned core_count() { return platform::available_cores(); }

unsigned idle_core_count() {
  unsigned n = core_count();
  double load = 0;
  // When getloadavg fails or gives a NaN or negative load, every core counts as idle.
  if (::getloadavg(&load, 1) != 1 || !(load >= 0)) return n;
  // With 8 cores and a load of 2.6, the load rounds to 3 and the answer is 5. A load of 12 is
  // capped at 8, which gives 0 and then the floor of 1.
  double busy = std::min(static_cast<double>(n), std::round(load));
  return std::max(1u, n - static_cast<unsigned>(busy));
}

Result<ToolOutput> run_with_timeout(Command c, std::uint64_t limit_s, const CancelCheck& cancel) {
  using clock = std::chrono::steady_clock;
  // The caller's stream settings are overridden, because the run needs both output pipes.
  c.in = Stdio::Null;
  c.out = Stdio::Pipe;
  c.err = Stdio::Pipe;
  auto started = platform::spawn(c);
  if (!started) return std::unexpected(started.error());
  Child child = std::move(*started);
  assign_job(child);
  // Without both pipes no output can be collected, so the other pipe is closed and the child
  // killed.
  if (!child.out) {
    child.err.reset();
    (void)platform::kill_tree(child);
    return std::unexpected(std::string("no stdout"));
  }
  if (!child.err) {
    child.out.reset();
    (void)platform::kill_tree(child);
    return std::unexpected(std::string("no stderr"));
  }

  auto st = std::make_shared<Pipes>();
  std::thread out_reader, err_reader;
  try {
    // UniqueFd is move-only. Putting each descriptor behind a shared pointer lets the lambdas
    // capture it by copy, and the reader moves it out when it starts.
    auto out = std::make_shared<platform::UniqueFd>(std::move(child.out));
    auto err = std::make_shared<platform::UniqueFd>(std::move(child.err));
    out_reader = platform::spawn_joinable("tool-stdout", [st, out] { read_pipe_thread(st, 0, std::move(*out)); });
    err_reader = platform::spawn_joinable("tool-stderr", [st, err] { read_pipe_thread(st, 1, std::move(*err)); });
  } catch (const std::system_error&) {
    give_up(st, out_reader, err_reader);
    (void)platform::kill_tree(child);
    return std::unexpected(platform::os_error_text(EAGAIN));
  }

  const auto start = clock::now();
  const auto limit = std::chrono::seconds(limit_s);
  for (;;) {
    auto ended = platform::has_ended(child);
    if (!ended) {
      give_up(st, out_reader, err_reader);
      (void)platform::kill_tree(child);
      return std::unexpected(ended.error());
    }
    if (*ended) {
      // Descendants left in the group would keep the pipes open: they go with it.
      platform::kill_group_of_ended(child);
      // The exit code is collected before waiting for the pipes. A wait failure is reported only
      // after both readers have been joined.
      auto code = platform::wait(child);
      // Readers get until the time limit, or at least 100 ms. With a 45 s limit and a child that
      // ends at 44.95 s, they still get 100 ms.
      auto deadline = std::max(start + limit, clock::now() + std::chrono::milliseconds(100));
      {
        std::unique_lock lk(st->mu);
        if (!st->cv.wait_until(lk, deadline, [&] { return st->done[0] && st->done[1]; })) {
          // Past the deadline, readers are told to stop and keep what they have read. The second
          // wait only covers the poll interval they need to post it, so the joins below do not
          // block for long.
          st->abandon = true;
          st->cv.wait(lk, [&] { return st->done[0] && st->done[1]; });
        }
      }
      out_reader.join();
      err_reader.join();
      if (!code) return std::unexpected(code.error());
      ToolOutput o;
      o.out = std::move(st->buf[0]);
      o.err = std::move(st->buf[1]);
      o.code = *code;
      return o;
    }
    // This is checked after the end test, so a child that has already ended returns its output
    // even past the limit.
    if (clock::now() - start > limit) {
      give_up(st, out_reader, err_reader);
      (void)platform::kill_tree(child);
      return std::unexpected(std::string("timeout"));
    }
    // The cancel check runs between waits, roughly every 50 ms.
    if (cancel && cancel()) {
      give_up(st, out_reader, err_reader);
      (void)platform::kill_tree(child);
      return std::unexpected(std::string("superseded"));
    }
    // Sleeps up to 50 ms and returns sooner when the child ends.
    platform::wait_ended_for(child, 50);
  }
}

bool trial_run(Command c) {
  using clock = std::chrono::steady_clock;
  auto started = platform::spawn(c);
  if (!started) return false;
  Child child = std::move(*started);
  assign_job(child);
  const auto start = clock::now();
  for (;;) {
    // try_wait gives nullopt while the child runs and its exit code once it has ended.
    auto r = platform::try_wait(child);
    if (!r) {
      (void)platform::kill_tree(child);
      return false;
    }
    if (*r) return **r == 0;
    // Whole seconds are compared, so the trial fails once 10 full seconds have passed.
    if (std::chrono::duration_cast<std::chrono::seconds>(clock::now() - start).count() > 9) {
      (void)platform::kill_tree(child);
      return false;
    }
    platform::wait_ended_for(child, 50);
  }
}

}  // namespace tools
