// Casting as the rest of the program meets it: the managed state with the renderers found,
// the active session and its generation, and the commands that start, stop, watch and steer
// a cast.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cast/media_server.h"
#include "cast/upnp.h"
#include "lib/args.h"
#include "net/net.h"
#include "shell/shell.h"

namespace cast {

// A renderer found by discovery.
struct Renderer {
  std::string id;  // 32 lower-case hex digits, new in every discovery
  std::string name;
  std::string control_url;  // AVTransport control endpoint
  std::string model;
  std::optional<std::string> rendering_url;  // RenderingControl control endpoint
  net::IpAddr ip;
};

// The active cast. Dropping it shuts its media server down and ends its seek thread.
struct Session {
  Renderer renderer;
  std::string title;
  std::optional<std::uint32_t> audio;
  MediaServer server;
  double duration = 0;
  double start = 0;  // where the served stream begins (0 for direct)
  double fps = 0;
  bool hdr = false;
  Mode mode = Mode::direct;
  // Cleared when the session ends: a seek thread still waiting for PLAYING gives up.
  std::shared_ptr<std::atomic<bool>> current;

  Session() = default;
  Session(Session&& o) noexcept;
  Session& operator=(Session&& o) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();
  // Hands the media server over (a new cast to the same renderer keeps it); this session then
  // no longer shuts it down.
  MediaServer release_server();
};

// Time limits of the renderer's Stop request when a session ends.
inline constexpr std::chrono::milliseconds kStopLimit{6000};
inline constexpr std::chrono::milliseconds kQuickStopLimit{1500};

// The managed state. Each lock guards only its own fields and is never held across a network
// call; where two are held, `devices_mu` comes before `session_mu`, and `session_mu` before a
// media server's lock. `claim_mu` is never held with another.
struct Cast {
  std::mutex devices_mu;
  std::map<std::string, Renderer> devices;

  std::mutex session_mu;
  std::optional<Session> session;

  // Raised by every cast start and every stop; a start commits only while it still holds
  // the newest value.
  std::atomic<std::uint64_t> generation{0};

  // The newest start that found its renderer: its generation and the renderer's address.
  std::mutex claim_mu;
  std::optional<std::pair<std::uint64_t, net::IpAddr>> claim;
};

// Whether a cast session is active (the busy test).
bool has_session(Cast& c);

// Raises the generation, takes the active session out and ends it: the renderer's Stop with
// a 6-second limit, 1.5 seconds when quick, then its media server is shut down.
void stop_session(Cast& c, bool quick);

// What to cast: a local file, or a web stream when no path is given.
struct CastSrc {
  std::optional<std::string> path;
  std::optional<std::string> url;
  std::string title;
  std::optional<double> duration;
  std::optional<std::uint32_t> audio;
};
// Reads the `source` object of cast_start; errors name the key and the command.
std::expected<CastSrc, std::string> read_cast_src(const shell::json& v);

struct StartAnswer {
  std::string name;
  Mode mode = Mode::direct;
  std::optional<std::uint32_t> volume;
};
std::expected<StartAnswer, std::string> start_blocking(Cast& c, const std::string& id, const CastSrc& src, double start,
                                                       bool compat);

struct CastStatus {
  bool active = false;
  std::string name;
  std::string state;
  double position = 0;
  double duration = 0;
  std::string mode;
  std::uint64_t requests = 0;
  std::string endpoint;
  std::string model;
  std::string encoder;
};
CastStatus status_blocking(Cast& c);
shell::ordered_json status_json(const CastStatus& s);

std::expected<void, std::string> control_blocking(Cast& c, const std::string& action, std::optional<double> value);

// Sorts by name lower-cased with the Unicode case tables, compared byte by byte; stable.
void sort_renderers(std::vector<Renderer>& list);

// One renderer of a search hit, read from its device description; nothing when the device
// has no usable AVTransport control URL on the responder's own address.
std::optional<Renderer> renderer_from_description(std::string_view description, const net::Url& location,
                                                  const net::IpAddr& responder);

// Searches the LAN, reads every description and replaces the device map (the active
// session's renderer stays). Answers [{"id", "name", "ip", "volume"}] in sorted order, or
// "no network".
std::expected<shell::ordered_json, std::string> discover_blocking(Cast& c);

// ---- commands ----

struct StartArgs {
  std::string id;
  shell::json source;
  double start = 0;
  std::optional<bool> compat;
  static constexpr lib::Field<StartArgs> fields[] = {{"id", &StartArgs::id},
                                                     {"source", &StartArgs::source},
                                                     {"start", &StartArgs::start},
                                                     {"compat", &StartArgs::compat}};
};
struct ControlArgs {
  std::string action;
  std::optional<double> value;
  static constexpr lib::Field<ControlArgs> fields[] = {{"action", &ControlArgs::action},
                                                       {"value", &ControlArgs::value}};
};

struct BrowseArgs {
  std::string control;
  std::string id;
  static constexpr lib::Field<BrowseArgs> fields[] = {{"control", &BrowseArgs::control}, {"id", &BrowseArgs::id}};
};
// Media servers of the home network and the folders and items of one of them.
shell::Answer cmd_dlna_discover(shell::Invoke& inv, const lib::NoArgs& a);
shell::Answer cmd_dlna_browse(shell::Invoke& inv, const BrowseArgs& a);

shell::Answer cmd_cast_discover(shell::Invoke& inv, const lib::NoArgs& a);
shell::Answer cmd_cast_start(shell::Invoke& inv, const StartArgs& a);
shell::Answer cmd_cast_stop(shell::Invoke& inv, const lib::NoArgs& a);
shell::Answer cmd_cast_status(shell::Invoke& inv, const lib::NoArgs& a);
shell::Answer cmd_cast_control(shell::Invoke& inv, const ControlArgs& a);

}  // namespace cast
