// Helpers shared by the native tests: temporary folders, files, descendants in /proc.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace testutil {

// A private temporary folder, removed with everything in it when the object goes.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string operator/(const std::string& name) const { return file(name); }
};

void write_file(const std::string& path, const std::string& bytes, bool executable = false);
std::string read_file(const std::string& path);

// Processes whose parent is this process (zombies included).
std::vector<pid_t> children_of_self();
// Whether a process exists and is not a zombie.
bool alive(pid_t pid);
// Waits (up to `seconds`) until no child of this process is left, reaping none itself.
// Answers the children that are still there.
std::vector<pid_t> wait_no_children(double seconds = 10);
// Waits (up to `seconds`) until the process is gone or a zombie.
bool wait_dead(pid_t pid, double seconds = 10);

std::size_t count_fds();
std::size_t count_threads();

}  // namespace testutil
