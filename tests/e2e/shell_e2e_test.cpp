// The shell end to end: real X server and window manager, real WebKit, real processes.
// The demo program (tests/shell/demo) reports what its page saw; WebDriver drives both
// the demo and the player itself.
#include <locale.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "harness.h"

namespace fs = std::filesystem;
using namespace e2e;
using namespace std::chrono_literals;

namespace {

const std::string kDemo = OVS_SHELL_DEMO;
const std::string kWebProcess = WEBKIT_WEB_PROCESS;

json report(Program& p, const std::string& phase, std::chrono::milliseconds timeout = 90s) {
  for (;;) {
    auto l = p.line_starting("REPORT ", timeout);
    if (!l) return json();
    json j = json::parse(l->substr(7));
    if (j["phase"] == phase) return j["data"];
  }
}

void need_display() {
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
}

}  // namespace

TEST(ShellDemo, BridgePolicyEventsReloadAndSecondLaunch) {
  need_display();
  TempDir root, work;
  auto env = gui_env(root.path);
  Program first({kDemo}, env);

  json r = report(first, "main");
  ASSERT_FALSE(r.is_null()) << first.stderr_text();
  // The policy keeps the page's inline script from running; the bridge script still runs.
  EXPECT_EQ(r["inlineRan"], false);
  EXPECT_EQ(r["bridgeFrozen"], true);
  // Command round trips: JSON, nothing, raw bytes with a header, errors.
  EXPECT_EQ(r["echo"], json({{"ok", {{"a", 1}, {"s", "h\u00e9llo \"q\""}}}}));
  EXPECT_EQ(r["noArgs"], json({{"ok", nullptr}}));
  EXPECT_EQ(r["raw"]["ok"], json({{"len", 4}, {"sum", 256}, {"name", "a%20b"}, {"type", "application/octet-stream"}}));
  EXPECT_EQ(r["fail"], json({{"err", "boom: the error text"}}));
  EXPECT_EQ(r["notFound"], json({{"err", "Command no_such_command not found"}}));
  EXPECT_EQ(r["messageRefused"]["err"], "message dialogs are not available to the page");
  // Calls without the bridge key are refused and nothing runs.
  EXPECT_EQ(r["wrongKey"], "403 invalid bridge key");
  EXPECT_EQ(r["noKey"], "403 invalid bridge key");
  // JSON calls go as messages with a reply, under the same check; names arrive intact.
  EXPECT_EQ(r["viaMessage"], true);
  EXPECT_EQ(r["messageWrongKey"], "0invalid bridge key");
  EXPECT_EQ(r["messageMalformed"], "0invalid bridge key");
  EXPECT_EQ(r["oddName"], json({{"err", "Command no such?/cmd#%41 not found"}}));
  // An event from a worker thread arrives with its payload intact.
  EXPECT_EQ(r["event"], json({{"n", 7}, {"text", "</script>\"'`${x}\\"}}));
  EXPECT_EQ(r["unlisten"], 0);
  // Window operations from a worker thread reach the UI thread.
  EXPECT_EQ(r["window"]["ok"]["width"], 640);
  EXPECT_EQ(r["window"]["ok"]["height"], 400);
  EXPECT_GE(r["window"]["ok"]["monitors"].get<int>(), 1);
  // Unknown asset, new window.
  EXPECT_EQ(r["missingAsset"], 404);
  EXPECT_EQ(r["newWindow"], true);

  // Leaving the asset origin is refused.
  json nav = report(first, "navigation");
  EXPECT_EQ(nav["href"], "ovs://localhost/app/index.html");

  // A call still running across a reload is answered without harm; the new page works.
  json after = report(first, "reloaded");
  EXPECT_EQ(after["echo"], json({{"ok", {{"after", "reload"}}}}));
  EXPECT_EQ(after["inlineRan"], false);
  ASSERT_FALSE(report(first, "listening").is_null());

  // A second launch hands its files to the first one and ends with 0.
  Program second({kDemo, "movie one.mkv", "-x", "/tmp/b.srt"}, env, work.path);
  EXPECT_EQ(second.wait(60s), 0);
  auto handed = first.line_starting("SECOND ", 60s);
  ASSERT_TRUE(handed);
  json h = json::parse(handed->substr(7));
  EXPECT_EQ(h["argv"], json({kDemo, "movie one.mkv", "-x", "/tmp/b.srt"}));
  EXPECT_EQ(h["cwd"], work.path);
  json files = report(first, "open-files");
  EXPECT_EQ(files, json({"movie one.mkv", "-x", "/tmp/b.srt"}));
  // Window calls after the loop ended fail fast instead of waiting for it.
  EXPECT_EQ(first.line_starting("AFTER-LOOP ", 60s), "AFTER-LOOP event loop closed / event loop closed");
  EXPECT_EQ(first.wait(60s), 0);
  EXPECT_EQ(first.stderr_text().find("runtime error"), std::string::npos) << first.stderr_text();
}

