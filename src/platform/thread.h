// Background work: every thread the program starts goes through here, so that each one
// carries a name (seen in ps, top, gdb and sanitizer reports), an exception leaving it is
// caught and logged instead of ending the program, and the threads can be counted.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace platform {

// Runs fn on a new detached thread named `name` (the system keeps its first 15 bytes).
// An exception leaving fn is logged to standard error as "orvellascope: thread <name>:
// <what>" and counted. Fails, without running fn, when no thread can be made; the text is
// the system's reason.
std::expected<void, std::string> spawn_detached(std::string_view name, std::function<void()> fn) noexcept;

// The same for a thread its owner joins. Throws std::system_error when no thread can be
// made, as std::thread does.
std::thread spawn_joinable(std::string_view name, std::function<void()> fn);

struct ThreadStats {
  std::uint64_t started = 0;  // threads started through this module
  std::uint64_t running = 0;  // of those, still running
  std::uint64_t failed = 0;   // ended by an exception
};
ThreadStats thread_stats();

}  // namespace platform
