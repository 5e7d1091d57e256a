// Casting as the rest of the program meets it: its managed state and the session stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cast {

// A renderer found by the last discovery.
struct Renderer {
  std::string id;
  std::string name;
  std::string ip;
  bool volume = false;
};

// The active cast: what the renderer plays and how to end it.
struct Session {
  std::string renderer_id;
  std::string name;
  std::string mode;
  // Sends the renderer Stop within the given time limit (the answer is ignored) and shuts
  // the session's LAN media server down.
  std::function<void(std::chrono::milliseconds limit)> stop;
};

// Time limits of the renderer's Stop request.
inline constexpr std::chrono::milliseconds kStopLimit{6000};
inline constexpr std::chrono::milliseconds kQuickStopLimit{1500};

// The managed state. Each lock guards only its own fields and is never held across a
// network call.
struct Cast {
  std::mutex renderers_mu;
  std::vector<Renderer> renderers;
  std::string target;  // the renderer the newest start aims at

  std::mutex session_mu;
  std::optional<Session> session;

  // Raised by every cast start and stop; a start that finds it changed gives up.
  std::atomic<std::uint64_t> generation{0};
};

// Whether a cast session is active (the busy test).
bool has_session(Cast& c);

// Raises the generation, takes the active session out and ends it: the renderer's Stop with
// a 6-second limit, 1.5 seconds when quick. Without a session nothing more happens.
void stop_session(Cast& c, bool quick);

}  // namespace cast
