// A second process for the single-instance tests.
//   instance-peer launch <dir> [args...]  becomes the instance and serves, or hands over and ends 0
//   instance-peer send <dir> [args...]    hands over without looking at the lock
// Prints PRIMARY, HANDOVER <json>, SENT or GAVE-UP <text>, one line each.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "shell/instance.h"

using namespace shell::instance;

static void say(const std::string& s) {
  std::fputs((s + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1], dir = argv[2];
  Handover me = current_process();
  if (mode == "launch") {
    auto s = claim(dir, me);
    if (!s) {
      say("GAVE-UP " + s.error());
      return 0;
    }
    if (*s) {
      auto st = (*s)->start([](Handover h) { say("HANDOVER " + encode(h)); });
      if (!st) return 2;
      say("PRIMARY");
      for (;;) pause();
    }
    say("SENT");
    return 0;
  }
  if (mode != "send") return 2;
  auto sent = send(dir, me);
  say(sent ? "SENT" : "GAVE-UP " + sent.error());
  return 0;
}
