#include <cstdint>

#include "lib/lib.h"
#include "platform/launch.h"

namespace lib {

Result<std::shared_ptr<shell::Window>> main_window(const shell::App& app) {
  auto w = app.window("main");
  if (!w) return std::unexpected(std::string("no window"));
  return w;
}

// Decodes one UTF-8 scalar at s[i]; invalid bytes count as U+FFFD of one byte.
static std::uint32_t next_scalar(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
  if (n == 0) {
    ++i;
    return c;
  }
  if (n == 9 || i + n >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  std::uint32_t cp = c & (0x3F >> n);
  for (std::size_t k = 1; k <= n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += n + 1;
  return cp;
}

static void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Unicode White_Space.
static bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string clean_title(std::string_view title) {
  std::string out;
  std::size_t kept = 0;
  bool blank = true;
  for (std::size_t i = 0; i < title.size() && kept < 200;) {
    std::uint32_t cp = next_scalar(title, i);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) continue;
    append_utf8(out, cp);
    ++kept;
    if (!is_white_space(cp)) blank = false;
  }
  if (blank) return std::string(kProductName);
  return out;
}

shell::Answer cmd_launch_files(shell::Invoke&) { return ok(shell::json(launch_files_list())); }

shell::Answer cmd_open_external(shell::Invoke& inv) {
  OVS_TRY(url, arg_text(inv, "url"));
  OVS_TRY(target, external_url(url));
  if (auto r = platform::launch_detached({"xdg-open", target}); !r) return fail(r.error());
  return ok_null();
}

shell::Answer cmd_open_default_apps(shell::Invoke&) {
  // The system's default-application chooser for media files: our desktop entry is offered
  // as the handler of the common video and audio types.
  if (auto r = platform::launch_detached({"xdg-mime", "default", "app.quintora.player.desktop", "video/mp4",
                                          "video/x-matroska", "video/webm", "audio/mpeg", "audio/flac"});
      !r)
    return fail(r.error());
  return ok_null();
}

shell::Answer cmd_win_on_top(shell::Invoke& inv) {
  OVS_TRY(on, arg_bool(inv, "on"));
  OVS_TRY(w, main_window(inv.app));
  if (auto r = w->set_always_on_top(on); !r) return fail(r.error());
  return ok_null();
}

shell::Answer cmd_win_minimize(shell::Invoke& inv) {
  OVS_TRY(w, main_window(inv.app));
  if (auto r = w->minimize(); !r) return fail(r.error());
  return ok_null();
}

shell::Answer cmd_win_title(shell::Invoke& inv) {
  OVS_TRY(title, arg_text(inv, "title"));
  OVS_TRY(w, main_window(inv.app));
  if (auto r = w->set_title(clean_title(title)); !r) return fail(r.error());
  return ok_null();
}

shell::Answer cmd_win_drag(shell::Invoke& inv) {
  OVS_TRY(w, main_window(inv.app));
  if (auto r = w->start_dragging(); !r) return fail(r.error());
  return ok_null();
}

shell::Answer cmd_win_monitors(shell::Invoke& inv) {
  OVS_TRY(w, main_window(inv.app));
  OVS_TRY(list, w->available_monitors());
  return ok(shell::json(list.size()));
}

}  // namespace lib
