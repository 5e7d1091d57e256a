// The process-wide count of long background tasks that make the program busy (the close
// gate and app_busy read it).
#pragma once

#include <atomic>
#include <cstdint>

namespace lib {

// Raised by one when a long background task starts, lowered by one on every way out.
extern std::atomic<std::uint64_t> BUSY_TASKS;

// Counts one busy task for as long as it lives: construct it first thing in the task.
class BusyTask {
 public:
  BusyTask() noexcept { BUSY_TASKS.fetch_add(1); }
  ~BusyTask() { BUSY_TASKS.fetch_sub(1); }
  BusyTask(const BusyTask&) = delete;
  BusyTask& operator=(const BusyTask&) = delete;
};

inline std::uint64_t busy_tasks() { return BUSY_TASKS.load(); }

}  // namespace lib
