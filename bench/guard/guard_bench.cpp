// Guard proxy benchmark: relay throughput and added latency, against a direct fetch
// of the same upstream and against tinyproxy, measured in the same run.
//
//   guard_bench [relay MiB, default 2048] [segments, default 2000] [clients, default 8]
//
// Runs as root in a private network namespace of its own (the upstream lives on
// 203.0.113.10 there); prints ratios. Not part of the test suite.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <thread>

#include "../../tests/guardproxy/rig.h"
#include "../common/abba.h"
#include "guardproxy/guardproxy.h"

namespace rig {
Dns* dns() { return nullptr; }
}  // namespace rig

namespace {

using Clock = std::chrono::steady_clock;

struct Route {
  std::string name;
  uint16_t port;  // where the client connects (127.0.0.1 or 203.0.113.10)
  std::string connect_ip;
  // Builds the whole request for a path: origin form for direct, a guarded path for the guard, an
  // absolute URL for tinyproxy.
  std::function<std::string(const std::string& path)> request;
};

// Reads one whole answer; returns body bytes (head excluded).
size_t fetch(const Route& r, const std::string& path) {
  // A failed connect gives 0; otherwise it reads until recv answers 0 or an error, so the count is
  // whole only when the server closes after the body.
  int fd = rig::connect_to(r.connect_ip, r.port);
  if (fd < 0) return 0;
  rig::send_all(fd, r.request(path));
  // thread_local gives each client thread its own 1 MiB buffer, allocated once rather than per
  // call.
  static thread_local std::vector<char> buf(1 << 20);
  size_t total = 0;
  bool in_body = false;
  std::string head;
  while (true) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (in_body) {
      total += static_cast<size_t>(n);
      continue;
    }
    head.append(buf.data(), static_cast<size_t>(n));
    size_t e = head.find("\r\n\r\n");
    if (e != std::string::npos) {
      in_body = true;
      // Counts body bytes that arrived in the same reads as the head: 1000 bytes buffered with the
      // blank line at offset 200 gives 1000 - 200 - 4 = 796.
      total += head.size() - e - 4;
    }
  }
  close(fd);
  return total;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Lower nearest rank without interpolation: 2000 samples at p 0.99 give index 1979 (0.99 * 1999
  // truncated), at p 0.5 index 999.
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

pid_t start_tinyproxy(uint16_t* port_out, const std::string& dir) {
  uint16_t port = 0;
  // Port 0 lets the kernel pick a free port; the socket is closed and its number written into
  // tinyproxy's config.
  int probe = rig::listen_on("127.0.0.1", 0, &port);
  close(probe);
  std::string conf = dir + "/tinyproxy.conf";
  rig::write_file(conf, "Port " + std::to_string(port) +
                            "\nListen 127.0.0.1\nTimeout 600\nMaxClients 200\nAllow 127.0.0.1\n"
                            "DisableViaHeader Yes\nLogLevel Critical\n");
  pid_t pid = fork();
  if (pid == 0) {
    // Runs only in the child; _exit(127) if exec fails.
    execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Waits up to 100 x 20 ms, about 2 s, for the port to accept; otherwise the child is killed and
  // reaped, and -1 makes main skip the tinyproxy rows.
  for (int i = 0; i < 100; ++i) {
    int fd = rig::connect_to("127.0.0.1", port);
    if (fd >= 0) {
      close(fd);
      *port_out = port;
      return pid;
    }
    usleep(20000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  size_t relay_mib = argc > 1 ? std::stoul(argv[1]) : 2048;
  int segments = argc > 2 ? std::stoi(argv[2]) : 2000;
  int clients = argc > 3 ? std::stoi(argv[3]) : 8;
  rig::enter_namespace();
  if (!rig::in_namespace()) {
    fprintf(stderr, "guard_bench: needs a private network namespace (run as root): %s\n",
            rig::namespace_error().c_str());
    return 2;
  }
  // Writing to a connection the other side has closed then fails with an error instead of killing
  // the process.
  signal(SIGPIPE, SIG_IGN);

  static const std::string block(1 << 20, 'b');
  const std::string segment(64 * 1024, 's');
  rig::Server up("203.0.113.10", [&](const rig::SeenRequest& r, int fd) {
    if (r.target == "/big") {
      // relay_mib MiB in 1 MiB writes; any other path gets one 64 KiB segment.
      size_t total = relay_mib << 20;
      rig::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " + std::to_string(total) +
                            "\r\nConnection: close\r\n\r\n");
      for (size_t sent = 0; sent < total; sent += block.size())
        if (!rig::send_all(fd, std::string_view(block).substr(0, std::min(block.size(), total - sent)))) return;
      return;
    }
    rig::reply(fd, 200, "Content-Type: video/mp2t\r\n", segment);
  });
  if (!up.ok()) return 2;

  auto g = guardproxy::get();
  if (!g) return 2;
  // The port is the text after the last colon of base_url.
  uint16_t gport = static_cast<uint16_t>(std::stoi(g->base_url.substr(g->base_url.rfind(':') + 1)));
  const std::string upstream = up.url();

  std::vector<Route> routes;
  // routes[0] must stay the direct route: every other route is measured against it.
  routes.push_back({"direct", up.port(), "203.0.113.10", [](const std::string& p) {
                      return "GET " + p + " HTTP/1.1\r\nHost: 203.0.113.10\r\nConnection: close\r\n\r\n";
                    }});
  routes.push_back({"guard", gport, "127.0.0.1", [&](const std::string& p) {
                      auto path = *guardproxy::guarded_url(g->base_url, g->password, *net::parse_url(upstream + p));
                      // The guarded URL begins with base_url; stripping it leaves the path sent to
                      // the guard.
                      return "GET " + path.substr(g->base_url.size()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
                    }});
  char dir[] = "/tmp/ovs-guard-bench-XXXXXX";
  mkdtemp(dir);
  uint16_t tport = 0;
  pid_t tiny = start_tinyproxy(&tport, dir);
  if (tiny > 0) {
    routes.push_back({"tinyproxy", tport, "127.0.0.1", [&](const std::string& p) {
                        return "GET " + upstream + p + " HTTP/1.1\r\nHost: 203.0.113.10\r\nConnection: close\r\n\r\n";
                      }});
  } else {
    printf("tinyproxy not available: its rows are missing\n");
  }

  // Returns a sampler for bench::alternate: streams threads fetch /big at once, and the sample is
  // all body bytes over the wall time in MiB/s, e.g. 8 x 2048 MiB in 10 s gives 1638.4.
  auto relay_mibps = [&](const Route& r, int streams) {
    return [&, streams] {
      std::vector<size_t> got(static_cast<size_t>(streams));
      std::vector<std::thread> ts;
      auto t0 = Clock::now();
      for (int i = 0; i < streams; ++i) ts.emplace_back([&, i] { got[static_cast<size_t>(i)] = fetch(r, "/big"); });
      for (auto& t : ts) t.join();
      double s = std::chrono::duration<double>(Clock::now() - t0).count();
      size_t total = std::accumulate(got.begin(), got.end(), size_t{0});
      // A short relay is reported, but its sample still counts.
      if (total != static_cast<size_t>(streams) * (relay_mib << 20))
        printf("  short relay through %s\n", r.name.c_str());
      return static_cast<double>(total) / s / (1 << 20);
    };
  };
  printf("relay of %zu MiB per stream, alternating with the direct fetch (MiB/s; ratio = route / direct)\n", relay_mib);
  // One stream, then clients streams; each non-direct route alternates with the direct fetch at
  // the same count.
  for (int streams : {1, clients}) {
    for (size_t k = 1; k < routes.size(); ++k) {
      auto cell = bench::alternate(bench::rounds(4), relay_mibps(routes[k], streams), relay_mibps(routes[0], streams));
      bench::print_cell(routes[k].name + " x" + std::to_string(streams), "direct", cell, "MiB/s");
    }
  }

  printf("%d x 64 KiB segments from %d clients\n", segments, clients);
  std::map<std::string, std::pair<double, double>> lat;
  for (const auto& r : routes) {
    // One vector per client, so the threads never share one.
    std::vector<std::vector<double>> per(clients);
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; ++c) {
      ts.emplace_back([&, c] {
        // Client c takes segments c, c + clients, and so on: 2000 segments over 8 clients gives
        // 250 each.
        for (int i = c; i < segments; i += clients) {
          auto t0 = Clock::now();
          size_t got = fetch(r, "/seg/" + std::to_string(i) + ".ts");
          double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          // Only full 64 KiB answers are timed; failures drop out and show as a lower ok count.
          if (got == 64 * 1024) per[c].push_back(ms);
        }
      });
    }
    for (auto& t : ts) t.join();
    std::vector<double> all;
    for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
    lat[r.name] = {percentile(all, 0.5), percentile(all, 0.99)};
    printf("  %-10s p50 %7.3f ms  p99 %7.3f ms  (%zu ok)\n", r.name.c_str(), lat[r.name].first, lat[r.name].second,
           all.size());
  }
  // Added latency is the route's percentile minus the direct one's; a missing tinyproxy is
  // skipped.
  for (const char* name : {"guard", "tinyproxy"}) {
    if (!lat.count(name)) continue;
    printf("  added by %-9s p50 %+7.3f ms  p99 %+7.3f ms  (p50 ratio %.2f)\n", name,
           lat[name].first - lat["direct"].first, lat[name].second - lat["direct"].second,
           lat[name].first / lat["direct"].first);
  }
  if (tiny > 0) {
    kill(tiny, SIGTERM);
    waitpid(tiny, nullptr, 0);
  }
  // rmdir removes only empty directories, so the config goes first.
  unlink((std::string(dir) + "/tinyproxy.conf").c_str());
  rmdir(dir);
  return 0;
}