TEST(ShellDemo, StaleSocketAfterKill9) {
  need_display();
  TempDir root;
  auto env = gui_env(root.path);
  {
    Program killed({kDemo}, env);
    ASSERT_FALSE(report(killed, "listening").is_null()) << killed.stderr_text();
    killed.kill9();
  }
  std::string sock = root.path + "/run/app.quintora.player.demo/instance.sock";
  ASSERT_TRUE(fs::exists(sock));

  Program next({kDemo}, env);
  ASSERT_FALSE(report(next, "listening").is_null()) << next.stderr_text();
  Program second({kDemo, "/tmp/after.mkv"}, env);
  EXPECT_EQ(second.wait(60s), 0);
  EXPECT_EQ(report(next, "open-files"), json({"/tmp/after.mkv"}));
  EXPECT_EQ(next.wait(60s), 0);
}

TEST(ShellDemo, WebProcessCrashRunsTheHookAndReloads) {
  need_display();
  TempDir root;
  auto env = gui_env(root.path);
  env["OVS_DEMO_PAGE"] = "app/plain.html";
  Program demo({kDemo}, env);
  ASSERT_FALSE(report(demo, "loaded").is_null()) << demo.stderr_text();
  std::vector<pid_t> web;
  for (int i = 0; i < 100 && web.empty(); ++i) {
    web = children_running(demo.pid(), kWebProcess);
    if (web.empty()) usleep(50000);
  }
  ASSERT_FALSE(web.empty()) << "no web process under the demo";
  for (pid_t p : web) kill(p, SIGKILL);
  EXPECT_TRUE(demo.line_starting("CRASH-HOOK", 60s));
  EXPECT_EQ(report(demo, "loaded"), json({{"href", "ovs://localhost/app/plain.html"}}));
}

TEST(ShellDemo, OpenDialogIsAsynchronous) {
  need_display();
  TempDir root;
  std::ofstream(root.path + "/pick me.mkv") << "x";
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  env["OVS_DEMO_PAGE"] = "app/bench.html";
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(kDemo)) << wd.last_error;
  wd.execute(
      "window.__pick = 'pending'; window.__OVS__.open({title: 'Pick'}).then(v => window.__pick = v,"
      " e => window.__pick = 'error: ' + e); return 1");
  // While the dialog is up the loop keeps serving commands (no nested loop).
  EXPECT_EQ(wd.execute("return window.__OVS__.invoke('echo', {still: 'served'})"), json({{"still", "served"}}));
  EXPECT_EQ(wd.execute("return window.__pick"), "pending");
  // Type a path into the file chooser and accept it.
  std::string path = root.path + "/pick me.mkv";
  json got;
  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    Program(args, env).wait(30s);
  };
  auto answered = [&] {
    for (int i = 0; i < 10; ++i) {
      got = wd.execute("return window.__pick");
      if (got != "pending") return true;
      usleep(100000);
    }
    return false;
  };
  for (int attempt = 0; attempt < 3 && got != path; ++attempt) {
    Program find({"xdotool", "search", "--sync", "--name", "^Pick$"}, env);
    auto wid = find.line(15s);
    if (!wid || wid->empty()) continue;
    xdo({"windowactivate", "--sync", *wid});
    xdo({"key", "ctrl+l"});
    usleep(300000);
    xdo({"type", "--delay", "20", path});
    usleep(700000);
    xdo({"key", "Return"});  // the first may only close the completion list
    if (answered()) break;
    xdo({"key", "Return"});
    if (answered()) break;
  }
  EXPECT_EQ(got, path);
}

