/*
 * Registers the application with a freedesktop desktop. It writes a desktop entry and icons under
 * the XDG data folder, puts that entry first for each supported MIME type in mimeapps.list, and
 * opens the desktop's own default-applications settings where one is known. Folders follow the XDG
 * variables, falling back to the home folder. Every file goes through write_file, which skips
 * unchanged contents. set_defaults needs the entry that install writes, and cmd_open_default_apps
 * calls them in that order. screen_portal_present asks D-Bus whether the desktop portal service is
 * running or can be started.
 */
#include "desktop/desktop.h"

#include <gio/gio.h>
#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "config/config.h"
#include "lib/dispatch.h"
#include "lib/files.h"
#include "platform/launch.h"

namespace desktop {

namespace {

std::string home() {
  // An empty HOME is treated as unset and the password database is used instead. An empty result
  // means no home folder is known.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

Result<std::string> xdg_dir(const char* variable, const char* under_home) {
  // Only an absolute value is used; a relative or empty value falls back to the home folder.
  // Example: HOME=/home/u gives "/home/u/.local/share".
  if (const char* x = std::getenv(variable); x && x[0] == '/') return std::string(x);
  std::string h = home();
  if (h.empty()) return std::unexpected(std::string("no home folder"));
  return h + "/" + under_home;
}

Result<void> make_dirs(const std::string& path) {
  // Creates each prefix that ends before a '/', then the full path. The search starts at 1 so the
  // root of an absolute path is not treated as an empty step. Example: "/a/b" makes "/a", then
  // "/a/b"; folders that already exist are accepted.
  for (std::size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(platform::os_error_text(errno));
    if (pos == std::string::npos) break;
  }
  return {};
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Writes through a temporary file and a rename, so a reader never sees half a file.
Result<void> write_file(const std::string& path, const std::string& bytes) {
  // Identical contents are left alone, so repeated installs do not rewrite files.
  if (auto same = read_file(path); same && *same == bytes) return {};
  if (auto ok = make_dirs(path.substr(0, path.rfind('/'))); !ok) return ok;
  GError* error = nullptr;
  if (!g_file_set_contents(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), &error)) {
    // The GError message becomes the error text, and the error is freed before returning.
    std::string text = error ? error->message : "write failed";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  ::chmod(path.c_str(), 0644);
  return {};
}

// A value of a desktop entry key: backslash, tab, new line and return escaped.
std::string escape_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

// The program as the Exec key names it: quoted, with the characters that quoting needs
// escaped (and "%" doubled, as field codes are expanded inside quotes too).
std::string exec_argument(std::string_view exe) {
  // Example: /opt/my$app becomes "/opt/my\$app" here. escape_value later doubles the backslash, so
  // the entry file holds "/opt/my\\$app".
  std::string q = "\"";
  for (char c : exe) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    if (c == '%') q += '%';
    q += c;
  }
  q += '"';
  return q;
}

}  // namespace

Result<std::string> data_home() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
Result<std::string> config_home() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::string entry_text(std::string_view exe) {
  std::string types;
  // Each MIME type is followed by ';', which makes the list form of the MimeType key.
  for (auto t : kMimeTypes) types += std::string(t) + ";";
  // Exec gets the quoted program plus %F so the launcher passes the selected files. TryExec holds
  // the unquoted path, escaped only as a key value.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" +
         std::string(config::kProductName) +
         "\n"
         "GenericName=Media Player\n"
         "Comment=Play video and music files\n"
         "Icon=" +
         std::string(kIconName) +
         "\n"
         "Exec=" +
         escape_value(exec_argument(exe)) +
         " %F\n"
         "TryExec=" +
         escape_value(exe) +
         "\n"
         "Terminal=false\n"
         "Categories=AudioVideo;Video;Audio;Player;\n"
         "MimeType=" +
         types +
         "\n"
         "StartupWMClass=" +
         std::string(config::kIdentifier) +
         "\n"
         "StartupNotify=true\n";
}

std::vector<File> entry_files(std::string_view exe) {
  std::vector<File> files;
  // Paths are relative to the data home: the entry goes under applications/, and each icon goes
  // under the hicolor theme folder for its size.
  files.push_back({"applications/" + std::string(kDesktopId), entry_text(exe)});
  const auto& table = config::AssetTable::linked();
  struct Icon {
    const char* asset;
    const char* folder;
    const char* ext;
  } icons[] = {{"/icon.svg", "scalable", "svg"},
               {"/icons/icon-192.png", "192x192", "png"},
               {"/icons/icon-512.png", "512x512", "png"}};
  // Icons missing from the asset table, or failing to decompress, are skipped, so the entry is
  // written even without them.
  for (const auto& i : icons)
    if (auto a = table.load(i.asset))
      files.push_back({std::string("icons/hicolor/") + i.folder + "/apps/" + std::string(kIconName) + "." + i.ext,
                       std::move(a->bytes)});
  return files;
}

Result<std::string> install(std::string_view exe) {
  auto base = data_home();
  if (!base) return std::unexpected(base.error());
  // Files are written in order and the first failure ends the install. Files already written stay
  // in place.
  for (const auto& f : entry_files(exe))
    if (auto ok = write_file(*base + "/" + f.path, f.bytes); !ok) return std::unexpected(ok.error());
  return *base + "/applications/" + std::string(kDesktopId);
}

Result<void> set_defaults() {
  auto data = data_home();
  if (!data) return std::unexpected(data.error());
  struct stat st {};
  // The defaults name the entry by its id, so it must already exist under the data home. Otherwise
  // nothing is changed.
  if (::stat((*data + "/applications/" + std::string(kDesktopId)).c_str(), &st) != 0)
    return std::unexpected(std::string("the desktop entry is not installed"));
  auto config = config_home();
  if (!config) return std::unexpected(config.error());
  std::string path = *config + "/mimeapps.list";

  GKeyFile* kf = g_key_file_new();
  GError* error = nullptr;
  // KEEP_COMMENTS preserves the comments in the file when it is written back. A missing file is
  // not an error: the key file stays empty and is created on write.
  if (!g_key_file_load_from_file(kf, path.c_str(), static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS), &error)) {
    const bool missing = error && g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
    std::string text = error ? error->message : "unreadable";
    if (error) g_error_free(error);
    if (!missing) {
      g_key_file_free(kf);
      return std::unexpected(path + ": " + text);
    }
  }
  const std::string id(kDesktopId);
  // Ours first; the applications named before stay behind it.
  auto put_first = [&](const char* group, std::string_view type) {
    // Example: an old value "vlc.desktop;app.desktop;" with id app.desktop becomes
    // "app.desktop;vlc.desktop;". The id moves to the front and empty items are dropped.
    std::string value = id + ";";
    gsize n = 0;
    gchar** old = g_key_file_get_string_list(kf, group, std::string(type).c_str(), &n, nullptr);
    for (gsize i = 0; old && i < n; ++i)
      if (id != old[i] && old[i][0] != 0) value += std::string(old[i]) + ";";
    g_strfreev(old);
    g_key_file_set_value(kf, group, std::string(type).c_str(), value.c_str());
  };
  // Both groups get the same list for every type, so the entry becomes the default and is also
  // listed among the added associations.
  for (auto type : kMimeTypes) {
    put_first("Default Applications", type);
    put_first("Added Associations", type);
  }
  gsize size = 0;
  gchar* text = g_key_file_to_data(kf, &size, nullptr);
  g_key_file_free(kf);
  std::string bytes(text, size);
  g_free(text);
  if (auto ok = write_file(path, bytes); !ok) return std::unexpected(path + ": " + ok.error());
  return {};
}

std::string self_exe() {
  char buf[4096];
  // readlink does not add a terminator, so the returned length builds the string. On failure the
  // result is an empty path, which install then writes into the entry.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

shell::Answer cmd_open_default_apps(shell::Invoke&, const lib::NoArgs&) {
  auto entry = install(self_exe());
  if (!entry) return lib::fail(entry.error());
  if (auto ok = set_defaults(); !ok) return lib::fail(ok.error());
  // Where the desktop has its own default-applications settings, open them too, so the
  // user sees the choice and can change it there.
  std::string desktops;
  // XDG_CURRENT_DESKTOP can hold several names separated by ':' (e.g. "ubuntu:GNOME"), so a
  // substring match is used. The first row of the table whose tool is on PATH is launched, and its
  // launch result is ignored.
  if (const char* d = std::getenv("XDG_CURRENT_DESKTOP")) desktops = d;
  struct Settings {
    const char* desktop;
    std::vector<std::string> argv;
  } settings[] = {
      {"GNOME", {"gnome-control-center", "default-apps"}},
      {"KDE", {"systemsettings", "kcm_componentchooser"}},
      {"XFCE", {"xfce4-mime-settings"}},
      {"Cinnamon", {"cinnamon-settings", "default"}},
      {"MATE", {"mate-default-applications-properties"}},
  };
  for (const auto& s : settings) {
    if (desktops.find(s.desktop) == std::string::npos) continue;
    gchar* found = g_find_program_in_path(s.argv[0].c_str());
    if (!found) continue;
    g_free(found);
    (void)platform::launch_detached(s.argv);
    break;
  }
  // Success is reported once the defaults are written, whether or not a settings tool opened.
  return lib::ok_null();
}

bool screen_portal_present(const std::string& address) {
  GError* err = nullptr;
  // An empty address means the session bus. Otherwise a private connection is opened to the given
  // address and set up as a message-bus client.
  GDBusConnection* bus = address.empty()
                             ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err)
                             : g_dbus_connection_new_for_address_sync(
                                   address.c_str(),
                                   static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                   nullptr, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  bool found = false;
  // Owned now, or activatable (a portal is usually started on first use).
  for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
    // Each call waits at most 3000 ms. Only NameHasOwner takes an argument: the name being asked
    // about.
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        std::strcmp(method, "NameHasOwner") == 0 ? g_variant_new("(s)", "org.freedesktop.portal.Desktop") : nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
    // A failed call is not an error, because the other method can still find the portal.
    if (!r) {
      g_clear_error(&err);
      continue;
    }
    if (std::strcmp(method, "NameHasOwner") == 0) {
      gboolean owned = FALSE;
      g_variant_get(r, "(b)", &owned);
      found = owned;
    } else {
      GVariantIter* it = nullptr;
      const char* name = nullptr;
      g_variant_get(r, "(as)", &it);
      while (!found && g_variant_iter_next(it, "&s", &name))
        found = std::strcmp(name, "org.freedesktop.portal.Desktop") == 0;
      g_variant_iter_free(it);
    }
    g_variant_unref(r);
    if (found) break;
  }
  // The connection is released on every path once it is open, including when neither call
  // answered.
  g_object_unref(bus);
  return found;
}

shell::Answer cmd_screen_capture_available(shell::Invoke&, const lib::NoArgs&) {
  return shell::ok(shell::json(screen_portal_present()));
}

}  // namespace desktop
