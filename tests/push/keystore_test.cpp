// The stream key store against a real gnome-keyring-daemon on a private session bus (started
// with dbus-run-session and a throwaway home), and without any bus.
#include "push/keystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "lib/args.h"
#include "platform/process.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

template <class R>
shell::Answer call(shell::Answer (*fn)(shell::Invoke&, const R&), const shell::json& args) {
  shell::Invoke inv;
  inv.command = "test";
  inv.body = args;
  return lib::run_with_args(fn, inv);
}

// What a command answered: its JSON text, or "error: " and its error.
std::string answer(const shell::Answer& a) { return a ? *a : "error: " + a.error(); }

// The stored form is read strictly.
TEST(StreamKeyStore, ReadsTheStoredFormStrictly) {
  struct Case {
    std::string blob;
    std::optional<push::Saved> want;
  } cases[] = {
      {R"({"server":"rtmp://a/live","key":"k1"})", push::Saved{"rtmp://a/live", "k1"}},
      {R"(  {"key":"k2","extra":[1,{"x":2}],"server":"s"} )", push::Saved{"s", "k2"}},
      {R"({"server":"q\"b\\","key":"\u00e9"})", push::Saved{"q\"b\\", "\xC3\xA9"}},
      {R"(["s","k"])", std::nullopt},  // the array form is not ours
      {R"({"server":"s"})", std::nullopt},
      {R"({"server":"s","key":1})", std::nullopt},
      {R"({"server":"s","key":"k","key":"k"})", std::nullopt},
      {R"({"server":"s","key":"k","x":{"a":1,"a":2}})", std::nullopt},
      {R"({"server":"s","key":"k"} x)", std::nullopt},
      {R"({"server":"s","key":"k"}{})", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(push::read_saved(c.blob), c.want) << c.blob;
  EXPECT_EQ(push::write_saved({"q\"b\\", "k"}), R"({"server":"q\"b\\","key":"k"})");
}

// The checks come before any keyring call, so they hold without one.
TEST(StreamKeyStore, RefusesBadIdsAndLongTexts) {
  for (std::string id :
       {std::string(65, 'a'), std::string(), std::string("a b"), std::string("a/b"), std::string("\xC3\xA9")}) {
    EXPECT_EQ(answer(call(push::cmd_push_key_get, {{"id", id}})), "error: id") << id;
    EXPECT_EQ(answer(call(push::cmd_push_key_del, {{"id", id}})), "error: id") << id;
    EXPECT_EQ(answer(call(push::cmd_push_key_set, {{"id", id}, {"server", "s"}, {"key", "k"}})), "error: id") << id;
  }
  EXPECT_EQ(push::stream_key_target(std::string(64, 'Z')).value(), "Orvellascope/stream/" + std::string(64, 'Z'));
  EXPECT_EQ(push::stream_key_target("d-1_x").value(), "Orvellascope/stream/d-1_x");
  std::string blanks(5, ' ');
  for (auto [server, key] : {std::pair{std::string("s"), std::string(1025, 'k')},
                             std::pair{std::string("s"), blanks + std::string(1020, 'k') + blanks},
                             std::pair{std::string(1025, 's'), std::string("k")}}) {
    EXPECT_EQ(answer(call(push::cmd_push_key_set, {{"id", "d1"}, {"server", server}, {"key", key}})),
              "error: too-long");
  }
}

// No session bus: the answers come at once, and nothing is written anywhere.
TEST(StreamKeyStore, WithoutABusNothingIsStored) {
  testutil::TempDir run;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", run.path.c_str(), 1);
  EXPECT_EQ(answer(call(push::cmd_push_key_set, {{"id", "d1"}, {"server", "rtmp://s/live"}, {"key", "k"}})),
            "error: credential");
  EXPECT_EQ(answer(call(push::cmd_push_key_get, {{"id", "d1"}})), "null");
  EXPECT_EQ(answer(call(push::cmd_push_key_del, {{"id", "d1"}})), "null");
  EXPECT_TRUE(std::filesystem::is_empty(run.path));
}

// A private session bus with an unlocked keyring in a throwaway home.
struct Keyring {
  testutil::TempDir home;
  platform::Child session;
  std::string address;