TEST(ShellDemo, DroppedFilesArriveAsPaths) {
  need_display();
  TempDir root;
  std::string a = root.path + "/a b.mkv", b = root.path + "/c.srt";
  std::ofstream(a) << "x";
  std::ofstream(b) << "x";
  auto env = gui_env(root.path);
  env["OVS_DEMO_PAGE"] = "app/plain.html";
  Program demo({kDemo}, env);
  ASSERT_FALSE(report(demo, "loaded").is_null()) << demo.stderr_text();
  Program source({OVS_DRAG_SOURCE, a, b}, env);
  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    Program p(args, env);
    auto l = p.line(15s);
    p.wait(15s);
    return l.value_or("");
  };
  std::string src = xdo({"search", "--sync", "--name", "^Drag source$"});
  std::string dst = xdo({"search", "--sync", "--name", "^Shell demo$"});
  ASSERT_FALSE(src.empty());
  ASSERT_FALSE(dst.empty());
  auto drag = [&] {
    xdo({"mousemove", "--sync", "--window", src, "100", "100"});
    xdo({"mousedown", "1"});
    for (int i = 1; i <= 10; ++i) {
      xdo({"mousemove", "--window", src, std::to_string(100 + 10 * i), std::to_string(100 + 10 * i)});
      usleep(30000);
    }
    for (int i = 0; i <= 10; ++i) {
      xdo({"mousemove", "--window", dst, std::to_string(300 + 5 * i), std::to_string(200 + 3 * i)});
      usleep(50000);
    }
    xdo({"mouseup", "1"});
  };
  json paths = json::array({a, b});
  // A loaded machine can miss the drag threshold: try the gesture again when nothing came.
  json entered;
  for (int attempt = 0; attempt < 3 && entered.is_null(); ++attempt) {
    drag();
    entered = report(demo, "drag-enter", 20s);
  }
  EXPECT_EQ(entered, paths);
  EXPECT_EQ(report(demo, "drag-drop"), paths);
}

TEST(ShellDemo, CloseRequestsGoThroughTheWindowEventHook) {
  need_display();
  TempDir root;
  auto env = gui_env(root.path);
  env["OVS_DEMO_PAGE"] = "app/plain.html";
  Program demo({kDemo}, env);
  ASSERT_FALSE(report(demo, "loaded").is_null()) << demo.stderr_text();
  // Ask the way a window manager does (WM_DELETE_WINDOW through _NET_CLOSE_WINDOW).
  auto ask_close = [&] { Program({"wmctrl", "-c", "Shell demo"}, env).wait(15s); };
  ask_close();
  EXPECT_EQ(demo.line_starting("EVENT close-requested", 30s), "EVENT close-requested held");
  EXPECT_FALSE(demo.wait(1s));  // still open
  ask_close();
  EXPECT_EQ(demo.line_starting("EVENT close-requested", 30s), "EVENT close-requested allowed");
  EXPECT_TRUE(demo.line_starting("EVENT destroyed", 30s));
  EXPECT_EQ(demo.wait(60s), 0);
}

// A clip with sound started from script, with no user gesture, is not refused: the player
// starts files the user opened without a click.
TEST(ShellDemo, ScriptedPlayWithSoundIsAllowed) {
  need_display();
  TempDir root;
  auto env = gui_env(root.path);
  env["OVS_DEMO_PAGE"] = "app/autoplay.html";
  Program demo({kDemo}, env);
  json r = report(demo, "autoplay");
  ASSERT_FALSE(r.is_null()) << demo.stderr_text();
  EXPECT_NE(r["play"], "NotAllowedError");
  EXPECT_EQ(r["play"], "started");
  EXPECT_EQ(r["muted"], false);
  EXPECT_TRUE(demo.line_starting("EVENT destroyed", 30s));
  EXPECT_EQ(demo.wait(60s), 0);
}

