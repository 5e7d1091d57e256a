/*
 * Keeps at most one installed push session in a slot that any thread may read, while starting and
 * stopping a push take a separate operation lock for their whole run. Readers copy the shared
 * pointer under the short slot lock and then call the session's functions outside it. A stop first
 * empties the slot, then calls the session's own stop with no slot lock held.
 */
#include "push/push.h"

#include <cmath>
#include <mutex>

namespace push {
namespace {
// Serialises starting and stopping a push.
std::mutex g_op_mu;
// Guards the session slot only (never held while the session works).
std::mutex g_slot_mu;
std::shared_ptr<Session> g_session;

// Copies the pointer under the slot lock, so the caller keeps the session alive and uses it after
// the lock is released.
std::shared_ptr<Session> current() {
  std::lock_guard lk(g_slot_mu);
  return g_session;
}
}  // namespace

void set_session(std::shared_ptr<Session> session) {
  std::lock_guard lk(g_slot_mu);
  g_session = std::move(session);
}

PushStatus status() {
  auto s = current();
  if (!s || !s->status) return {};
  return s->status();
}

std::mutex& op_lock() { return g_op_mu; }

void stop() {
  std::lock_guard op(g_op_mu);
  stop_locked();
}

// Empties the slot before stopping, so a status() call during the stop already answers on=false
// and never waits behind the slot lock.
void stop_locked() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(g_slot_mu);
    s = std::move(g_session);
  }
  if (s && s->stop) s->stop();
}

shell::ordered_json status_json(const PushStatus& s) {
  shell::ordered_json targets = shell::ordered_json::array();
  for (const auto& t : s.targets) {
    shell::ordered_json o;
    o["id"] = t.id;
    o["state"] = t.state;
    o["kbps"] = t.kbps;
    o["err"] = t.err;
    o["restarts"] = t.restarts;
    targets.push_back(std::move(o));
  }
  shell::ordered_json o;
  o["on"] = s.on;
  o["encoder"] = s.encoder;
  // JSON numbers cannot hold NaN or infinity, so such an fps is answered as null.
  if (std::isfinite(s.fps)) o["fps"] = s.fps;
  else o["fps"] = nullptr;
  o["kbps"] = s.kbps;
  o["secs"] = s.secs;
  o["err"] = s.err;
  o["targets"] = std::move(targets);
  return o;
}

shell::Answer cmd_push_status(shell::Invoke&, const lib::NoArgs&) { return shell::ok(status_json(status())); }

shell::Answer cmd_push_stop(shell::Invoke&, const lib::NoArgs&) {
  stop();
  return shell::ok_null();
}

}  // namespace push
