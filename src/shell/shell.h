// The desktop web-view shell as the rest of the program sees it.
//
// Everything in this header is free of GTK so that the headless command host and
// the tests can build an application handle without a display. The GTK/WebKit
// implementation lives in gtk_shell.cpp (library ovs_shell_gtk).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

template <class T>
using Result = std::expected<T, std::string>;

// ---------------------------------------------------------------------------
// Answers

// What a command answers: JSON text of the value, or an error text.
using Answer = std::expected<std::string, std::string>;

// The three ways a command answers: a value, null, or an error text.
inline Answer ok(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }
inline Answer ok(const ordered_json& v) { return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }
inline Answer ok_null() { return std::string("null"); }
inline Answer fail(std::string text) { return std::unexpected(std::move(text)); }

// Turns an expected value into an answer with `encode` for the value.
template <class T, class F>
Answer answer_of(const std::expected<T, std::string>& r, F encode) {
  if (!r) return std::unexpected(r.error());
  return ok(encode(*r));
}

// How deep a call's JSON arguments may nest. Every command takes a flat record, so this
// is far above any real call and far below what would exhaust a thread's stack.
inline constexpr std::size_t kMaxArgsDepth = 64;

// The nesting depth of a JSON text (arrays and objects), counted without parsing, so that
// a document nested a hundred thousand levels deep is measured without recursion.
std::size_t json_depth(std::string_view text);

// Refuses a call's JSON text nested deeper than kMaxArgsDepth:
// "invalid args for command `cmd`: nested deeper than 64 levels".
Result<void> check_args_depth(std::string_view command, std::string_view text);

// Decodes a call's JSON arguments: the depth check first, then the parser ("invalid JSON
// arguments: <parser's reason>" for a text that is not JSON).
Result<json> parse_args(std::string_view command, std::string_view text);

// The one-shot answer channel of one call. Copies share one channel; the first
// answer wins and every later one is dropped (and reported on stderr, since it
// is a program fault). When the last copy goes away unanswered, the call is
// answered "internal error" so that the page never waits forever.
class Resolver {
 public:
  using Sink = std::function<void(Answer)>;
  Resolver() = default;
  explicit Resolver(Sink sink);

  void resolve(const json& value) const;
  void resolve(const ordered_json& value) const;
  // Already-encoded JSON text (large answers written straight into a string).
  void resolve_json_text(std::string text) const;
  void reject(std::string error) const;
  void answer(Answer a) const;
  bool answered() const;

 private:
  struct Channel;
  std::shared_ptr<Channel> ch_;
};

// ---------------------------------------------------------------------------
// Window operations. Positions and sizes are physical pixels unless a name says
// logical. Each call is a request to the UI thread; called from another thread it
// posts the request and waits for the answer.

struct Position {
  int x = 0;
  int y = 0;
  bool operator==(const Position&) const = default;
};
struct Size {
  unsigned width = 0;
  unsigned height = 0;
  bool operator==(const Size&) const = default;
};
struct Rect {
  Position position;
  Size size;
  bool operator==(const Rect&) const = default;
};
struct Monitor {
  std::string name;
  Position position;   // physical
  Size size;           // physical
  Rect work_area;      // physical
  double scale = 1.0;  // physical pixels per logical pixel
  bool operator==(const Monitor&) const = default;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;

  virtual Result<Position> outer_position() = 0;
  virtual Result<Size> outer_size() = 0;
  virtual Result<Size> inner_size() = 0;
  virtual Result<double> scale_factor() = 0;
  virtual Result<void> set_position(Position p) = 0;  // outer position
  virtual Result<void> set_size(Size s) = 0;          // inner size, physical
  virtual Result<void> set_min_size(std::optional<Size> logical) = 0;
  virtual Result<void> center() = 0;

  virtual Result<bool> is_maximized() = 0;
  virtual Result<void> maximize() = 0;
  virtual Result<void> unmaximize() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Result<void> set_fullscreen(bool on) = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;

