// Start-up: assembles the application on the shell and runs the event loop.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "app/app.h"
#include "config/config.h"
#include "lib/lib.h"
#include "miniwin/miniwin.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "winstate/winstate.h"

namespace app {

namespace {

// A fatal start-up failure: the text on standard error, exit code 101.
[[noreturn]] void give_up(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  platform::exit_now(101);
}

// Builds the context on a helper thread with an 8 MiB stack and joins it at once.
shell::Context build_context_on_helper() {
  struct Job {
    std::optional<shell::Context> ctx;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          j->ctx = config::build_context();
        } catch (const std::exception& e) {
          j->error = e.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) give_up("unable to create thread with 8MiB stack");
  pthread_join(t, nullptr);
  if (!job.ctx) {
    std::fprintf(stderr, "failed to create the generated context: %s\n", job.error.c_str());
    platform::exit_now(101);
  }
  return std::move(*job.ctx);
}

}  // namespace

void emit_open_files(const shell::App& app, const std::vector<std::string>& argv, const std::string& cwd) {
  auto files = lib::second_launch_files(argv, cwd);
  if (files.empty()) return;
  app.emit("open-files", shell::json(files));
}

void on_second_instance(const shell::App& app, std::vector<std::string> argv, std::string cwd) {
  if (auto w = app.window("main")) {
    (void)w->unminimize();
    miniwin::peek(app, false);
    (void)w->set_focus();
  }
  auto started = platform::spawn_detached(
      "open-files", [app, argv = std::move(argv), cwd = std::move(cwd)] { emit_open_files(app, argv, cwd); });
  if (!started) give_up("failed to spawn thread: " + started.error());
}

int run(int, char**) {
  // Writes to a peer that has gone (a closed player connection, a child's pipe) are errors,
  // never a reason for the process to die; children end with the program.
  platform::ensure_process_control();

  shell::Builder builder;
  builder.single_instance(on_second_instance).dialogs();

  // The loopback media server and the eight managed states, in their order.
  if (auto r = manage_states(builder.app()); !r) give_up(r.error());

  builder.setup(winstate::setup)
      .on_window_event(winstate::window_event_handler(builder.app()))
      .invoke_handler(invoke_handler)
      .on_web_process_crash(winstate::on_web_process_crash);

  shell::Context ctx = build_context_on_helper();
  int code = builder.run(std::move(ctx));
  // Detached workers and their children may still be running: leave without static
  // destructors, ending every child group (and the grandchildren in them) first.
  platform::exit_now(code == 0 ? 0 : 101);
}

}  // namespace app
