// A small program on the shell: a fixed asset map read from the test folder and a few
// commands that the end-to-end tests and the benchmarks drive. It prints what it sees
// on standard output, one line each: "REPORT <json>", "SECOND <json>", "EVENT <kind>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "shell/shell.h"

namespace {

// Serialises say across the handler threads so whole lines never interleave on standard output.
std::mutex out_mu;
// Holds the main window from setup until after run returns, so main can still call it once the
// loop has ended.
std::shared_ptr<shell::Window> kept_window;
void say(const std::string& line) {
  std::lock_guard lk(out_mu);
  std::fputs((line + "\n").c_str(), stdout);
  // Each line is flushed at once, so a reader on a pipe sees it without waiting for the buffer to
  // fill.
  std::fflush(stdout);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

const char* kCsp =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https:; media-src 'self' blob: http://127.0.0.1:* http: https:; "
    "connect-src 'self' ipc: http://127.0.0.1:* https: wss:; font-src 'self'; object-src 'none'; "
    "base-uri 'self'; frame-ancestors 'none'";

// Invoke handler. It returns false for any command name it does not know and true otherwise.
// Several commands answer later from detached threads after handle has returned, through copies of
// the resolver.
bool handle(shell::Invoke& inv) {
  using shell::json;
  const std::string& c = inv.command;
  // Null when the body is raw bytes instead of JSON.
  const json* args = std::get_if<json>(&inv.body);
  if (c == "echo") {
    inv.resolver.resolve(args ? *args : json(nullptr));
  } else if (c == "bytes") {
    if (!inv.is_raw()) {
      inv.resolver.reject("expected raw bytes");
      return true;
    }
    // The body is read off the UI thread, from the request's stream when there is one.
    std::thread([inv]() mutable {
      // Starts from the bytes already in the body, then appends whatever the stream delivers until
      // it reports zero bytes.
      std::vector<std::uint8_t> b = std::get<std::vector<std::uint8_t>>(inv.body);
      std::uint8_t piece[65536];
      while (inv.body_stream) {
        auto n = inv.body_stream->read(piece, sizeof piece);
        // A failed read rejects with the stream's error text and ends the thread.
        if (!n) return inv.resolver.reject(n.error());
        if (*n == 0) break;
        b.insert(b.end(), piece, piece + *n);
      }
      // The sum is unsigned and wraps modulo 2^32. For example, the bytes 1, 2 and 255 give len 3
      // and sum 258.
      unsigned sum = 0;
      for (auto x : b) sum += x;
      inv.resolver.resolve(json{{"len", b.size()},
                                {"sum", sum},
                                {"name", inv.header("x-name").value_or("")},
                                {"type", inv.header("content-type").value_or("")}});
    }).detach();
  } else if (c == "fail") {
    inv.resolver.reject("boom: the error text");
  } else if (c == "ping") {
    inv.resolver.resolve(json(true));
  } else if (c == "emit") {
    // n is 0 unless args is an object that has "n".
    int n = args && args->is_object() && args->contains("n") ? (*args)["n"].get<int>() : 0;
    // The app and the resolver are copied into the thread, so the emit and the answer happen after
    // inv is gone.
    std::thread([app = inv.app, r = inv.resolver, n] {
      // The text holds characters that matter in script tags, quoted strings and template
      // literals, so a receiver can compare it exactly.
      app.emit("ping", json{{"n", n}, {"text", "</script>\"'`${x}\\"}});
      r.resolve(json(true));
    }).detach();
  } else if (c == "slow") {
    std::thread([r = inv.resolver] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      r.resolve(json("late"));
      say("SLOW-ANSWERED");
    }).detach();
  } else if (c == "window_info") {
    // The window calls are made from a non-UI thread. A failure of any of the four rejects;
    // set_title and set_opacity are checked only for success.
    std::thread([app = inv.app, r = inv.resolver] {
      auto w = app.window("main");
      if (!w) return r.reject("no window");
      auto inner = w->inner_size();
      auto mons = w->available_monitors();
      auto title = w->set_title("Shell demo (checked)");
      auto op = w->set_opacity(0.5);
      if (!inner || !mons || !title || !op) return r.reject("window call failed");
      r.resolve(json{{"width", inner->width}, {"height", inner->height}, {"monitors", mons->size()}});
    }).detach();
  } else if (c == "report") {
    // Prints phase and data as one REPORT line. When "done" is true, the main window is destroyed
    // 100 ms after the answer has been resolved.
    json out = {{"phase", (*args)["phase"]}, {"data", (*args)["data"]}};
    say("REPORT " + out.dump());
    inv.resolver.resolve(json(nullptr));
    if ((*args).value("done", false)) {
      std::thread([app = inv.app] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (auto w = app.window("main")) (void)w->destroy();
      }).detach();
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main() {
  const char* dir_env = std::getenv("OVS_DEMO_ASSETS");
  // The environment variable overrides the compile-time asset folder.
  std::string dir = dir_env ? dir_env : OVS_DEMO_ASSETS;
  std::map<std::string, shell::Asset> assets;
  // Assets are keyed by their exact URL path. A file that cannot be opened yields empty content
  // rather than an error.
  assets["/app/index.html"] = {"text/html; charset=utf-8", read_file(dir + "/index.html"), {}};
  assets["/app/demo.js"] = {"text/javascript; charset=utf-8", read_file(dir + "/demo.js"), {}};
  assets["/app/plain.html"] = {"text/html; charset=utf-8", read_file(dir + "/plain.html"), {}};
  assets["/app/plain.js"] = {"text/javascript; charset=utf-8", read_file(dir + "/plain.js"), {}};
  assets["/app/bench.html"] = {"text/html; charset=utf-8", read_file(dir + "/bench.html"), {}};
  assets["/app/bench.js"] = {"text/javascript; charset=utf-8", read_file(dir + "/bench.js"), {}};
  assets["/app/autoplay.html"] = {"text/html; charset=utf-8", read_file(dir + "/autoplay.html"), {}};
  assets["/app/autoplay.js"] = {"text/javascript; charset=utf-8", read_file(dir + "/autoplay.js"), {}};

  shell::Builder b;
  // Gets a later launch's argv and cwd: prints them as one SECOND line, then emits every argument
  // after argv[0] as "open-files".
  b.single_instance([](const shell::App& app, std::vector<std::string> argv, std::string cwd) {
     say("SECOND " + shell::json{{"argv", argv}, {"cwd", cwd}}.dump());
     shell::json files = shell::json::array();
     for (size_t i = 1; i < argv.size(); ++i) files.push_back(argv[i]);
     app.emit("open-files", files);
   })
      .dialogs()
      .invoke_handler(handle)
      .on_window_event([](const std::shared_ptr<shell::Window>&, shell::WindowEvent& ev) {
        if (ev.kind == shell::WindowEventKind::CloseRequested) {
          // The first close request is held, the next one goes through.
          static int requests = 0;
          // The static counter makes the first close request hold and every later one go through,
          // across all windows.
          bool hold = requests++ == 0;
          ev.prevent_close->store(hold);
          say(std::string("EVENT close-requested ") + (hold ? "held" : "allowed"));
        }
        if (ev.kind == shell::WindowEventKind::Resized)
          say("EVENT resized " + std::to_string(ev.size.width) + "x" + std::to_string(ev.size.height));
        if (ev.kind == shell::WindowEventKind::Destroyed) say("EVENT destroyed");
      })
      .setup([](const shell::App& app) {
        kept_window = app.window("main");
        say("SETUP");
      })
      .on_web_process_crash([](const shell::App&) { say("CRASH-HOOK"); });

  shell::Context ctx;
  ctx.product_name = "Shell demo";
  const char* id = std::getenv("OVS_DEMO_ID");
  // OVS_DEMO_ID overrides the identifier, so separate runs can use different instance identities.
  ctx.identifier = id ? id : "app.quintora.player.demo";
  ctx.version = "0.0.1";
  ctx.window.title = "Shell demo";
  ctx.window.width = 640;
  ctx.window.height = 400;
  ctx.window.min_width = 320;
  ctx.window.min_height = 200;
  ctx.window.background = {11, 13, 18, 255};
  const char* page = std::getenv("OVS_DEMO_PAGE");
  // OVS_DEMO_PAGE picks the start page, for example "app/bench.html".
  ctx.window.url = page ? page : "app/index.html";
  ctx.csp = kCsp;
  // The lambda owns a copy of the map. An unknown path gives nullopt.
  ctx.asset = [assets](std::string_view path) -> std::optional<shell::Asset> {
    auto it = assets.find(std::string(path));
    if (it == assets.end()) return std::nullopt;
    return it->second;
  };
  // Blocks until the event loop has ended.
  int code = b.run(std::move(ctx));
  // Window operations after the loop has ended fail at once, from any thread.
  if (kept_window) {
    std::string from_thread;
    // The same kind of call is made once from another thread and once from the main thread. The
    // line printed below is "AFTER-LOOP <thread result> / <main result>", with each result either
    // "answered" or the error text.
    std::thread([&] {
      auto r = kept_window->inner_size();
      from_thread = r ? "answered" : r.error();
    }).join();
    auto here = kept_window->set_title("x");
    say("AFTER-LOOP " + from_thread + " / " + (here ? "answered" : here.error()));
  }
  say("EXIT " + std::to_string(code));
  return code;
}
