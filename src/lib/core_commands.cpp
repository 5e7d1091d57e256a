/*
 * Handles the main window's commands and the opening of outside links. Each window command looks
 * the window up by the name "main", fails with "no window" when it is absent, calls one shell
 * method, and turns a failing result into its error text; on success it answers null or a small
 * JSON value. Titles pass through clean_title before they are set. A link must first pass
 * external_url and is then handed to a detached xdg-open.
 */
#include <cstdint>

#include "lib/lib.h"
#include "platform/launch.h"
#include "platform/utf8.h"

namespace lib {

Result<std::shared_ptr<shell::Window>> main_window(const shell::App& app) {
  auto w = app.window("main");
  if (!w) return std::unexpected(std::string("no window"));
  return w;
}

// Drops C0 and C1 control characters and keeps at most 200 characters. If nothing but white space
// is left, the product name is used instead: "\t\n" gives kProductName, while "a\x01b" gives "ab".
std::string clean_title(std::string_view title) {
  std::string out;
  std::size_t kept = 0;
  bool blank = true;
  for (std::size_t i = 0; i < title.size() && kept < 200;) {
    // An ill-formed byte counts as one U+FFFD.
    const char32_t cp = platform::utf8::next(title, i).value_or(0xFFFD);
    // next has already moved i past the character, so skipping it needs no further step.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) continue;
    platform::utf8::append(out, cp);
    ++kept;
    if (!platform::utf8::is_white_space(cp)) blank = false;
  }
  if (blank) return std::string(kProductName);
  return out;
}

shell::Answer cmd_launch_files(shell::Invoke&, const NoArgs&) { return ok(shell::json(launch_files_list())); }

shell::Answer cmd_open_external(shell::Invoke&, const UrlArgs& a) {
  OVS_TRY(target, external_url(a.url));
  if (auto r = platform::launch_detached({"xdg-open", target}); !r) return fail(r.error());
  return ok_null();
}

shell::Answer cmd_win_on_top(shell::Invoke& inv, const OnArgs& a) {
  OVS_TRY(w, main_window(inv.app));
  if (auto r = w->set_always_on_top(a.on); !r) return fail(r.error());
  return ok_null();
}

shell::Answer cmd_win_fullscreen(shell::Invoke& inv, const OnArgs& a) {
  OVS_TRY(w, main_window(inv.app));
  // The player's full screen is the window's: the page never asks the web view for the
  // full screen of an element, so the two cannot disagree.
  if (auto r = w->set_fullscreen(a.on); !r) return fail(r.error());
  return ok(shell::json(a.on));
}

shell::Answer cmd_win_minimize(shell::Invoke& inv, const NoArgs&) {
  OVS_TRY(w, main_window(inv.app));
  if (auto r = w->minimize(); !r) return fail(r.error());
  return ok_null();
}

shell::Answer cmd_win_title(shell::Invoke& inv, const TitleArgs& a) {
  OVS_TRY(w, main_window(inv.app));
  if (auto r = w->set_title(clean_title(a.title)); !r) return fail(r.error());
  return ok_null();
}

shell::Answer cmd_win_drag(shell::Invoke& inv, const NoArgs&) {
  OVS_TRY(w, main_window(inv.app));
  if (auto r = w->start_dragging(); !r) return fail(r.error());
  return ok_null();
}

shell::Answer cmd_win_monitors(shell::Invoke& inv, const NoArgs&) {
  OVS_TRY(w, main_window(inv.app));
  OVS_TRY(list, w->available_monitors());
  return ok(shell::json(list.size()));
}

}  // namespace lib
