#include "cast/cast.h"

namespace cast {

bool has_session(Cast& c) {
  std::lock_guard lk(c.session_mu);
  return c.session.has_value();
}

void stop_session(Cast& c, bool quick) {
  c.generation.fetch_add(1);
  std::optional<Session> s;
  {
    std::lock_guard lk(c.session_mu);
    s.swap(c.session);
  }
  if (!s) return;
  if (s->stop) s->stop(quick ? kQuickStopLimit : kStopLimit);
}

}  // namespace cast