TEST(ShellDemo, WebDriverSessionOnTheShell) {
  need_display();
  TempDir root;
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  env["OVS_DEMO_PAGE"] = "app/bench.html";
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(kDemo)) << wd.last_error;
  EXPECT_EQ(wd.url(), "ovs://localhost/app/bench.html");
  EXPECT_EQ(wd.execute("return window.__OVS__.invoke('echo', {x: [1, 'two']})"), json({{"x", {1, "two"}}}));
  // Scripts inserted by the page are held to the policy.
  EXPECT_EQ(wd.execute("const s = document.createElement('script'); s.textContent = 'window.__inl = 1';"
                       "document.head.appendChild(s); return window.__inl === undefined"),
            true);
}

// ---------------------------------------------------------------------------
// The player itself.

#ifdef OVS_PLAYER
namespace {
const std::string kPlayer = OVS_PLAYER;

json invoke(WebDriver& wd, const std::string& cmd, const std::string& args_js) {
  return wd.execute(
      "return window.__OVS__.invoke(arguments[0], " + args_js + ").then(v => ({ok: v}), e => ({err: String(e)}))",
      json::array({cmd}));
}
}  // namespace

TEST(Player, PageCommandsEventsAndSecondLaunch) {
  need_display();
  TempDir root, work;
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(kPlayer)) << wd.last_error;

  // The page comes from the asset table under the shell's origin.
  EXPECT_EQ(wd.url(), "ovs://localhost/app/index.html");
  EXPECT_EQ(wd.execute("return typeof window.__OVS__"), "object");
  EXPECT_EQ(wd.execute("return fetch('/app/index.html').then(r => r.status)"), 200);
  EXPECT_EQ(wd.execute("return fetch('/app/no-such-file.js').then(r => r.status)"), 404);
  // The policy blocks an inline script.
  EXPECT_EQ(wd.execute("const s = document.createElement('script'); s.textContent = 'window.__inl = 1';"
                       "document.head.appendChild(s); return window.__inl === undefined"),
            true);

  // The window opens at 1280 x 760 and the window manager keeps it at 480 x 320 or more.
  {
    auto pids = children_running(wd.driver_pid(), kPlayer);
    ASSERT_EQ(pids.size(), 1u);
    Program find({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pids[0])}, env);
    auto wid = find.line(15s);
    ASSERT_TRUE(wid && !wid->empty());
    auto geometry = [&] {
      Program g({"xdotool", "getwindowgeometry", *wid}, env);
      auto l = g.line_starting("  Geometry: ", 15s);
      return l ? l->substr(12) : "";
    };
    EXPECT_EQ(geometry(), "1280x760");
    // The window carries the page's icon.
    Program icon({"xprop", "-id", *wid, "_NET_WM_ICON"}, env);
    auto icon_line = icon.line(15s);
    ASSERT_TRUE(icon_line);
    EXPECT_TRUE(icon_line->starts_with("_NET_WM_ICON(CARDINAL) = ")) << *icon_line;
    Program({"xdotool", "windowsize", "--sync", *wid, "100", "100"}, env).wait(15s);
    std::string small = geometry();
    unsigned w = 0, h = 0;
    ASSERT_EQ(std::sscanf(small.c_str(), "%ux%u", &w, &h), 2) << small;
    EXPECT_GE(w, 480u);
    EXPECT_GE(h, 320u);
  }

  // A command round trip, a raw-bytes call and an unknown command.
  json mon = invoke(wd, "win_monitors", "{}");
  ASSERT_TRUE(mon.contains("ok")) << mon.dump();
  json raw = invoke(wd, "win_title", "new Uint8Array([1, 2, 3])");
  ASSERT_TRUE(raw.contains("err")) << raw.dump();
  EXPECT_NE(raw["err"].get<std::string>().find("win_title"), std::string::npos) << raw.dump();
  EXPECT_EQ(invoke(wd, "no_such_command", "{}"), json({{"err", "Command no_such_command not found"}}));
  // Through the page's bridge: deeply nested arguments are refused before they are parsed (the
  // page's own JSON.stringify gives up long before 100,000 levels; 200 KB documents go to the
  // decoder in shell_core_test), a NUL in a path by the argument reader; the program answers on.
  EXPECT_EQ(invoke(wd, "probe", "(() => { let v = 0; for (let i = 0; i < 5000; i++) v = [v]; return {path: v}; })()"),
            json({{"err", "invalid args for command `probe`: nested deeper than 64 levels"}}));
  EXPECT_EQ(invoke(wd, "read_small_file", "{path: '/etc/shadow\\u0000.srt'}"),
            json({{"err",
                   "invalid args `path` for command `read_small_file`: invalid value: string "
                   "\"/etc/shadow\\u0000.srt\", expected a string without NUL characters"}}));
  EXPECT_TRUE(invoke(wd, "win_monitors", "{}").contains("ok"));

  // "Default apps": the player's own entry is installed for the user and made the default
  // of the media types (no settings tool of a desktop here).
  EXPECT_EQ(invoke(wd, "open_default_apps", "{}"), json({{"ok", nullptr}}));
  {
    std::ifstream entry(root.path + "/data/applications/app.quintora.player.desktop");
    std::string text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\nExec=\"" + fs::canonical(kPlayer).string() + "\" %F\n"), std::string::npos) << text;
    std::ifstream list(root.path + "/config/mimeapps.list");
    std::string defaults((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
    EXPECT_NE(defaults.find("video/mp4=app.quintora.player.desktop;"), std::string::npos) << defaults;
  }

  // A second launch hands its files over as "open-files" and ends with 0.
  std::ofstream(work.path + "/clip.mkv") << "x";
  wd.execute("window.__files = []; window.__OVS__.listen('open-files', p => window.__files.push(p)); return 1");
  Program second({kPlayer, "clip.mkv", "--flag", "missing.mkv"}, env, work.path);
  EXPECT_EQ(second.wait(60s), 0) << second.stderr_text();
  json got;
  for (int i = 0; i < 200; ++i) {
    got = wd.execute("return window.__files");
    if (got.is_array() && !got.empty()) break;
    usleep(50000);
  }
  EXPECT_EQ(got, json::array({json::array({work.path + "/clip.mkv"})}));

  // A name that is not UTF-8 reaches the running instance byte for byte; the page cannot
  // open it by name, so the log says which file was left out.
  std::ofstream(work.path + "/caf\xE9.mkv") << "x";
  wd.execute("window.__files = []; return 1");
  Program latin1({kPlayer, "caf\xE9.mkv", "clip.mkv"}, env, work.path);
  EXPECT_EQ(latin1.wait(60s), 0) << latin1.stderr_text();
  for (int i = 0; i < 200; ++i) {
    got = wd.execute("return window.__files");
    if (got.is_array() && !got.empty()) break;
    usleep(50000);
  }
  EXPECT_EQ(got, json::array({json::array({work.path + "/clip.mkv"})}));
  std::string logged = "not opened (its name is not valid UTF-8): " + work.path + "/caf\\xE9.mkv";
  for (int i = 0; i < 100 && wd.driver_stderr().find(logged) == std::string::npos; ++i) usleep(50000);
  EXPECT_NE(wd.driver_stderr().find(logged), std::string::npos) << wd.driver_stderr();

  // A kill -9 leaves the socket behind; the next start cleans it up and serves again.
  auto pids = children_running(wd.driver_pid(), kPlayer);
  ASSERT_EQ(pids.size(), 1u);
  kill(pids[0], SIGKILL);
  std::string sock = root.path + "/run/app.quintora.player/instance.sock";
  for (int i = 0; i < 100 && !children_running(wd.driver_pid(), kPlayer).empty(); ++i) usleep(50000);
  ASSERT_TRUE(fs::exists(sock));

  WebDriver wd2(env);
  ASSERT_TRUE(wd2.new_session(kPlayer)) << wd2.last_error;
  EXPECT_EQ(wd2.execute("return typeof window.__OVS__"), "object");
  wd2.execute("window.__files = []; window.__OVS__.listen('open-files', p => window.__files.push(p)); return 1");
  Program third({kPlayer, work.path + "/clip.mkv"}, env);
  EXPECT_EQ(third.wait(60s), 0) << third.stderr_text();
  for (int i = 0; i < 200; ++i) {
    got = wd2.execute("return window.__files");
    if (got.is_array() && !got.empty()) break;
    usleep(50000);
  }
  EXPECT_EQ(got, json::array({json::array({work.path + "/clip.mkv"})}));
}

