// A program on the real GTK shell with the main window's lifecycle hooks installed, for the
// window tests under Xvfb. It prints one line per thing it sees:
//   READY                        the setup hook ran
//   CLOSE held|passed            a close request of "main" and what the gate did
//   EVENT <name> <payload>       an event sent to the page
//   POS <x> <y> SIZE <w> <h>     outer position and inner size read back
//   SAVED <text>                 the geometry file after a save
//   DESTROYED                    "main" is gone
// The scenario comes from argv[1]: "close", "opacity", "geometry" or "snap".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "cast/cast.h"
#include "download/download.h"
#include "lib/lib.h"
#include "miniwin/miniwin.h"
#include "shell/shell.h"
#include "update/update.h"
#include "wall/wall.h"
#include "winstate/winstate.h"
#include "ytdl/ytdl.h"

namespace {

std::mutex out_mu;
void say(const std::string& line) {
  std::lock_guard lk(out_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void report_geometry(shell::Window& w) {
  auto p = w.outer_position();
  auto s = w.inner_size();
  if (p && s)
    say("POS " + std::to_string(p->x) + " " + std::to_string(p->y) + " SIZE " + std::to_string(s->width) + " " +
        std::to_string(s->height));
  else say("POS unavailable");
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void run_scenario(const shell::App& app, const std::string& scenario) {
  using namespace std::chrono_literals;
  auto win = lib::main_window(app);
  if (!win) {
    say("NO-WINDOW");
    return;
  }
  shell::Window& w = **win;
  if (scenario == "opacity") {
    miniwin::set_opacity(app.state<miniwin::Mini>(), w, 0.5);
    say("OPACITY set");
  } else if (scenario == "geometry") {
    if (const char* move = std::getenv("OVS_PROBE_MOVE")) {
      int x = 0, y = 0;
      unsigned width = 0, height = 0;
      if (std::sscanf(move, "%d,%d,%u,%u", &x, &y, &width, &height) == 4) {
        (void)w.set_position({x, y});
        (void)w.set_size({width, height});
      }
    }
    std::this_thread::sleep_for(700ms);  // the window manager places the window asynchronously
    report_geometry(w);
    winstate::save_geometry(app);
    if (auto path = winstate::geometry_path(app)) say("SAVED " + file_text(*path));
    (void)w.destroy();
  } else if (scenario == "snap") {
    if (auto r = miniwin::set_mini(app, w, true, std::nullopt, std::nullopt); !r) {
      say("MINI failed " + r.error());
      return;
    }
    std::this_thread::sleep_for(500ms);
    report_geometry(w);
    say("MINI on");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "close";
  shell::Builder b;
  b.manage(std::make_shared<download::Downloads>());
  b.manage(std::make_shared<ytdl::Jobs>());
  b.manage(std::make_shared<miniwin::Mini>());
  b.manage(std::make_shared<wall::Wall>());
  b.manage(std::make_shared<update::Pending>());
  b.manage(std::make_shared<cast::Cast>());
  b.manage(std::make_shared<winstate::Gate>());
  b.invoke_handler([](shell::Invoke&) { return false; })
      .on_window_event([](const std::shared_ptr<shell::Window>& w, shell::WindowEvent& ev) {
        winstate::on_window_event(w, ev);
        if (ev.kind == shell::WindowEventKind::CloseRequested)
          say(std::string("CLOSE ") + (ev.prevent_close->load() ? "held" : "passed"));
        if (ev.kind == shell::WindowEventKind::Destroyed) say("DESTROYED");
      })
      .setup([scenario](const shell::App& app) {
        // Every event the page would get is also printed.
        {
          std::lock_guard lk(app.core()->mu);
          auto inner = app.core()->emit;
          app.core()->emit = [inner](std::string_view name, const std::string& payload) {
            say("EVENT " + std::string(name) + " " + payload);
            if (inner) inner(name, payload);
          };
        }
        winstate::setup(app);
        say("READY");
        std::thread([app, scenario] { run_scenario(app, scenario); }).detach();
      });

  shell::Context ctx;
  ctx.product_name = "Window probe";
  ctx.identifier = "app.quintora.player.window-probe";
  ctx.version = "0.0.1";
  ctx.window.title = "Window probe";
  ctx.window.width = 900;
  ctx.window.height = 600;
  ctx.window.min_width = 480;
  ctx.window.min_height = 320;
  ctx.csp = "default-src 'self'";
  ctx.asset = [](std::string_view path) -> std::optional<shell::Asset> {
    if (path != "/app/index.html") return std::nullopt;
    return shell::Asset{"text/html", "<!doctype html><title>Window probe</title><p>probe</p>", {}};
  };
  int code = b.run(std::move(ctx));
  say("EXIT " + std::to_string(code));
  std::fflush(stdout);
  std::_Exit(code);
}
