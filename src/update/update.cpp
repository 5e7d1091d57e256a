#include "update/update.h"

#include <system_error>

#include "platform/launch.h"

namespace update {

std::vector<std::string> installer_argv(const std::filesystem::path& path, bool now) {
  std::vector<std::string> argv{path.string(), "--passive", "--update"};
  if (now) argv.emplace_back("--restart");
  return argv;
}

std::expected<void, std::string> install_update(const shell::App& app, bool now) {
  auto& p = app.state<Pending>();
  std::optional<std::filesystem::path> path;
  Launcher launch;
  {
    std::lock_guard lk(p.mu);
    path.swap(p.path);
    launch = p.launch;
  }
  if (!path) return std::unexpected(std::string("no update"));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return std::unexpected(std::string("update missing"));
  auto r = launch ? launch(installer_argv(*path, now)) : platform::launch_detached(installer_argv(*path, now));
  if (!r) {
    std::lock_guard lk(p.mu);
    if (!p.path) p.path = std::move(path);
    return r;
  }
  return {};
}

}  // namespace update
