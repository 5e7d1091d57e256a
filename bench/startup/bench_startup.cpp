// Start-up and command round trip of the shell, each as a ratio against a peer measured
// in the same run on a private X server, alternating (A B, B A) with median and spread:
//   the player's own first paint (the first frame its page paints after start-up) vs a
//     bare WebKitGTK window showing the same page from the same files;
//   cold start to first paint: shell demo (asset scheme, bridge, CSP) vs a bare WebKitGTK
//     window loading the same page from a file;
//   command round trip p50/p99: __OVS__.invoke("ping") vs a bare postMessage echo in the
//     same web view, and vs WebKit's own message-with-reply echo in a bare window.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../common/abba.h"
#include "harness.h"

using namespace e2e;
using namespace std::chrono;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Milliseconds from spawn to the first line starting with `marker`; -1 on failure.
double start_to_paint(const std::vector<std::string>& argv, std::map<std::string, std::string> env,
                      const std::string& marker, std::string* line_out = nullptr) {
  auto t0 = steady_clock::now();
  Program p(argv, env);
  auto l = p.line_starting(marker, seconds(120));
  if (!l) {
    std::fprintf(stderr, "no paint from %s:\n%s\n", argv[0].c_str(), p.stderr_text().c_str());
    return -1;
  }
  if (line_out) *line_out = *l;
  return duration<double, std::milli>(steady_clock::now() - t0).count();
}

// Milliseconds from spawn until `marker` appears in the program's standard error (where
// WebKit's console copy lands; polled every 2 ms); -1 on failure.
double start_to_marker(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const std::string& marker) {
  auto t0 = steady_clock::now();
  Program p(argv, env);
  while (p.stderr_text().find(marker) == std::string::npos) {
    if (steady_clock::now() - t0 > seconds(120) || p.wait(milliseconds(0))) {
      std::fprintf(stderr, "no \"%s\" from %s:\n%s\n", marker.c_str(), argv[0].c_str(), p.stderr_text().c_str());
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  return duration<double, std::milli>(steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  if (Display::name().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
#ifdef OVS_PLAYER
  {
    // The player against a bare window showing the player's page from the same files.
    auto player = [] {
      TempDir root;
      auto env = gui_env(root.path);
      env["OVS_CONSOLE"] = "1";
      return start_to_marker({OVS_PLAYER}, env, "ovs-first-paint");
    };
    auto bare = [] {
      TempDir root;
      return start_to_marker({OVS_BARE_WEBVIEW, "--root", OVS_WEB_DIST, "bare://localhost/app/index.html"},
                             gui_env(root.path), "ovs-first-paint");
    };
    auto cell = bench::alternate(bench::rounds(runs), player, bare);
    bench::print_cell("player's own first paint", "bare WebKitGTK", cell, "ms");
  }
#endif
  const std::string page = std::string(OVS_DEMO_ASSETS) + "/bench.html";
  std::vector<double> shell_ms, bare_ms;
  for (int i = 0; i < runs; ++i) {
    {
      TempDir root;
      auto env = gui_env(root.path);
      env["OVS_DEMO_PAGE"] = "app/bench.html";
      double ms = start_to_paint({OVS_SHELL_DEMO}, env, "REPORT ");
      if (ms < 0) return 1;
      shell_ms.push_back(ms);
    }
    {
      TempDir root;
      auto env = gui_env(root.path);
      double ms = start_to_paint({OVS_BARE_WEBVIEW, "file://" + page}, env, "PAINTED ");
      if (ms < 0) return 1;
      bare_ms.push_back(ms);
    }
  }
  double s = median(shell_ms), b = median(bare_ms);
  std::printf("start to first paint, median of %d: shell %.1f ms, bare WebKitGTK %.1f ms, ratio %.2f\n", runs, s, b,
              s / b);

  TempDir root;
  auto env = gui_env(root.path);
  env["OVS_DEMO_PAGE"] = "app/bench.html?rt";
  std::string line;
  if (start_to_paint({OVS_SHELL_DEMO}, env, "REPORT ", &line) < 0) return 1;
  json r = json::parse(line.substr(7))["data"];
  double ip50 = r["invoke"]["p50"], ip99 = r["invoke"]["p99"], pp50 = r["post"]["p50"], pp99 = r["post"]["p99"];
  auto ratio = [](double a, double b) { return a / std::max(b, 1e-3); };
  std::printf(
      "command round trip: invoke p50 %.3f ms p99 %.3f ms; postMessage echo p50 %.3f ms p99 %.3f ms; "
      "ratio p50 %.2f p99 %.2f\n",
      ip50, ip99, pp50, pp99, ratio(ip50, pp50), ratio(ip99, pp99));

  // A second peer: WebKit's own message-with-reply echo in a bare window.
  TempDir bare_root;
  std::string bare_line;
  if (start_to_paint({OVS_BARE_WEBVIEW, "file://" + page + "?rt"}, gui_env(bare_root.path), "PAINTED ", &bare_line) < 0)
    return 1;
  json n = json::parse(bare_line.substr(8));
  double np50 = n["invoke"]["p50"], np99 = n["invoke"]["p99"];
  std::printf(
      "command round trip vs WebKit message echo (bare window): p50 %.3f ms p99 %.3f ms; ratio p50 %.2f p99 %.2f\n",
      np50, np99, ratio(ip50, np50), ratio(ip99, np99));
  return 0;
}
