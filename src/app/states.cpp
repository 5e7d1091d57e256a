#include "app/app.h"

#include "cast/cast.h"
#include "download/download.h"
#include "miniwin/miniwin.h"
#include "server/server.h"
#include "tools/tools.h"
#include "update/update.h"
#include "wall/wall.h"
#include "winstate/winstate.h"
#include "ytdl/ytdl.h"

namespace app {

std::expected<void, std::string> manage_states(const shell::App& app) {
  (void)app;
  // 1 server::Server (binds the loopback listener)
  {
    auto server = server::start();
    if (!server) return std::unexpected(server.error());
    app.manage(*server);
    // The encoder and filter checks take seconds: run them now, not on the first conversion.
    tools::check_in_background();
  }
  // 2 download::Downloads
  app.manage(std::make_shared<download::Downloads>());
  // 3 ytdl::Jobs
  app.manage(std::make_shared<ytdl::Jobs>());
  // 4 miniwin::Mini
  app.manage(std::make_shared<miniwin::Mini>());
  // 5 wall::Wall
  app.manage(std::make_shared<wall::Wall>());
  // 6 update::Pending
  app.manage(std::make_shared<update::Pending>());
  // 7 cast::Cast
  app.manage(std::make_shared<cast::Cast>());
  // 8 winstate::Gate
  app.manage(std::make_shared<winstate::Gate>());
  return {};
}

}  // namespace app