  virtual Result<bool> is_always_on_top() = 0;
  virtual Result<void> set_always_on_top(bool on) = 0;
  virtual Result<bool> is_decorated() = 0;
  virtual Result<void> set_decorations(bool on) = 0;
  virtual Result<void> set_shadow(bool on) = 0;
  virtual Result<void> set_title(const std::string& title) = 0;
  virtual Result<void> set_opacity(double alpha) = 0;  // 0..1 on the toplevel
  virtual Result<void> start_dragging() = 0;

  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;

  // Asks the window to close (goes through the window-event handler, which may hold it).
  virtual Result<void> close() = 0;
  // Closes without asking the handler.
  virtual Result<void> destroy() = 0;
};

// Window events handed to the window-event hook, on the UI thread.
enum class WindowEventKind { Moved, Resized, CloseRequested, Destroyed, Focused, ScaleFactorChanged };
struct WindowEvent {
  WindowEventKind kind;
  Position position;     // Moved
  Size size;             // Resized
  bool focused = false;  // Focused
  // CloseRequested: set to true by the handler to keep the window open.
  std::shared_ptr<std::atomic<bool>> prevent_close = std::make_shared<std::atomic<bool>>(false);
};

// ---------------------------------------------------------------------------
// The application handle: managed states, events, windows.

class App {
 public:
  struct Core {
    std::mutex mu;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
    std::function<void(std::string_view event, const std::string& payload_json)> emit;
    std::function<std::shared_ptr<Window>(std::string_view label)> window;
  };

  App() : core_(std::make_shared<Core>()) {}
  explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // Registers a state; each type once. Returns false when the type is already there.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    std::lock_guard lk(core_->mu);
    return core_->states.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // The state of type T. A state that was never registered is a program fault.
  template <class T>
  T& state() const {
    T* p = try_state<T>();
    if (!p) missing_state(typeid(T).name());
    return *p;
  }
  template <class T>
  T* try_state() const {
    std::lock_guard lk(core_->mu);
    auto it = core_->states.find(std::type_index(typeid(T)));
    return it == core_->states.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // Sends an event to the page from any thread. Failures are ignored.
  void emit(std::string_view event, const json& payload) const;
  void emit(std::string_view event, const ordered_json& payload) const;

  // The web-view window with this label, or nullptr.
  std::shared_ptr<Window> window(std::string_view label) const;

  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  [[noreturn]] static void missing_state(const char* type);
  std::shared_ptr<Core> core_;
};

// ---------------------------------------------------------------------------
// One command call as the shell hands it to the dispatcher.

// A raw body still to be read, at most a chunk at a time. read() blocks: call it on a worker,
// never on the UI thread. It answers the number of bytes put into `into` (0 at the end) or
// the reason the body could not be read.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual std::expected<std::size_t, std::string> read(std::uint8_t* into, std::size_t size) = 0;
};

struct Invoke {
  std::string command;
  // Keyed arguments (a JSON object, or null when the call sent none) or a raw body. The
  // page's raw bodies (up to 2 GB) come as `body_stream` with `body` an empty byte vector:
  // commands stream them (lib::raw_reader), or read them whole on their worker.
  std::variant<json, std::vector<std::uint8_t>> body = json::object();
  std::shared_ptr<BodyStream> body_stream;
  // Request headers, names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  Resolver resolver;
  App app;

  std::optional<std::string> header(std::string_view lower_name) const;
  bool is_raw() const { return std::holds_alternative<std::vector<std::uint8_t>>(body); }
};

// The three hooks.
using InvokeHandler = std::function<bool(Invoke&)>;  // false: not handled ("Command X not found")
using WindowEventHandler = std::function<void(const std::shared_ptr<Window>&, WindowEvent&)>;
using SetupHook = std::function<void(const App&)>;

std::string not_found_text(std::string_view command);

// ---------------------------------------------------------------------------
// Bridge key, IPC request decoding, content-security policy (GTK-free helpers)

// Z85 (ZeroMQ base-85) of a byte string whose length is a multiple of 4.
Result<std::string> z85_encode(std::string_view bytes);
Result<std::string> z85_decode(std::string_view text);
// 16 bytes from getrandom(2) in Z85: 20 characters. Aborts when the system has no
// random source (the bridge cannot be protected without one).
std::string new_bridge_key();

