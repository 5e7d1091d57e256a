// The desktop entry and icons for the user, and open_default_apps, in a private home. The
// real xdg-mime reads the defaults back; desktop-file-validate checks the entry.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/desktop.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

using testutil::TempDir;

// Runs a command line and gives its standard output (nullopt when it cannot run or fails).
std::optional<std::string> run(const std::string& line) {
  // popen runs the line through the shell, so callers can use pipes, redirects and command -v.
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  // A signal or a non-zero exit gives nullopt just like a failure to start, so callers cannot tell
  // these apart.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Points every XDG base directory into a fresh temporary root, so installs, the mimeapps list and
// xdg-mime queries never touch the real user's files.
class Desktop : public ::testing::Test {
 protected:
  TempDir root;
  // XDG_CURRENT_DESKTOP is removed so lookups use the plain mimeapps.list and not a
  // desktop-specific one.
  void SetUp() override {
    ::setenv("HOME", root.path.c_str(), 1);
    ::setenv("XDG_DATA_HOME", root.file("data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", root.file("config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", root.file("system").c_str(), 1);  // no system entries
    ::setenv("XDG_CONFIG_DIRS", root.file("system-config").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
  }
  // Calls the command handler the way an invoke from the page would, with only the command name
  // set.
  shell::Answer open_default_apps() {
    shell::Invoke inv;
    inv.command = "open_default_apps";
    return lib::run_with_args(desktop::cmd_open_default_apps, inv);
  }
};

TEST_F(Desktop, EntryAndIconsAreInstalledForTheUser) {
  // The space in the folder name checks that the Exec line quotes the program path.
  const std::string exe = "/opt/Orvellascope 1/bin/orvellascope";
  auto entry = desktop::install(exe);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(*entry, root.file("data/applications/app.quintora.player.desktop"));
  std::string text = testutil::read_file(*entry);
  // Exec must carry the quoted path followed by %F, the field code for a list of files.
  EXPECT_NE(text.find("\nExec=\"/opt/Orvellascope 1/bin/orvellascope\" %F\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=app.quintora.player\n"), std::string::npos);
  EXPECT_NE(text.find("\nMimeType=video/mp4;"), std::string::npos);
  // The validator's combined output must be empty; if the tool is missing or exits non-zero, run
  // gives nullopt and the test records a failure.
  if (auto v = run("command -v desktop-file-validate >/dev/null && desktop-file-validate '" + *entry + "' 2>&1"))
    EXPECT_EQ(*v, "");
  else ADD_FAILURE() << "desktop-file-validate refused the entry (or is missing: scripts/install-deps.sh installs it)";

  // The icons the page uses: the vector icon and two bitmap sizes.
  std::string svg = testutil::read_file(root.file("data/icons/hicolor/scalable/apps/app.quintora.player.svg"));
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  // Each bitmap size must exist and begin with the PNG signature.
  for (const char* size : {"192x192", "512x512"}) {
    std::string png =
        testutil::read_file(root.file(std::string("data/icons/hicolor/") + size + "/apps/app.quintora.player.png"));
    EXPECT_TRUE(png.starts_with("\x89PNG")) << size;
  }

  // Installing again leaves the same files; a moved program gets its new path.
  ASSERT_TRUE(desktop::install(exe));
  // Installing again with the same path must rewrite the entry byte for byte.
  EXPECT_EQ(testutil::read_file(*entry), text);
  ASSERT_TRUE(desktop::install("/usr/local/bin/orvellascope"));
  EXPECT_NE(testutil::read_file(*entry).find("\nExec=\"/usr/local/bin/orvellascope\" %F\n"), std::string::npos);
}

TEST_F(Desktop, DefaultAppsPointAtTheInstalledEntry) {
  // Another player was the default; other types and groups stay as they were.
  fs::create_directories(root.file("config"));
  // The list mixes a comment, another group, an unrelated default and a competing video/mp4
  // default, so the test can check that all of them survive.
  testutil::write_file(root.file("config/mimeapps.list"),
                       "# mine\n[Default Applications]\ntext/plain=gedit.desktop\nvideo/mp4=other.desktop;\n"
                       "[Removed Associations]\nimage/png=x.desktop;\n");
  // Nothing is set to an entry that is not installed.
  auto before = desktop::set_defaults();
  // set_defaults refuses while no entry file exists, so the command has to install the entry
  // before setting defaults.
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "the desktop entry is not installed");

  auto r = open_default_apps();
  ASSERT_TRUE(r) << r.error();
  // On success the command answers with the JSON text null.
  EXPECT_EQ(*r, "null");
  EXPECT_TRUE(fs::exists(root.file("data/applications/app.quintora.player.desktop")));
  std::string list = testutil::read_file(root.file("config/mimeapps.list"));
  // The entry is placed first in the video/mp4 list, ahead of the previous default, which is kept.
  EXPECT_NE(list.find("video/mp4=app.quintora.player.desktop;other.desktop;"), std::string::npos) << list;
  EXPECT_NE(list.find("text/plain=gedit.desktop"), std::string::npos) << list;
  EXPECT_NE(list.find("image/png=x.desktop;"), std::string::npos) << list;
  EXPECT_NE(list.find("# mine"), std::string::npos) << list;

  // The desktop's own tool reads it back.
  for (const char* type : {"video/mp4", "video/x-matroska", "audio/flac", "audio/mpeg"}) {
    // xdg-mime reads the same XDG variables set in SetUp, so it sees only the private list.
    auto got = run(std::string("xdg-mime query default ") + type);
    ASSERT_TRUE(got) << "xdg-mime failed for " << type;
    EXPECT_EQ(*got, "app.quintora.player.desktop") << type;
  }
  // A second call changes nothing and still answers null.
  ASSERT_TRUE(open_default_apps());
  // A second run must leave the list byte for byte unchanged, so no duplicate entries are added.
  EXPECT_EQ(testutil::read_file(root.file("config/mimeapps.list")), list);
}

TEST_F(Desktop, FailuresAreNeverAnsweredAsSuccess) {
  // Each case turns one of the two folders into a regular file, so creating anything beneath it
  // fails.
  struct Case {
    const char* name;
    std::string data, config;
  } cases[] = {
      {"data folder is a file", "blocker", "config"},
      {"config folder is a file", "data", "blocker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    testutil::write_file(home.file("blocker"), "x");
    ::setenv("XDG_DATA_HOME", home.file(c.data).c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.file(c.config).c_str(), 1);
    // The failure must come back as an error carrying a message, never as a null success.
    auto r = open_default_apps();
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
  }
}

}  // namespace

// The screen-sharing check asks a real bus: a private dbus-daemon without the portal says no;
// once a connection owns the portal's name, yes.
TEST(ScreenPortal, FoundOnlyWhenTheBusHasIt) {
  // The bus config listens in the temporary folder and lets any connection own any name, so the
  // test's own connection can take the portal's name later.
  TempDir d;
  std::string conf = d.path + "/bus.conf";
  {
    std::ofstream f(conf);
    f << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:dir="
      << d.path
      << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  }
  // With --print-address=1 and --print-pid=1 the daemon writes its address and then its pid to
  // standard output, one per line, which the two fgets calls read in that order.
  FILE* p = ::popen(("dbus-daemon --config-file=" + conf + " --nofork --print-address=1 --print-pid=1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512] = {0};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  std::string address(line);
  while (!address.empty() && address.back() == '\n') address.pop_back();
  char pid_line[64] = {0};
  ASSERT_NE(std::fgets(pid_line, sizeof pid_line, p), nullptr);
  const pid_t pid = static_cast<pid_t>(std::atoi(pid_line));

  // Before anything owns the portal name the check says no, and an address with no bus behind it
  // also says no.
  EXPECT_FALSE(desktop::screen_portal_present(address));
  EXPECT_FALSE(desktop::screen_portal_present("unix:path=" + d.path + "/no-such-bus"));

  GError* err = nullptr;
  // The connection authenticates and registers with the bus, which RequestName below needs.
  GDBusConnection* own = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  ASSERT_NE(own, nullptr) << (err ? err->message : "");
  // RequestName with flags 0 makes this connection the owner of the portal's well-known name.
  GVariant* r =
      g_dbus_connection_call_sync(own, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
  ASSERT_NE(r, nullptr) << (err ? err->message : "");
  g_variant_unref(r);
  EXPECT_TRUE(desktop::screen_portal_present(address));
  // The connection is dropped and the daemon sent SIGTERM; pclose then waits for it to exit.
  g_object_unref(own);
  ::kill(pid, SIGTERM);
  ::pclose(p);
}