// Under a comma-decimal locale (GTK applies the user's locale at start-up) the numbers
// handed to ffmpeg still use a decimal point: a converted stream that
// starts past 0 s, or with a frame-rate cap, has a body.
TEST(Player, ConvertedStreamsUnderACommaDecimalLocale) {
  need_display();
  if (locale_t l = newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr)) freelocale(l);
  else GTEST_SKIP() << "SKIPPED: the locale de_DE.UTF-8 is not generated (scripts/install-deps.sh makes it)";
  TempDir root, work;
  std::string clip = work.path + "/clip.mp4";
  ASSERT_EQ(Program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=4", "-f",
                     "lavfi", "-i", "sine=frequency=440:duration=4", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                     "aac", "-shortest", clip},
                    {})
                .wait(120s),
            0);
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  env["LC_ALL"] = "de_DE.UTF-8";
  env["LANG"] = "de_DE.UTF-8";
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(kPlayer)) << wd.last_error;
  struct Case {
    const char* mode;
    double start;
    int fps;
  };
  for (const Case& c : {Case{"remux", 1.5, 0}, Case{"transcode", 1.25, 30}, Case{"transcode", 0, 30}}) {
    SCOPED_TRACE(std::string(c.mode) + " from " + std::to_string(c.start) + " fps " + std::to_string(c.fps));
    json args = {{"path", clip}, {"mode", c.mode}, {"start", c.start}};
    if (c.fps) args["fps"] = c.fps;
    json got = wd.execute(
        "return window.__OVS__.invoke('media_url', arguments[0])"
        ".then(u => fetch(u)).then(r => r.arrayBuffer()).then(b => ({ok: b.byteLength}), e => ({err: String(e)}))",
        json::array({args}));
    ASSERT_TRUE(got.contains("ok")) << got.dump();
    EXPECT_GT(got["ok"].get<long>(), 10000) << got.dump();
  }
}

