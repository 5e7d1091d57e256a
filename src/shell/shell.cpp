/*
 * Delivers each command call's single answer and forwards the application handle's events and
 * window lookups to the hooks kept in the shared Core. A Resolver's copies share one Channel, in
 * which an atomic flag lets only the first answer reach the sink. The Channel's destructor answers
 * "internal error" if nothing was answered. App copies a hook out of Core under the mutex and
 * calls it after the lock is released.
 */
#include "shell/shell.h"

#include <cstdio>
#include <cstdlib>

namespace shell {

struct Resolver::Channel {
  Sink sink;
  std::atomic<bool> done{false};
  ~Channel() {
    // exchange both tests and sets the flag, so this fallback cannot race a late answer() into a
    // second delivery.
    if (!done.exchange(true) && sink) sink(std::unexpected(std::string("internal error")));
  }
};

Resolver::Resolver(Sink sink) : ch_(std::make_shared<Channel>()) { ch_->sink = std::move(sink); }

void Resolver::answer(Answer a) const {
  // A default-constructed Resolver has no channel; answering it does nothing and answered() stays
  // false.
  if (!ch_) return;
  // exchange returns the previous value, so exactly one caller sees false even when threads answer
  // at once; the others are only reported.
  if (ch_->done.exchange(true)) {
    std::fputs("orvellascope: resolver consumed (a call was answered twice)\n", stderr);
    return;
  }
  if (ch_->sink) ch_->sink(std::move(a));
}

// With error_handler_t::replace, invalid UTF-8 in strings becomes U+FFFD instead of making dump
// throw.
void Resolver::resolve(const json& value) const { answer(value.dump(-1, ' ', false, json::error_handler_t::replace)); }
void Resolver::resolve(const ordered_json& value) const {
  answer(value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}
void Resolver::resolve_json_text(std::string text) const { answer(std::move(text)); }
void Resolver::reject(std::string error) const { answer(std::unexpected(std::move(error))); }
bool Resolver::answered() const { return ch_ && ch_->done.load(); }

void App::emit(std::string_view event, const json& payload) const {
  std::function<void(std::string_view, const std::string&)> sink;
  {
    // Only the copy happens under the lock: std::mutex is not recursive, so a sink that calls back
    // into App would otherwise deadlock.
    std::lock_guard lk(core_->mu);
    sink = core_->emit;
  }
  if (sink) sink(event, payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

void App::emit(std::string_view event, const ordered_json& payload) const {
  std::function<void(std::string_view, const std::string&)> sink;
  {
    std::lock_guard lk(core_->mu);
    sink = core_->emit;
  }
  if (sink) sink(event, payload.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

std::shared_ptr<Window> App::window(std::string_view label) const {
  std::function<std::shared_ptr<Window>(std::string_view)> find;
  {
    std::lock_guard lk(core_->mu);
    find = core_->window;
  }
  // Before the shell installs a window hook every lookup answers nullptr.
  return find ? find(label) : nullptr;
}

void App::missing_state(const char* type) {
  std::fprintf(stderr, "orvellascope: state %s is not managed\n", type);
  std::abort();
}

std::optional<std::string> Invoke::header(std::string_view lower_name) const {
  // The first exact match wins, so the caller must already pass the name in lower case.
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return std::nullopt;
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

}  // namespace shell
