/*
 * Implements the shared test helpers on top of Linux /proc and POSIX calls. A TempDir owns a
 * folder made by mkdtemp and deletes it recursively when destroyed. Child and liveness checks read
 * /proc/<pid>/stat, and the wait helpers poll those checks until they succeed or a deadline
 * passes. The counters list entries under /proc/self.
 */
#include "test_util.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testutil {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ovs-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of the
  // non-const string; a failure aborts, because no test can run without the folder.
  char* p = ::mkdtemp(tmpl.data());
  if (!p) std::abort();
  path = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; anything that cannot be removed is
  // left behind.
  std::filesystem::remove_all(path, ec);
}

void write_file(const std::string& path, const std::string& bytes, bool executable) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
  }
  // The chmod runs only after the inner block has closed the stream, so the bytes are already
  // flushed.
  if (executable) ::chmod(path.c_str(), 0755);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

static bool stat_fields(pid_t pid, char& state, pid_t& ppid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  // The command name in parentheses may itself contain spaces or ')', so fields are read after the
  // last ')'; the two characters ") " are skipped, then come state and parent pid.
  auto rp = line.rfind(')');
  if (rp == std::string::npos) return false;
  std::istringstream rest(line.substr(rp + 2));
  rest >> state >> ppid;
  return true;
}

std::vector<pid_t> children_of_self() {
  std::vector<pid_t> out;
  pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Non-numeric entries such as "self" leave end on a letter and are skipped, as are pids of
    // zero or less.
    if (!end || *end || pid <= 0) continue;
    char state;
    pid_t ppid;
    if (stat_fields(static_cast<pid_t>(pid), state, ppid) && ppid == self) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

bool alive(pid_t pid) {
  char state;
  pid_t ppid;
  if (!stat_fields(pid, state, ppid)) return false;
  // Z is a zombie and X a dead task; a pid with no stat file also counts as not alive.
  return state != 'Z' && state != 'X';
}

std::vector<pid_t> wait_no_children(double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    auto c = children_of_self();
    // The list is checked before the deadline, so at least one scan always runs; on timeout the
    // children still present are returned.
    if (c.empty() || std::chrono::steady_clock::now() > until) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool wait_dead(pid_t pid, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

static std::size_t count_dir(const char* path) {
  std::size_t n = 0;
  DIR* d = ::opendir(path);
  if (!d) return 0;
  // Skipping names that start with '.' drops "." and "..".
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// The descriptor that opendir holds while reading /proc/self/fd is itself listed, so the count
// includes it.
std::size_t count_fds() { return count_dir("/proc/self/fd"); }
std::size_t count_threads() { return count_dir("/proc/self/task"); }

}  // namespace testutil
