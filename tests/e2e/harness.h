// End-to-end harness: a private X server with a window manager, programs started with
// their output on pipes, and a small W3C WebDriver client for WebKitWebDriver.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace e2e {

using json = nlohmann::json;

struct Display {
  // Starts Xvfb (and openbox, when installed) once per test program.
  static const std::string& name();
  // The address of a session bus of this test program's own (started with the display; empty
  // when dbus-daemon did not start).
  static const std::string& bus();
};

struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
};

// The environment of a GUI program under test: private runtime, data and config folders, the
// test program's display and session bus.
std::map<std::string, std::string> gui_env(const std::string& root);

class Program {
 public:
  Program(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const std::string& cwd = "");
  ~Program();
  Program(const Program&) = delete;
  // The next output line, or nullopt when none arrives in time or the output ended.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The next line that starts with `prefix` (others are skipped).
  std::optional<std::string> line_starting(const std::string& prefix,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Exit code (128 + signal when killed), waiting up to `timeout`; nullopt when still running.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void kill9();
  pid_t pid() const { return pid_; }
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  std::string err_path_;
  std::optional<int> code_;
};

// Minimal W3C WebDriver client over 127.0.0.1.
class WebDriver {
 public:
  explicit WebDriver(const std::map<std::string, std::string>& env);
  ~WebDriver();
  // Starts a session on `binary` (launched by the driver with --automation).
  // `browser_options` are added to the session's "webkitgtk:browserOptions" (for example
  // "certificates": [{"host", "certificateFile"}], a server certificate the web view trusts).
  bool new_session(const std::string& binary, const std::vector<std::string>& args = {"--automation"},
                   const json& browser_options = json::object());
  // Ends the session and the program, then waits for the web engine's helper processes to
  // end by themselves: the network process writes the page's storage to disk on its way out,
  // so a program started next reads what this one stored.
  void end_session();
  // Runs a script (a returned promise is awaited) and gives its value or the error.
  json execute(const std::string& script, const json& args = json::array());
  std::string url();
  // W3C input actions (key and pointer sources), then their release.
  json actions(const json& sources);
  void release_actions();
  // A screenshot of the page as PNG bytes (empty on failure).
  std::string screenshot();
  pid_t driver_pid() const;
  // What the driver and the program it started wrote on standard error so far.
  std::string driver_stderr() const;
  std::string last_error;

 private:
  json request(const std::string& method, const std::string& path, const json& body, int timeout_s = 60);
  int port_ = 0;
  std::unique_ptr<Program> driver_;
  std::string session_;
  std::string binary_;
};

// Children of `parent` whose program is `exe`.
std::vector<pid_t> children_running(pid_t parent, const std::string& exe);

// ---- Helpers the page tests share -------------------------------------------------------

// Runs `script` (which returns a value) until `ok` accepts its value or `timeout` passes;
// answers the last value. The cap only guards against a hang: it is no timing check.
json poll(WebDriver& wd, const std::string& script, const std::function<bool(const json&)>& ok,
          std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Polls until `script` answers `want`; answers the last value.
json wait_for(WebDriver& wd, const std::string& script, const json& want,
              std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Polls until the expression `expr` is truthy.
bool until(WebDriver& wd, const std::string& expr, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Polls until `script` (statements ending in a return) answers true.
bool until_script(WebDriver& wd, const std::string& script,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Runs the statements `before`, reloads the page and waits until the new page — not the old
// one, which can still answer for a while after `location.reload()` — makes `ready` truthy.
bool reload_page(WebDriver& wd, const std::string& before, const std::string& ready,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));
// The value of a numeric expression, or -1 when it is not a number.
double number(WebDriver& wd, const std::string& expr);

// WebDriver's code points for the named keys (UTF-8).
inline const std::string kArrowLeft = "\xEE\x80\x92", kArrowUp = "\xEE\x80\x93", kArrowRight = "\xEE\x80\x94",
                         kArrowDown = "\xEE\x80\x95", kEscape = "\xEE\x80\x8C", kShift = "\xEE\x80\x88";
// Presses the keys together (in order) and lets them go (in reverse order).
void press(WebDriver& wd, const std::vector<std::string>& keys);
// A left click at a viewport position.
void click_at(WebDriver& wd, int x, int y);
// Clicks the centre of the first element `selector` finds whose text contains `text` (any
// text when empty), scrolled into view first; false when there is none.
bool click(WebDriver& wd, const std::string& selector, const std::string& text = "");

// Pictures for looking at the screens, kept only when OVS_E2E_SHOTS names a folder:
// `shot` is the page as WebDriver draws it; `screen_shot` is the X server's picture (what the
// compositor drew, video and overlays included). Both let two frames be drawn first.
void shot(WebDriver& wd, const std::string& name);
void screen_shot(WebDriver& wd, const std::string& name);

// A test clip made by ffmpeg: testsrc2 at `size` and `rate`, H.264 with a key frame every
// second, and a 440 Hz AAC tone unless `sound` is false. Answers ffmpeg's errors, empty on success.
std::string make_clip(const std::string& out, int seconds, bool sound = true, const std::string& size = "320x240",
                      int rate = 25);

}  // namespace e2e
