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
  virtual Result<void> set_position(Position p) = 0;      // outer position
  virtual Result<void> set_size(Size s) = 0;              // inner size, physical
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
  virtual Result<void> set_opacity(double alpha) = 0;     // 0..1 on the toplevel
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
  Position position;      // Moved
  Size size;              // Resized
  bool focused = false;   // Focused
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

struct Invoke {
  std::string command;
  // Keyed arguments (a JSON object, or null when the call sent none) or a raw body.
  std::variant<json, std::vector<std::uint8_t>> body = json::object();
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

}  // namespace shell