  bool start() {
    std::string run = home / "run";
    std::filesystem::create_directories(run);
    ::chmod(run.c_str(), 0700);
    auto cmd = platform::make_command(
        "dbus-run-session",
        {"--", "sh", "-c",
         // The bus would start a keyring of its own (locked, without the login collection) for
         // a client that asks before ours owns the name: hand the address out only after that.
         "printf %s test-password | gnome-keyring-daemon --foreground --unlock --components=secrets "
         ">/dev/null 2>&1 & "
         "i=0; until dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
         "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; "
         "do i=$((i+1)); [ $i -gt 400 ] && break; sleep 0.05; done; "
         "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat"});
    platform::env_set(cmd, "HOME", home.path);
    platform::env_set(cmd, "XDG_RUNTIME_DIR", run);
    platform::env_set(cmd, "XDG_DATA_HOME", home / ".local/share");
    platform::env_set(cmd, "XDG_CONFIG_HOME", home / ".config");
    platform::env_remove(cmd, "DBUS_SESSION_BUS_ADDRESS");
    platform::env_remove(cmd, "DISPLAY");
    cmd.in = platform::Stdio::Pipe;
    cmd.out = platform::Stdio::Pipe;
    cmd.err = platform::Stdio::Null;
    auto c = platform::spawn(cmd);
    if (!c) return false;
    session = std::move(*c);
    char ch;
    while (::read(session.out.fd, &ch, 1) == 1 && ch != '\n') address += ch;
    if (address.empty()) return false;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    // The daemon takes its name on the bus a moment after it starts.
    for (int i = 0; i < 200; ++i) {
      if (push::key_set("probe", "s", "k")) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  ~Keyring() {
    if (session.pid > 0) (void)platform::kill_tree(session);
  }
  // Whether any file under the home holds the bytes.
  bool home_holds(const std::string& bytes) const {
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.path)) {
      if (!e.is_regular_file()) continue;
      if (testutil::read_file(e.path()).find(bytes) != std::string::npos) return true;
    }
    return false;
  }
};

// Set, get, replace and delete through the real keyring; the key never lies in clear in a file.
TEST(StreamKeyStore, KeepsRecordsInTheKeyring) {
  Keyring keyring;
  ASSERT_TRUE(keyring.start()) << "gnome-keyring-daemon on a private bus did not answer";
  const std::string key = "live_key_\"q\\_4f9a1c";
  EXPECT_EQ(answer(call(push::cmd_push_key_get, {{"id", "never"}})), "null");
  EXPECT_EQ(answer(call(push::cmd_push_key_del, {{"id", "never"}})), "null");

  EXPECT_EQ(
      answer(call(push::cmd_push_key_set,
                  {{"id", "d1"}, {"server", " \t rtmp://a.example/live\xE2\x80\x83"}, {"key", "  " + key + "\n"}})),
      "null");
  std::string got = answer(call(push::cmd_push_key_get, {{"id", "d1"}}));
  EXPECT_EQ(got, R"({"server":"rtmp://a.example/live","key":)" + shell::json(key).dump() + "}");
  EXPECT_FALSE(keyring.home_holds(key));
  EXPECT_FALSE(keyring.home_holds("live_key_"));

  // Another id is another record; setting again replaces.
  EXPECT_EQ(answer(call(push::cmd_push_key_set, {{"id", "d2"}, {"server", "rtmps://b/app"}, {"key", ""}})), "null");
  EXPECT_EQ(answer(call(push::cmd_push_key_set, {{"id", "d1"}, {"server", "rtmp://c/live"}, {"key", "second"}})),
            "null");
  EXPECT_EQ(answer(call(push::cmd_push_key_get, {{"id", "d1"}})), R"({"server":"rtmp://c/live","key":"second"})");
  EXPECT_EQ(answer(call(push::cmd_push_key_get, {{"id", "d2"}})), R"({"server":"rtmps://b/app","key":""})");

  EXPECT_EQ(answer(call(push::cmd_push_key_del, {{"id", "d1"}})), "null");
  EXPECT_EQ(answer(call(push::cmd_push_key_get, {{"id", "d1"}})), "null");
  EXPECT_EQ(answer(call(push::cmd_push_key_get, {{"id", "d2"}})), R"({"server":"rtmps://b/app","key":""})");
}

}  // namespace
