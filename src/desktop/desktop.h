// The program on the user's desktop: its desktop entry (app.quintora.player.desktop, the
// media types it opens) and icons installed into the user's XDG data folder, and the
// open_default_apps command that makes it the default player of those types.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "identity/identity.h"
#include "lib/args.h"
#include "shell/shell.h"

namespace desktop {

template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view kDesktopId = identity::kDesktopId;
inline constexpr std::string_view kIconName = identity::kIdentifier;

// The media types the entry offers to open; open_default_apps makes it their default.
inline constexpr std::array<std::string_view, 27> kMimeTypes = {
    "video/mp4",        "video/x-matroska",
    "video/webm",       "video/quicktime",
    "video/x-msvideo",  "video/mpeg",
    "video/mp2t",       "video/x-flv",
    "video/3gpp",       "video/ogg",
    "video/x-ms-wmv",   "video/x-m4v",
    "audio/mpeg",       "audio/mp4",
    "audio/x-m4a",      "audio/flac",
    "audio/x-flac",     "audio/ogg",
    "audio/opus",       "audio/x-wav",
    "audio/wav",        "audio/aac",
    "audio/x-matroska", "audio/webm",
    "audio/x-ms-wma",   "application/vnd.apple.mpegurl",
    "audio/x-mpegurl",
};

// The user's data and config folders (XDG_DATA_HOME / XDG_CONFIG_HOME, else under HOME).
Result<std::string> data_home();
Result<std::string> config_home();

// The text of the desktop entry that starts `exe`.
std::string entry_text(std::string_view exe);

// One file to install: its path under the data folder and its bytes.
struct File {
  std::string path;
  std::string bytes;
};
// The entry and the icons (from the icons the page uses, carried in the asset table).
std::vector<File> entry_files(std::string_view exe);

// Writes the entry and icons into the user's data folder (files that already hold the same
// bytes are left as they are). Answers the entry's path.
Result<std::string> install(std::string_view exe);

// Makes the installed entry the default application of every type in kMimeTypes, in the
// user's mimeapps.list (other lines kept). Fails when the entry is not installed.
Result<void> set_defaults();

// This executable's path.
std::string self_exe();

// open_default_apps: installs the entry and icons, makes the entry the default player of
// its types, and opens the desktop's own default-applications settings where it has them.
// Answers null only when the defaults were written; otherwise the reason.
shell::Answer cmd_open_default_apps(shell::Invoke& inv, const lib::NoArgs& a);

// Whether the session bus at `address` (the user's session bus when empty) has the desktop
// portal that screen sharing goes through (org.freedesktop.portal.Desktop, owned or startable).
bool screen_portal_present(const std::string& address = {});

// screen_capture_available: answers whether recording another window or the screen can work
// here (the web view asks the desktop portal for it; a bare X server has none).
shell::Answer cmd_screen_capture_available(shell::Invoke& inv, const lib::NoArgs& a);

}  // namespace desktop
