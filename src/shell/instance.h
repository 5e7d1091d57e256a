// One instance per user: a lock file and an AF_UNIX socket in a private folder.
//
// The running instance holds an exclusive flock on "instance.lock" for its whole life
// and listens on "instance.sock" beside it. A later launch that cannot take the lock
// connects to the socket and sends its argv and working folder as one JSON object
// {"argv": [...], "cwd": "..."}, then ends. The listener accepts only peers of its own
// user (SO_PEERCRED) and messages up to kMaxHandover bytes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "shell/shell.h"

namespace shell::instance {

inline constexpr std::size_t kMaxHandover = 1 << 20;

struct Handover {
  std::vector<std::string> argv;
  std::string cwd;
  bool operator==(const Handover&) const = default;
};

std::string encode(const Handover& h);
Result<Handover> decode(std::string_view text);

// $XDG_RUNTIME_DIR/<identifier>, or a private folder under the temporary folder
// ("<identifier>-<uid>") when XDG_RUNTIME_DIR is unset. Created 0700; refused when it
// exists but is not a folder of our own user with no access for others.
Result<std::string> runtime_dir(const std::string& identifier);

class Server {
 public:
  // Takes the lock in `dir`. nullptr (no error) when another live instance holds it.
  // A socket left behind by a killed instance is removed once the lock is ours.
  static Result<std::unique_ptr<Server>> acquire(const std::string& dir);
  ~Server();

  // Starts the listener thread; each accepted hand-over is passed to `deliver` on that
  // thread (the caller moves it to its UI thread).
  Result<void> start(std::function<void(Handover)> deliver);
  // Stops the listener thread (also done by the destructor). The lock stays held until
  // destruction.
  void stop();

  const std::string& socket_path() const { return sock_path_; }

 private:
  Server() = default;
  void loop();
  platform::UniqueFd lock_fd_;  // released last: the lock outlives the socket
  platform::UniqueFd listen_fd_;
  platform::UniqueFd wake_read_, wake_write_;
  std::string sock_path_;
  std::function<void(Handover)> deliver_;
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

// Sends a hand-over to the running instance: `tries` connection attempts `gap` apart.
Result<void> send(const std::string& dir, const Handover& h, int tries = 40,
                  std::chrono::milliseconds gap = std::chrono::milliseconds(25));

// Becomes the running instance, or hands `h` over to the one running. An instance that is
// ending no longer answers and lets go of its lock: a launch in that moment keeps trying for
// up to `window` and then starts as the instance itself, so it is never lost. Answers the
// server when this process is the instance, null after a hand-over, an error when neither.
Result<std::unique_ptr<Server>> claim(const std::string& dir, const Handover& h,
                                      std::chrono::milliseconds window = std::chrono::seconds(5));

// The argv of this process (from /proc/self/cmdline) and its working folder ("" when
// unreadable).
Handover current_process();

}  // namespace shell::instance
