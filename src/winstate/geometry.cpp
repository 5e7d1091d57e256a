// The remembered geometry of "main": the strict file reader, the compact writer, the
// visibility and fitting rules, the save at close and the restore at start-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>

#include "lib/lib.h"
#include "miniwin/miniwin.h"
#include "platform/process.h"
#include "platform/text.h"
#include "wall/wall.h"
#include "winstate/winstate.h"

namespace winstate {
namespace {

using json = nlohmann::json;

// Clamps to the int32 range instead of wrapping.
std::int32_t sat32(std::int64_t v) { return platform::saturate_cast<std::int32_t>(v); }
// a + b, saturating at the 32-bit limits.
std::int64_t add32(std::int32_t a, std::int64_t b) { return sat32(static_cast<std::int64_t>(a) + b); }
// Shrinks by a 16-pixel margin without unsigned wrap-around: sub16(10) is 0.
std::uint32_t sub16(std::uint32_t v) { return v >= 16 ? v - 16 : 0; }

// Overlap of [a0, a1) and [b0, b1).
std::int64_t overlap(std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
  // Negative when the ranges are disjoint, so a ">= n" test fails for them.
  return std::min(a1, b1) - std::max(a0, b0);
}

// Only JSON integers within [lo, hi] pass; floats, strings and booleans fail, so "w":1280.0 is
// refused. The unsigned branch checks only `hi` because both callers pass lo of 0 or less.
std::optional<std::int64_t> as_int(const json& v, std::int64_t lo, std::int64_t hi) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < lo || i > hi) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// The file

std::expected<std::filesystem::path, std::string> geometry_path(const shell::App&) {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME counts only when non-empty and absolute; a relative value falls back to
  // "$HOME/.config", and without an absolute HOME there is no path.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home || !std::filesystem::path(home).is_absolute())
      return std::unexpected(std::string("no configuration folder"));
    base = std::filesystem::path(home) / ".config";
  }
  return base / std::string(kAppIdentifier) / "window.json";
}

std::optional<Geom> parse_geometry(std::string_view text) {
  // Every object's keys, to refuse a key that appears twice (the plain parser keeps the last).
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  // Keeps one key set per open object, so nested objects track their own keys; returning true
  // keeps every value.
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get<std::string>()).second)
          duplicate = true;
        break;
      default:
        break;
    }
    return true;
  };
  // The parser would skip a byte-order mark; the file never has one.
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value instead of throwing; comments are
  // not accepted.
  json doc = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  // The top level must be an object without repeated keys at any depth.
  if (doc.is_discarded() || duplicate || !doc.is_object()) return std::nullopt;
  auto field = [&](const char* k) -> const json* {
    auto it = doc.find(k);
    return it == doc.end() ? nullptr : &*it;
  };
  // All five keys must be present, "max" must be a boolean, and other keys are ignored.
  const json *x = field("x"), *y = field("y"), *w = field("w"), *h = field("h"), *mx = field("max");
  if (!x || !y || !w || !h || !mx || !mx->is_boolean()) return std::nullopt;
  constexpr std::int64_t i32min = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t i32max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t u32max = std::numeric_limits<std::uint32_t>::max();
  // x and y must fit int32 and w and h uint32; "w":-5 or "x":2147483648 make the whole file
  // unreadable.
  auto vx = as_int(*x, i32min, i32max), vy = as_int(*y, i32min, i32max);
  auto vw = as_int(*w, 0, u32max), vh = as_int(*h, 0, u32max);
  if (!vx || !vy || !vw || !vh) return std::nullopt;
  return Geom{static_cast<std::int32_t>(*vx), static_cast<std::int32_t>(*vy), static_cast<std::uint32_t>(*vw),
              static_cast<std::uint32_t>(*vh), mx->get<bool>()};
}

std::string format_geometry(const Geom& g) {
  std::ostringstream o;
  // Fixed key order and no spaces, e.g. {"x":10,"y":-20,"w":1280,"h":760,"max":false}, which
  // parse_geometry reads back.
  o << "{\"x\":" << g.x << ",\"y\":" << g.y << ",\"w\":" << g.w << ",\"h\":" << g.h
    << ",\"max\":" << (g.max ? "true" : "false") << "}";
  return o.str();
}