// The request header that carries the bridge key on every command call.
inline constexpr std::string_view kKeyHeader = "x-ovs-key";

// One request to ipc://localhost/<command> as the web view hands it over.
struct IpcRequest {
  std::string method;                                        // "POST"
  std::string uri;                                           // ipc://localhost/<command, percent-encoded>
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::vector<std::uint8_t> body;
};
// Why a request was refused before any command ran: HTTP status and error text.
struct IpcRefusal {
  int status = 400;
  std::string text;
};
// Checks the key (constant time) and decodes the command name, the headers (names
// lower-cased, the key header left out) and the body: JSON arguments, or raw bytes
// when the content type is application/octet-stream. An empty JSON body is null.
// The body is moved into the call (raw bodies can be large).
std::expected<Invoke, IpcRefusal> decode_ipc(IpcRequest req, std::string_view bridge_key);

// The policy with the extra script hashes appended to its script-src directive (a
// script-src directive is added when the policy has none).
std::string compose_csp(std::string_view csp, const std::vector<std::string>& global_hashes,
                        const std::vector<std::string>& page_hashes);

// The CSP source expression of a script text: 'sha256-<base64 digest>'.
std::string script_hash(std::string_view script_text);

// ---------------------------------------------------------------------------
// The builder

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "app/index.html";  // path inside the asset table
  std::string title;
  unsigned width = 800;  // logical pixels
  unsigned height = 600;
  unsigned min_width = 0;  // logical; 0: no minimum
  unsigned min_height = 0;
  bool center = true;
  Rgba background;
  bool drag_drop = true;
  std::vector<std::string> icons;  // the window icon: image files (PNG) in several sizes
};

// One file of the asset table, decompressed.
struct Asset {
  std::string mime;
  std::string bytes;
  std::vector<std::string> page_hashes;  // CSP sources of the page's own inline scripts
};

struct Context {
  std::string product_name;
  std::string identifier;  // also the folder name of the single-instance socket
  std::string version;
  WindowConfig window;
  std::string csp;                         // applied to every HTML answer
  std::vector<std::string> global_hashes;  // appended to script-src of every HTML answer
  // Looks up a path beginning with "/" ("/app/index.html"). nullopt: not found (404).
  // Called on worker threads, several at once: it must be thread-safe.
  std::function<std::optional<Asset>(std::string_view path)> asset;
};

// Second-launch hand-over: the second launch's argv (program path first) and cwd.
using SecondInstanceHandler = std::function<void(const App&, std::vector<std::string> argv, std::string cwd)>;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // This run's bridge key (20 characters of Z85), made when the builder is created.
  const std::string& bridge_key() const;

  // Keeps one instance per user: a second launch hands its argv and cwd to the running
  // one (callback on its UI thread) and run() returns 0 without opening a window.
  Builder& single_instance(SecondInstanceHandler on_second);
  // The page's native open dialog (__OVS__.open) and native message boxes.
  Builder& dialogs();

  // Registers a managed state; false when that type is already there.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return app_.manage(std::move(value));
  }

  Builder& invoke_handler(InvokeHandler h);
  Builder& on_window_event(WindowEventHandler h);
  Builder& setup(SetupHook h);
  // Called on the UI thread when the web process died, before the page is reloaded.
  Builder& on_web_process_crash(std::function<void(const App&)> h);

  const App& app() const { return app_; }

  // Builds the application (X11 backend), runs the single-instance check, creates the
  // window from the context once the loop runs, calls the setup hook and runs the loop
  // until the window is gone. Returns the exit code: 0 also for a handed-over second
  // launch. A failure to build writes "error while running <product>: <text>" to
  // standard error and returns 1.
  int run(Context ctx);

  struct Impl;

 private:
  App app_;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Native message box (needs dialogs()); runs asynchronously, the callback gets the
// clicked button on the UI thread. kind: "info", "warning" or "error".
struct MessageOptions {
  std::string title;
  std::string kind = "info";
  std::vector<std::string> buttons;  // empty: one "OK"
};
void message_box(const App& app, std::string text, MessageOptions options,
                 std::function<void(std::optional<std::string> clicked)> done);

}  // namespace shell
