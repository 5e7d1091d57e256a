// Plain download benchmark: one large file through download_start's whole path (probe,
// guarded agent, temporary file, rename) against `curl -o` from the same server, in the
// same run, alternating which goes first, median and spread over the rounds.
//
//   download_bench [MiB, default 1024]
//
// Runs as root in a private network namespace of its own (the server lives on
// 203.0.113.10 there, since downloads refuse loopback); prints the ratio. Not part of
// the test suite.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "../../tests/guardproxy/rig.h"
#include "../common/abba.h"
#include "download/download.h"

namespace rig {
Dns* dns() { return nullptr; }
}  // namespace rig

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t size = mib << 20;
  rig::enter_namespace();
  if (!rig::in_namespace()) {
    std::fprintf(stderr, "download_bench: no private network namespace: %s\n", rig::namespace_error().c_str());
    return 1;
  }
  // The body: a 1 MiB block sent again and again, with its length.
  rig::Server server("203.0.113.10", [size](const rig::SeenRequest& r, int fd) {
    if (r.has("Range")) return rig::reply(fd, 206, "Content-Type: video/mp4\r\n", "x");
    std::string block(1 << 20, '\x5a');
    if (!rig::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " + std::to_string(size) +
                               "\r\nConnection: close\r\n\r\n"))
      return;
    for (std::uint64_t sent = 0; sent < size;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - sent));
      if (!rig::send_all(fd, std::string_view(block).substr(0, n))) return;
      sent += n;
    }
  });
  if (!server.ok()) return 1;
  char tmpl[] = "/var/tmp/ovs-dlbench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::string url = server.url() + "/big.mp4";
  const double mb = static_cast<double>(size) / 1e6;

  // curl -o, the peer.
  auto curl_run = [&] {
    auto t0 = Clock::now();
    int rc = std::system(("curl -s -o '" + dir + "/curl.bin' '" + url + "'").c_str());
    double s = seconds_since(t0);
    if (rc != 0) std::fprintf(stderr, "curl failed: %d\n", rc);
    std::remove((dir + "/curl.bin").c_str());
    return mb / s;
  };

  // A plain download.
  shell::App app;
  app.manage(std::make_shared<download::Downloads>());
  std::mutex mu;
  std::condition_variable cv;
  std::string final_state;
  std::uint64_t events = 0;
  app.core()->emit = [&](std::string_view, const std::string& text) {
    auto p = nlohmann::json::parse(text);
    std::lock_guard lk(mu);
    ++events;
    if (p["state"] != "running") {
      final_state =
          p["state"].get<std::string>() + (p["error"].is_string() ? ": " + p["error"].get<std::string>() : "");
      cv.notify_all();
    }
  };
  bool all_done = true;
  auto ours_run = [&] {
    {
      std::lock_guard lk(mu);
      final_state.clear();
    }
    auto t1 = Clock::now();
    auto id = download::start_blocking(app, url, "big.mp4", dir);
    if (!id) {
      std::fprintf(stderr, "download_start: %s\n", id.error().c_str());
      all_done = false;
      return 0.0;
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !final_state.empty(); });
    double s = seconds_since(t1);
    if (final_state != "done") all_done = false;
    lk.unlock();
    std::system(("rm -f '" + dir + "'/big*.mp4").c_str());
    return mb / s;
  };

  std::printf("download of %llu MiB, alternating download_start and curl -o (MB/s; ratio = ours / curl)\n",
              static_cast<unsigned long long>(mib));
  auto cell = bench::alternate(bench::rounds(6), ours_run, curl_run);
  bench::print_cell("download throughput", "curl", cell, "MB/s");
  std::system(("rm -rf '" + dir + "'").c_str());
  std::printf("%llu events, last state %s\n", static_cast<unsigned long long>(events), final_state.c_str());
  return all_done ? 0 : 1;
}