std::expected<void, std::string> write_geometry_file(const std::filesystem::path& path, const Geom& g) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);  // a failure shows at the open
  // The temporary file sits in the target folder so the final rename stays on one filesystem and
  // readers see either the old file or the whole new one.
  std::string tmpl = (path.parent_path() / ".window.json.XXXXXX").string();
  platform::UniqueFd file(::mkostemp(tmpl.data(), O_CLOEXEC));
  const int fd = file.fd;
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string text = format_geometry(g);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is retried; a zero-byte write with errno 0 is reported as EIO.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      file.reset();
      ::unlink(tmpl.c_str());
      return std::unexpected(std::string(std::strerror(err ? err : EIO)));
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, 0644);
  // Data is synced before the rename; an fsync error takes precedence over the close error.
  int err = ::fsync(fd) != 0 ? errno : 0;
  if (int cerr = file.close(); err == 0) err = cerr;
  if (err != 0) {
    ::unlink(tmpl.c_str());
    return std::unexpected(std::string(std::strerror(err)));
  }
  // rename replaces an existing window.json in one step; on failure the temporary file is removed
  // and the old file stays.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(std::string(std::strerror(err)));
  }
  return {};
}

std::optional<Geom> load_geometry(const shell::App& app) {
  auto path = geometry_path(app);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  // The file is a few dozen bytes; anything large is not ours.
  constexpr std::size_t kMax = 64 * 1024;
  // Reads at most kMax + 1 bytes; receiving more than kMax means the file is too large, so a
  // 65537-byte file is refused without reading the rest.
  std::string text(kMax + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  auto got = static_cast<std::size_t>(in.gcount());
  if (got > kMax) return std::nullopt;
  text.resize(got);
  return parse_geometry(text);
}

// ---------------------------------------------------------------------------
// Rules

bool geom_visible(const Geom& g, const std::vector<shell::Rect>& rects) {
  // Sizes outside 200..20000 by 150..20000 are never visible. Otherwise a 40-pixel strip at the
  // window's top must overlap some rectangle by at least 120 wide and 24 high; x 1800, w 400 on a
  // 1920-wide area at 0 overlaps exactly 120.
  if (g.w < 200 || g.w > 20000 || g.h < 150 || g.h > 20000) return false;
  const std::int64_t right = add32(g.x, g.w), strip_bottom = add32(g.y, 40);
  for (const auto& r : rects) {
    const std::int64_t rr = add32(r.position.x, r.size.width), rb = add32(r.position.y, r.size.height);
    if (overlap(g.x, right, r.position.x, rr) >= 120 && overlap(g.y, strip_bottom, r.position.y, rb) >= 24) return true;
  }
  return false;
}

Geom fit_maximized(const std::optional<Geom>& saved, const shell::Rect& work) {
  // Without a saved geometry the start is 1280x760 at the origin.
  Geom c = saved.value_or(Geom{0, 0, 1280, 760, true});
  c.max = true;
  // A saved size that is visible and at most 32 pixels larger than the work area is kept as it is.
  if (saved && geom_visible(*saved, {work}) && std::uint64_t{saved->w} <= std::uint64_t{work.size.width} + 32 &&
      std::uint64_t{saved->h} <= std::uint64_t{work.size.height} + 32)
    return c;
  // Otherwise the size is clamped to the work area less 16 and centred: work 1920x1040 at (0,0)
  // and saved 2400x1400 give 1904x1024 at (8,8).
  c.h = std::max<std::uint32_t>(150, std::min(c.h, sub16(work.size.height)));
  c.w = std::max<std::uint32_t>(200, std::min(c.w, sub16(work.size.width)));
  c.y = sat32(static_cast<std::int64_t>(work.position.y) +
              (static_cast<std::int64_t>(work.size.height) - static_cast<std::int64_t>(c.h)) / 2);
  c.x = sat32(static_cast<std::int64_t>(work.position.x) +
              (static_cast<std::int64_t>(work.size.width) - static_cast<std::int64_t>(c.w)) / 2);
  return c;
}

bool inside(shell::Position p, shell::Size s, const shell::Rect& a) {
  const std::int64_t ax = a.position.x, ay = a.position.y;
  // True only when the whole rectangle lies inside `a`; the far edges are summed in 64 bits.
  return p.x >= ax && p.y >= ay && std::int64_t{p.x} + s.width <= ax + a.size.width &&
         std::int64_t{p.y} + s.height <= ay + a.size.height;
}

// ---------------------------------------------------------------------------
// Save and restore

void save_geometry(const shell::App& app) {
  auto win = lib::main_window(app);
  if (!win) return;
  shell::Window& w = **win;
  // Mini mode, the wall, minimized and fullscreen windows do not have the normal geometry, so
  // nothing is saved for them.
  if (miniwin::is_active(app) || wall::is_on(app)) return;
  if (w.is_minimized().value_or(false)) return;
  if (w.is_fullscreen().value_or(false)) return;
  const bool maximized = w.is_maximized().value_or(false);
  const auto saved = load_geometry(app);
  Geom g;
  if (maximized) {
    auto mon = w.current_monitor();
    if (!mon || !*mon) return;
    // While maximized the normal size is not queried, so the previous saved geometry is fitted to
    // the monitor's work area and stored with max set.
    g = fit_maximized(saved, (**mon).work_area);
  } else {
    auto pos = w.outer_position();
    auto size = w.inner_size();
    if (!pos || !size) return;
    g = Geom{pos->x, pos->y, size->width, size->height, false};
  }
  // An unchanged geometry is not rewritten.
  if (saved && *saved == g) return;
  auto path = geometry_path(app);
  if (!path) return;
  (void)write_geometry_file(*path, g);
}

void restore_geometry(const shell::App& app) {
  auto win = lib::main_window(app);
  if (!win) return;
  shell::Window& w = **win;
  const auto saved = load_geometry(app);
  bool visible = false;
  if (saved) {
    std::vector<shell::Rect> areas;
    // If the monitor query fails the list stays empty and the saved geometry counts as not
    // visible.
    if (auto mons = w.available_monitors())
      for (const auto& m : *mons) areas.push_back(m.work_area);
    visible = geom_visible(*saved, areas);
  }
  if (saved && visible) {
    (void)w.set_position({saved->x, saved->y});
    (void)w.set_size({saved->w, saved->h});
    // Position and size go first, so leaving the maximized state returns to the saved rectangle.
    if (saved->max) {
      (void)w.maximize();
      return;
    }
    auto mon = w.current_monitor();
    auto outer = w.outer_size();
    if (!mon || !*mon || !outer) return;
    const shell::Rect wa = (**mon).work_area;
    // Only an outer size more than 32 pixels beyond the work area is shrunk, to the area less 16
    // but at least 200x150; the window is centred only when the new size at its old position is
    // not contained.
    if (std::uint64_t{outer->width} > std::uint64_t{wa.size.width} + 32 ||
        std::uint64_t{outer->height} > std::uint64_t{wa.size.height} + 32) {
      const shell::Size s{std::max<std::uint32_t>(200, std::min(outer->width, sub16(wa.size.width))),
                          std::max<std::uint32_t>(150, std::min(outer->height, sub16(wa.size.height)))};
      auto pos = w.outer_position();
      (void)w.set_size(s);
      if (!pos || !inside(*pos, s, wa)) (void)w.center();
    }
    return;
  }
  // Without a usable saved geometry, a window larger than the work area less 16 is shrunk and
  // centred, and one that is not fully inside it is centred.
  auto mon = w.current_monitor();
  auto outer = w.outer_size();
  if (!mon || !*mon || !outer) return;
  const shell::Rect wa = (**mon).work_area;
  if (outer->width > sub16(wa.size.width) || outer->height > sub16(wa.size.height)) {
    (void)w.set_size({std::min(outer->width, sub16(wa.size.width)), std::min(outer->height, sub16(wa.size.height))});
    (void)w.center();
    return;
  }
  if (auto pos = w.outer_position(); pos && !inside(*pos, *outer, wa)) (void)w.center();
}

void setup(const shell::App& app) {
  // The app is attached before the restore, so window events from then on reach
  // handle_window_event.
  attach(app);
  restore_geometry(app);
}

}  // namespace winstate
