// Self-update as the rest of the program meets it: the installer waiting to run and its start.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace update {

// Starts a program detached (own session, outside the kill group, not waited for).
using Launcher = std::function<std::expected<void, std::string>(const std::vector<std::string>& argv)>;

// The managed state: the verified installer waiting to run.
struct Pending {
  std::mutex mu;
  std::optional<std::filesystem::path> path;
  // How the installer is started; tests give their own.
  Launcher launch;
};

// The installer's command line: passive, update mode, and a restart of the program when now.
std::vector<std::string> installer_argv(const std::filesystem::path& path, bool now);

// Takes the waiting installer out of Pending and starts it: "no update" without one,
// "update missing" when its file is gone; a start failure puts it back and answers the
// failure's text.
std::expected<void, std::string> install_update(const shell::App& app, bool now);

}  // namespace update
