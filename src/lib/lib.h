// The foundation every module builds on: the command dispatcher, argument readers, the
// path check, the pool, the busy counter, the small commands and the window handle. It
// includes nothing above the shell, platform and net; the assembly lives in src/app.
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
struct UrlArgs {
  std::string url;
  static constexpr Field<UrlArgs> fields[] = {{"url", &UrlArgs::url}};
};
// A title is only shown (and cleaned by clean_title), so any text is taken.
struct TitleArgs {
  std::string title;
  static constexpr Field<TitleArgs> fields[] = {{"title", &TitleArgs::title, Text::Free}};
};
shell::Answer cmd_launch_files(shell::Invoke& inv, const NoArgs& a);
shell::Answer cmd_open_external(shell::Invoke& inv, const UrlArgs& a);
shell::Answer cmd_win_on_top(shell::Invoke& inv, const OnArgs& a);
shell::Answer cmd_win_minimize(shell::Invoke& inv, const NoArgs& a);
shell::Answer cmd_win_fullscreen(shell::Invoke& inv, const OnArgs& a);
shell::Answer cmd_win_title(shell::Invoke& inv, const TitleArgs& a);
shell::Answer cmd_win_drag(shell::Invoke& inv, const NoArgs& a);
shell::Answer cmd_win_monitors(shell::Invoke& inv, const NoArgs& a);

}  // namespace lib