// A raw body from the page (save_bytes) is read off the UI thread and streamed to the file.
TEST(Player, SaveBytesStreamsTheBodyToTheFile) {
  need_display();
  TempDir root;
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(kPlayer)) << wd.last_error;
  constexpr long kSize = 48L << 20;
  json got = wd.execute(
      "const b = new Uint8Array(arguments[0]); for (let i = 0; i < b.length; i += 4096) b[i] = (i >> 12) & 255;"
      "return window.__OVS__.invoke('save_bytes', b, {headers: {'x-name': 'rec%20one.webm'}})"
      ".then(v => ({ok: v}), e => ({err: String(e)}))",
      json::array({kSize}));
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  std::string path = got["ok"];
  EXPECT_EQ(path, root.path + "/home/Downloads/Orvellascope/rec one.webm");
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(static_cast<long>(bytes.size()), kSize);
  bool same = true;
  for (long i = 0; i < kSize && same; ++i)
    same = static_cast<unsigned char>(bytes[i]) == (i % 4096 == 0 ? ((i >> 12) & 255) : 0);
  EXPECT_TRUE(same);
  // A JSON call to it is refused, the page's stream of another call is not read as bytes.
  got = invoke(wd, "save_bytes", "{}");
  EXPECT_EQ(got, json({{"err", "expected raw bytes"}}));
}
#endif
