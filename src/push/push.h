// Live push as the rest of the program meets it: its status and its stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/args.h"
#include "shell/shell.h"

namespace push {

struct TargetStatus {
  std::string id;
  std::string state;  // "connecting", "live", "retry" or "error"
  std::uint32_t kbps = 0;
  std::string err;
  std::uint32_t restarts = 0;
};

// What push_status answers.
struct PushStatus {
  bool on = false;
  std::string encoder;
  double fps = 0;
  std::uint32_t kbps = 0;
  std::uint64_t secs = 0;
  std::string err;
  std::vector<TargetStatus> targets;
};

// A running push as its owner installs it: how to read its status and how to stop it.
struct Session {
  std::function<PushStatus()> status;
  std::function<void()> stop;
};

// Installs the running push (nullptr: none). Replacing a session does not stop the old one.
void set_session(std::shared_ptr<Session> session);

// A snapshot of the running push; `on` is false when none runs.
PushStatus status();

// Stops the running push under the push operation lock; without one it does nothing.
void stop();

// The push operation lock: starting and stopping a push hold it for their whole run.
std::mutex& op_lock();
// Stops the running push; the caller holds the push operation lock.
void stop_locked();

shell::ordered_json status_json(const PushStatus& s);

// push_status: answers status() as JSON. push_stop: runs stop(), answers null.
shell::Answer cmd_push_status(shell::Invoke& inv, const lib::NoArgs& a);
shell::Answer cmd_push_stop(shell::Invoke& inv, const lib::NoArgs& a);

}  // namespace push
