// The broadcast studio's remembered destinations: per destination id, the server address and
// the stream key, kept in the user's keyring through the Secret Service (never in a file of
// our own, and never in clear when no keyring answers).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lib/args.h"
#include "shell/shell.h"

namespace push {

struct Saved {
  std::string server;
  std::string key;
  bool operator==(const Saved&) const = default;
};

// The keyring item's target name, "Orvellascope/stream/" + id; error "id" unless the id is 1 to
// 64 ASCII letters, digits, "-" or "_".
std::expected<std::string, std::string> stream_key_target(std::string_view id);

// The stored form: {"server":…,"key":…} as compact JSON, server first.
std::string write_saved(const Saved& s);
// Reads the stored form strictly: one object with the string members server and key (others
// ignored); a member given twice anywhere, anything after the object, an array or anything
// that is not JSON gives nothing.
std::optional<Saved> read_saved(std::string_view blob);

// How long one keyring call may take before it counts as failed (no prompt, no hang).
inline constexpr std::chrono::milliseconds kKeyringLimit{3000};

// The keyring calls; errors are "id", "too-long" and "credential".
std::expected<std::optional<Saved>, std::string> key_get(std::string_view id);
std::expected<void, std::string> key_set(std::string_view id, std::string_view server, std::string_view key);
std::expected<void, std::string> key_del(std::string_view id);

struct KeySetArgs {
  std::string id;
  std::string server;
  std::string key;
  static constexpr lib::Field<KeySetArgs> fields[] = {
      {"id", &KeySetArgs::id}, {"server", &KeySetArgs::server}, {"key", &KeySetArgs::key}};
};

// push_key_get answers {server, key} or null; push_key_set and push_key_del answer null.
shell::Answer cmd_push_key_get(shell::Invoke& inv, const lib::IdArgs& a);
shell::Answer cmd_push_key_set(shell::Invoke& inv, const KeySetArgs& a);
shell::Answer cmd_push_key_del(shell::Invoke& inv, const lib::IdArgs& a);

}  // namespace push
