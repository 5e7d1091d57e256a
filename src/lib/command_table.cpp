// The one table of the front end's commands. A command that is not built yet stays out of it
// (the shell answers "Command X not found").
#include "lib/lib.h"

namespace lib {
namespace {

using enum Mode;

constexpr Command kCommands[] = {
    // ---- application core and windows ----
    {"launch_files", Sync, cmd_launch_files},
    {"open_external", Sync, cmd_open_external},
    {"open_default_apps", Sync, cmd_open_default_apps},
    {"win_on_top", Sync, cmd_win_on_top},
    {"win_minimize", Sync, cmd_win_minimize},
    {"win_title", Sync, cmd_win_title},
    {"win_drag", Sync, cmd_win_drag},
    {"win_monitors", Sync, cmd_win_monitors},
    // ---- close gate, mini window, video wall ----
    // ---- media tools: probe, encoder caps, files and folders ----
    // ---- stream registry ----
    // ---- audio levels and subtitles ----
    // ---- downloads ----
    // ---- online video, casting, push, AI ----
};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

const Command* find_command(std::string_view name) {
  for (const auto& c : command_table())
    if (c.name == name) return &c;
  return nullptr;
}

bool invoke_handler(shell::Invoke& inv) { return dispatch(command_table(), inv); }

}  // namespace lib
