/*
 * Answers the busy test over each kind of running work, first hit wins, and flags a plain download
 * for cancellation, which its fetch thread notices between writes.
 */
#include "download/download.h"

#include "cast/cast.h"
#include "lib/lib.h"
#include "push/push.h"
#include "ytdl/ytdl.h"

namespace download {

bool is_busy(const shell::App& app) {
  if (lib::busy_tasks() != 0) return true;
  {
    auto& d = app.state<Downloads>();
    std::lock_guard lk(d.mu);
    if (!d.map.empty()) return true;
  }
  {
    auto& j = app.state<ytdl::Jobs>();
    std::lock_guard lk(j.mu);
    if (!j.map.empty()) return true;
  }
  if (cast::has_session(app.state<cast::Cast>())) return true;
  return push::status().on;
}

shell::Answer cmd_download_cancel(shell::Invoke& inv, const lib::IdArgs& a) {
  auto& d = inv.app.state<Downloads>();
  std::lock_guard lk(d.mu);
  // An unknown or already finished id changes nothing; the command still answers null.
  if (auto it = d.map.find(a.id); it != d.map.end()) it->second->store(true);
  return shell::ok_null();
}

}  // namespace download
