// The application core: start-up, the command dispatcher and its table, argument readers,
// the path check, the small commands and the window handle.
#pragma once

#include "lib/args.h"
#include "lib/busy.h"
#include "lib/dispatch.h"
#include "lib/paths.h"
#include "lib/pool.h"
#include "shell/shell.h"

namespace lib {

// The product's name, also the fallback window title.
inline constexpr std::string_view kProductName = "Orvellascope";
// The one mail address open_external lets through.
inline constexpr std::string_view kSupportMail = "support@orvellascope.app";

// The web-view window "main", or "no window" once it is gone.
Result<std::shared_ptr<shell::Window>> main_window(const shell::App& app);

// win_title's cleaning: drop control characters, keep 200 characters, fall back to the
// product name for an empty or blank title.
std::string clean_title(std::string_view title);

// open_external's check; answers the URL to hand to the system, or "invalid url" /
// "https only".
Result<std::string> external_url(std::string_view url, std::string_view support_mail = kSupportMail);

// The small commands.
shell::Answer cmd_launch_files(shell::Invoke& inv);
shell::Answer cmd_open_external(shell::Invoke& inv);
shell::Answer cmd_win_on_top(shell::Invoke& inv);
shell::Answer cmd_win_minimize(shell::Invoke& inv);
shell::Answer cmd_win_title(shell::Invoke& inv);
shell::Answer cmd_win_drag(shell::Invoke& inv);
shell::Answer cmd_win_monitors(shell::Invoke& inv);

// Second launch: brings "main" forward and, on a thread of its own, sends the files among
// the arguments as "open-files".
void on_second_instance(const shell::App& app, std::vector<std::string> argv, std::string cwd);
void emit_open_files(const shell::App& app, const std::vector<std::string>& argv, const std::string& cwd);

// Start-up: assembles the application and runs the event loop. Returns the exit code.
int run(int argc, char** argv);

}  // namespace lib
