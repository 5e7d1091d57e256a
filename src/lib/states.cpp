#include "lib/states.h"

namespace lib {

std::expected<void, std::string> manage_states(const shell::App& app) {
  (void)app;
  // 1 server::Server (binds the loopback listener)
  // 2 download::Downloads
  // 3 ytdl::Jobs
  // 4 miniwin::Mini
  // 5 wall::Wall
  // 6 update::Pending
  // 7 cast::Cast
  // 8 winstate::Gate
  return {};
}

}  // namespace lib
