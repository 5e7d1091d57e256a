// A small program for the job tests: starts a child that has a child of its own, prints
// both process ids, then ends the way its argument says ("exit", "exit_now" (the way the
// program and ovs-invoke leave: no atexit handlers), "term", "kill").
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  std::string pidfile = argv[2];
  auto c = platform::make_command("sh", {"-c", "sleep 300 & echo $! > \"$0\"; exec sleep 300", pidfile + ".grand"});
  auto child = platform::spawn(c);
  if (!child) return 3;
  for (int i = 0; i < 500; ++i) {
    std::ifstream g(pidfile + ".grand");
    std::string s;
    if (g >> s) break;
    usleep(10000);
  }
  {
    std::ofstream f(pidfile + ".tmp");
    f << child->pid << "\n";
  }
  std::rename((pidfile + ".tmp").c_str(), pidfile.c_str());
  if (mode == "term") ::raise(SIGTERM);
  if (mode == "kill") ::raise(SIGKILL);
  if (mode == "exit_now") platform::exit_now(0);
  return 0;  // "exit": the exit path ends the group
}
