/*
 * Starts every named thread and keeps three process-wide atomic counters for them. spawn_joinable
 * wraps the function so that the new thread names itself, runs it and catches whatever it throws.
 * spawn_detached builds on spawn_joinable and turns its thrown failure into an error text.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <system_error>

namespace platform {

namespace {

std::atomic<std::uint64_t> g_started{0};
std::atomic<std::uint64_t> g_running{0};
std::atomic<std::uint64_t> g_failed{0};

// The body every thread runs: name, count, run, catch.
std::function<void()> wrap(std::string_view name, std::function<void()> fn) {
  // Thread names are at most 15 bytes; cut on a byte, the name is for people.
  std::string n(name.substr(0, 15));
  // The name and function are moved into the closure, so the caller's copies are not shared with
  // the thread.
  return [n = std::move(n), fn = std::move(fn)] {
    ::pthread_setname_np(::pthread_self(), n.c_str());
    try {
      fn();
    } catch (const std::exception& e) {
      g_failed.fetch_add(1);
      std::fprintf(stderr, "orvellascope: thread %s: %s\n", n.c_str(), e.what());
    } catch (...) {
      g_failed.fetch_add(1);
      std::fprintf(stderr, "orvellascope: thread %s: unknown exception\n", n.c_str());
    }
    // Reached after a normal return and after either catch, so every started body lowers the
    // running count once.
    g_running.fetch_sub(1);
  };
}

}  // namespace

std::expected<void, std::string> spawn_detached(std::string_view name, std::function<void()> fn) noexcept {
  try {
    std::thread t = spawn_joinable(name, std::move(fn));
    t.detach();
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::thread spawn_joinable(std::string_view name, std::function<void()> fn) {
  auto body = wrap(name, std::move(fn));
  // Raised before the thread exists, so a body that ends at once can never lower the count first;
  // the catch below takes it back when construction throws.
  g_running.fetch_add(1);
  try {
    std::thread t(std::move(body));
    g_started.fetch_add(1);
    return t;
  } catch (...) {
    g_running.fetch_sub(1);
    throw;
  }
}

ThreadStats thread_stats() { return {g_started.load(), g_running.load(), g_failed.load()}; }

}  // namespace platform
