// A stand-in for the downloader program, installed at the program path by the tests. It logs
// every run (arguments, process id, start and end) to "fake/log" beside itself and replays a
// script chosen by the kind of run from "fake/<kind>.script":
//   kinds: version (--version), job (--progress), subs (--skip-download), search (a
//   "...search...:" query), list (--flat-playlist), info (anything else).
// Script lines:
//   1:<text>      <text> and a line end to standard output     1-:<text>  without the line end
//   2:<text>      the same to standard error                  2-:<text>
//   @file2 <path> standard error gets that file's bytes
//   @file <path>  standard output gets that file's bytes (a fixture captured from the real
//                 program)
//   @sleep <ms>   @exit <code>   @ovsp <count> (that many progress lines)
//   @grandchild   forks a process that sleeps 60 s (logged as "grandchild <pid>")
//   @touch <name> creates <name> in the -P folder (a small WebVTT text naming itself)
// "{P}" in a text stands for the -P folder. Without a script: exit 0 with no output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::string g_dir;

void log_line(const std::string& s) {
  int fd = ::open((g_dir + "/log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l = s + "\n";
  (void)!::write(fd, l.data(), l.size());
  ::close(fd);
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void put(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  g_dir = self.substr(0, self.rfind('/') + 1) + "fake";
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string kind = "info", p_dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--version") kind = "version";
    else if (a == "--progress") kind = "job";
    else if (a == "--skip-download") kind = "subs";
    else if (a == "--flat-playlist" && kind == "info") kind = "list";
    if (a == "-P" && i + 1 < args.size() && args[i + 1].rfind("temp:", 0) != 0 && p_dir.empty()) p_dir = args[i + 1];
  }
  if (kind == "list" && !args.empty() && args.back().find("search") != std::string::npos &&
      args.back().find(':') != std::string::npos && args.back().rfind("http", 0) != 0)
    kind = "search";
  std::string joined;
  for (const auto& a : args) joined += "\x1f" + a;
  log_line("start " + std::to_string(::getpid()) + " " + std::to_string(now_ms()) + " " + kind + " " + joined);
  if (!p_dir.empty()) {
    struct stat st {};
    if (::stat(p_dir.c_str(), &st) == 0) log_line("pdir " + std::to_string(st.st_mode & 07777) + " " + p_dir);
  }
  std::ifstream script(g_dir + "/" + kind + ".script");
  int code = 0;
  std::string line;
  while (std::getline(script, line)) {
    line = replace_all(line, "{P}", p_dir);
    if (line.rfind("1:", 0) == 0) put(1, line.substr(2) + "\n");
    else if (line.rfind("1-:", 0) == 0) put(1, line.substr(3));
    else if (line.rfind("2:", 0) == 0) put(2, line.substr(2) + "\n");
    else if (line.rfind("2-:", 0) == 0) put(2, line.substr(3));
    else if (line.rfind("@file ", 0) == 0) {
      std::ifstream f(line.substr(6), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      put(1, replace_all(ss.str(), "{P}", p_dir));
    } else if (line.rfind("@file2 ", 0) == 0) {
      std::ifstream f(line.substr(7), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      put(2, ss.str());
    } else if (line.rfind("@sleep ", 0) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(line.substr(7))));
    else if (line.rfind("@exit ", 0) == 0) code = std::stoi(line.substr(6));
    else if (line.rfind("@ovsp ", 0) == 0) {
      long n = std::stol(line.substr(6));
      std::string block;
      for (long i = 1; i <= n; ++i) {
        block += "OVSP " + std::to_string(i * 1024) + " " + std::to_string(n * 1024) + " NA\n";
        if (block.size() > 65536) put(1, std::exchange(block, std::string()));
      }
      put(1, block);
    } else if (line == "@grandchild") {
      pid_t g = ::fork();
      if (g == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        _exit(0);
      }
      log_line("grandchild " + std::to_string(g));
    } else if (line.rfind("@touch ", 0) == 0) {
      std::ofstream(p_dir + "/" + line.substr(7)) << "WEBVTT\n\n" << line.substr(7) << "\n";
    }
  }
  log_line("end " + std::to_string(::getpid()) + " " + std::to_string(now_ms()));
  return code;
}
