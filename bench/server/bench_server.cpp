// The loopback media server against its peers, measured in the same run:
//   - nginx (nginx-light) serving the same 1 GiB file: wrk with random 1 MiB ranges at
//     concurrency 1, 8, 64 and 256 (throughput and p99 ratios), warm and cold cache;
//   - seek time-to-first-byte, warm and cold, against nginx;
//   - remux and transcode time-to-first-byte against ffmpeg writing the same conversion to
//     a pipe directly;
//   - 256 players holding streams and one more arriving, against nginx; threads, fds, RSS;
//   - hang-up to ffmpeg gone.
// Every cell alternates ours and the peer (OVS_BENCH_ROUNDS rounds) and prints median and
// spread. Usage: bench_server [work folder] [seconds per wrk run] [ranges: only the wrk part |
// rest: all but the wrk part]. Not part of CI.
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/server/testutil.h"
#include "../common/abba.h"
#include "server/server.h"
#include "tools/tools.h"

namespace {

using Clock = std::chrono::steady_clock;
using srvtest::connect_to;
using srvtest::send_text;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Returns standard output only; callers append 2>&1 to get stderr too. A failed popen yields an
// empty string, which wrk() treats as a failed run.
std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// fdatasync comes first because POSIX_FADV_DONTNEED drops only clean pages; offset and length 0
// cover the whole file, so later reads go to the disk.
void drop_cache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}
// Reads the file through in 8 MiB blocks so its pages sit in the cache; the 1 GiB file takes 128
// reads.
void warm_cache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(8 << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

// wrk's numbers: bytes per second and the p99 latency in ms.
struct WrkResult {
  double bytes_per_s = 0;
  double p99_ms = 0;
  bool ok = false;
};
// Transfer/sec uses binary multiples; a B suffix falls through to 1, and 812.5MB becomes 812.5 *
// 1048576.
double unit_bytes(const std::string& u) {
  if (u == "KB") return 1024.0;
  if (u == "MB") return 1024.0 * 1024;
  if (u == "GB") return 1024.0 * 1024 * 1024;
  return 1;
}
// ms falls through to 1; 1.20s gives 1200.
double unit_ms(const std::string& u) {
  if (u == "us") return 0.001;
  if (u == "s") return 1000;
  if (u == "m") return 60000;
  return 1;
}
// The Lua script makes every request a random range, and --latency adds the table the 99% line
// comes from. Threads are half the cores, at least 1 and at most the connections: on 16 cores c=1
// runs 1 thread and c=256 runs 8.
WrkResult wrk(const std::string& url, int conns, int seconds, const std::string& script) {
  int threads = std::min(conns, static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2)));
  std::string out = run_capture("wrk -t" + std::to_string(threads) + " -c" + std::to_string(conns) + " -d" +
                                std::to_string(seconds) + "s --latency -s " + script + " " + url + " 2>&1");
  WrkResult r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Transfer/sec:\s+([\d.]+)(\w+))")))
    r.bytes_per_s = std::stod(m[1]) * unit_bytes(m[2]);
  if (std::regex_search(out, m, std::regex(R"(99%\s+([\d.]+)(\w+))"))) r.p99_ms = std::stod(m[1]) * unit_ms(m[2]);
  // wrk prints a Non-2xx line for error answers; 206 is not one, so range answers pass. A failed
  // run shows its output.
  r.ok = r.bytes_per_s > 0 && out.find("Non-2xx") == std::string::npos;
  if (!r.ok) std::fprintf(stderr, "wrk output:\n%s\n", out.c_str());
  return r;
}

// Time to the first body byte of a GET.
double ttfb(const std::string& url, const std::string& range = "") {
  // A fresh handle per call, so each measurement opens its own connection; the empty proxy ignores
  // proxy settings from the environment.
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_slist* h = nullptr;
  if (!range.empty()) h = curl_slist_append(h, ("Range: " + range).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  // Returning 0 makes libcurl abort at the first body chunk, so perform returns as soon as body
  // bytes arrive; its error code is that expected abort and is ignored.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t, void*) -> size_t { return 0; });
  auto t0 = Clock::now();
  curl_easy_perform(c);
  double t = ms_since(t0);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return t;
}

// Time until ffmpeg writes its first byte to a pipe.
double ffmpeg_pipe_ttfb(const std::vector<std::string>& args) {
  // Each argument goes in single quotes, with an inner quote written as '\'' (close, escaped
  // quote, reopen): it's becomes 'it'\''s'.
  std::string cmd = "ffmpeg";
  for (const auto& a : args) {
    std::string q = a;
    std::string esc;
    for (char ch : q) esc += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    cmd += " '" + esc + "'";
  }
  cmd += " 2>/dev/null";
  auto t0 = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  char b;
  // The one-byte read blocks until ffmpeg's first output, giving -1 if it ends without any; pclose
  // then waits for ffmpeg with the clock already stopped.
  double t = std::fread(&b, 1, 1, p) == 1 ? ms_since(t0) : -1;
  // stop the conversion
  ::pclose(p);
  return t;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

long rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

// An nginx on loopback serving root as plain files, stopped together with its workers when the
// object goes.
struct Nginx {
  pid_t pid = -1;
  std::uint16_t port = 0;
  bool start(const std::string& dir, const std::string& root) {
    // A port where connecting fails counts as free; the first such port from 18080 to 18179 is
    // used.
    for (std::uint16_t p = 18080; p < 18180; ++p) {
      int fd = connect_to(p);
      if (fd >= 0) {
        ::close(fd);
        continue;
      }
      port = p;
      break;
    }
    std::string conf = dir + "/nginx.conf";
    // Temp paths and the pid file sit in dir, so nginx needs no system folders; the high
    // keepalive_requests keeps wrk's connections open through a run.
    std::ofstream(conf) << "daemon off;\nmaster_process on;\nworker_processes auto;\npid " << dir
                        << "/nginx.pid;\nerror_log stderr error;\nevents { worker_connections 4096; }\n"
                        << "http {\n access_log off;\n sendfile on;\n tcp_nopush on;\n keepalive_requests 1000000;\n"
                        << " client_body_temp_path " << dir << "/cb;\n proxy_temp_path " << dir << "/px;\n"
                        << " fastcgi_temp_path " << dir << "/fc;\n uwsgi_temp_path " << dir << "/uw;\n"
                        << " scgi_temp_path " << dir << "/sc;\n"
                        << " server { listen 127.0.0.1:" << port << "; root " << root << "; location / { } }\n}\n";
    pid = ::fork();
    // The child leads its own process group, so the destructor's kill(-pid) reaches the master and
    // its workers; _exit(127) ends the child if exec fails.
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execlp("nginx", "nginx", "-e", "stderr", "-p", dir.c_str(), "-c", conf.c_str(), (char*)nullptr);
      ::_exit(127);
    }
    // Started means the port accepts a connection within eventually's wait.
    return srvtest::eventually([&] {
      int fd = connect_to(port);
      if (fd < 0) return false;
      ::close(fd);
      return true;
    });
  }
  ~Nginx() {
    if (pid > 0) {
      ::kill(-pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp/ovs-bench-server";
  int secs = argc > 2 ? std::atoi(argv[2]) : 5;
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  srvtest::sh("mkdir -p '" + dir + "/www'");
  std::string big = dir + "/www/big.mp4";
  // Kept between runs and rewritten only when its size differs; seed 7 gives the same
  // incompressible bytes each time, 1024 blocks of 1 MiB, each from 131072 64-bit draws.
  const std::uint64_t kSize = 1ull << 30;
  {
    struct stat st {};
    if (::stat(big.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != kSize) {
      std::printf("writing the 1 GiB file...\n");
      std::ofstream f(big, std::ios::binary);
      std::vector<char> block(1 << 20);
      std::mt19937_64 rng(7);
      for (std::uint64_t i = 0; i < kSize / block.size(); ++i) {
        for (std::size_t k = 0; k < block.size(); k += 8) *reinterpret_cast<std::uint64_t*>(&block[k]) = rng();
        f.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
  }
  auto srv = server::start();
  if (!srv) {
    std::fprintf(stderr, "%s\n", srv.error().c_str());
    return 1;
  }
  // Registered in direct mode; wrk and curl ask for the returned URL.
  auto ours = *server::register_file(**srv, big, "direct", 0, {}, 0, 0, false);
  Nginx nginx;
  if (!nginx.start(dir, dir + "/www")) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  std::string theirs = "http://127.0.0.1:" + std::to_string(nginx.port) + "/big.mp4";

  std::string script = dir + "/ranges.lua";
  // first lies in [0, size - 1 MiB], and the inclusive range from first to first+1048575 is
  // exactly 1 MiB inside the file; first=0 gives bytes=0-1048575.
  std::ofstream(script) << "local size = " << kSize
                        << "\nmath.randomseed(os.time())\nrequest = function()\n"
                           "  local first = math.random(0, size - 1048576)\n"
                           "  return wrk.format(\"GET\", nil, {[\"Range\"] = \"bytes=\" .. first .. \"-\" .. "
                           "(first + 1048575)})\nend\n";

  // ranges runs only the wrk section and rest skips it; any other value runs everything.
  const bool only_ranges = argc > 3 && std::string(argv[3]) == "ranges";
  const bool skip_ranges = argc > 3 && std::string(argv[3]) == "rest";
  const int rounds = bench::rounds(3);
  std::printf(
      "\n== random 1 MiB ranges of a 1 GiB file, %d s per run, %d alternating rounds (ratio = ours / nginx) ==\n", secs,
      rounds);
  for (const char* cache : {"warm", "cold"}) {
    for (int c : {1, 8, 64, 256}) {
      // With skip_ranges the inner loop breaks at once, so both cache passes do nothing.
      if (skip_ranges) break;
      // Warm reads the whole file into the cache and cold drops it; prep is handed to
      // bench::alternate along with the two runs.
      auto prep = [&] {
        if (std::string(cache) == "warm") warm_cache(big);
        else drop_cache(big);
      };
      // alternate keeps only the throughput each run returns, so the p99 values are gathered here
      // for their own cell.
      std::vector<double> p99_ours, p99_nginx;
      auto cell = bench::alternate(
          rounds,
          [&] {
            auto r = wrk(ours, c, secs, script);
            p99_ours.push_back(r.p99_ms);
            return r.bytes_per_s / 1048576.0;
          },
          [&] {
            auto r = wrk(theirs, c, secs, script);
            p99_nginx.push_back(r.p99_ms);
            return r.bytes_per_s / 1048576.0;
          },
          prep);
      std::string label = std::string(cache) + " c=" + std::to_string(c);
      bench::print_cell(label + " MB/s", "nginx", cell, "MB/s");
      bench::print_cell(label + " p99", "nginx", bench::Cell{p99_ours, p99_nginx}, "ms");
    }
  }

  if (only_ranges) return 0;

  std::printf("\n== seek time-to-first-byte, 64 KiB at random offsets, alternating (ms) ==\n");
  // A fixed seed repeats the offsets each run; ours and nginx draw from one generator, so they get
  // different offsets from the same spread.
  std::mt19937_64 rng(11);
  for (const char* cache : {"warm", "cold"}) {
    // one sample: the median of 15 seeks, each on a new connection
    auto one = [&](const std::string& url) {
      std::vector<double> v;
      for (int i = 0; i < 15; ++i) {
        // The bound keeps the 64 KiB range inside the file.
        std::uint64_t off = rng() % (kSize - 65536);
        std::string range = "bytes=" + std::to_string(off) + "-" + std::to_string(off + 65535);
        // Cold drops the cache before every seek, not once per sample.
        if (std::string(cache) == "cold") drop_cache(big);
        v.push_back(ttfb(url, range));
      }
      return bench::spread(v).median;
    };
    auto cell = bench::alternate(
        bench::rounds(6), [&] { return one(ours); }, [&] { return one(theirs); });
    bench::print_cell(std::string(cache) + " seek ttfb", "nginx", cell, "ms");
  }

  std::printf("\n== conversion time-to-first-byte against ffmpeg writing to a pipe, alternating (ms) ==\n");
  std::string clip = srvtest::make_fixture(
      "bench-1080p.mp4",
      "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=20 -f lavfi -i sine=duration=20 -c:v libx264 -preset "
      "ultrafast -pix_fmt yuv420p -g 60 -c:a aac -shortest");
  auto caps = server::current_caps();
  for (const char* mode : {"remux", "transcode"}) {
    server::StreamEntry e;
    e.path = clip;
    e.mode = mode;
    // The argument list the server builds for this mode and these caps, so the peer runs the same
    // conversion into a pipe.
    auto args = server::ffmpeg_args(e, caps).args;
    // Each round of ours registers the clip again and measures the new URL.
    auto cell = bench::alternate(
        bench::rounds(6), [&] { return ttfb(*server::register_file(**srv, clip, mode, 0, {}, 0, 0, false)); },
        [&] { return ffmpeg_pipe_ttfb(args); });
    // ttfb() stops at the first body byte; the server kills ffmpeg when the client leaves
    bench::print_cell(std::string(mode) + " (" + caps.h264_encoder + ")", "ffmpeg-to-pipe", cell, "ms");
  }

  std::printf("\n== hang-up to ffmpeg gone (5 runs, ms) ==\n");
  {
    std::vector<double> gone;
    for (int i = 0; i < 5; ++i) {
      // A transcode requested over a raw socket, sending the path from /m/ on.
      auto url = *server::register_file(**srv, clip, "transcode", 0, {}, 0, 0, false);
      int fd = connect_to((*srv)->port);
      send_text(fd, "GET " + url.substr(url.find("/m/")) + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
      char buf[4096];
      (void)::recv(fd, buf, sizeof buf, 0);
      // After the first response bytes it waits for an ffmpeg child and 300 ms more; the clock
      // then runs from closing the socket until no ffmpeg child is left, checked for up to 10 s.
      srvtest::eventually([] { return !srvtest::ffmpeg_children().empty(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto t0 = Clock::now();
      ::close(fd);
      srvtest::eventually([] { return srvtest::ffmpeg_children().empty(); }, 10000);
      gone.push_back(ms_since(t0));
    }
    // With 5 values, pct 0.5 gives the third smallest and 1.0 the largest.
    std::printf("median %.1f  max %.1f (goal about 100)\n", pct(gone, 0.5), pct(gone, 1.0));
  }

  std::printf("\n== 256 players holding keep-alive streams, then one more player, against nginx ==\n");
  {
    // Each player asks for the whole file with a small receive window, so its stream
    // stays open; then a new player asks for 64 KiB. Counts of 200 answers.
    struct Hold {
      // served counts answers starting with HTTP/1.1 200; late_ok is 1 when the extra player got
      // 206; rss_delta stays -1 for nginx, whose memory is not in this process.
      int served = 0, late_ok = 0;
      long rss_delta = -1;
    };
    auto hold = [&](const std::string& url, std::uint16_t port, bool own) {
      Hold h;
      auto before_rss = rss_kb();
      std::string path = url.substr(url.find('/', 7));
      std::vector<int> fds;
      for (int i = 0; i < 256; ++i) {
        int fd = connect_to(port);
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        send_text(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
        fds.push_back(fd);
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      for (int fd : fds) {
        char buf[64];
        // Non-blocking, after a second: a player with no answer yet is not counted; 12 bytes reach
        // the status code.
        ssize_t n = ::recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
        if (n > 12 && std::string(buf, 12) == "HTTP/1.1 200") ++h.served;
      }
      // Only ours, since its server runs in this process; taken while the 256 streams are held.
      if (own) h.rss_delta = rss_kb() - before_rss;
      CURL* c = curl_easy_init();
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_PROXY, "");
      // The extra player asks for the first 64 KiB with a 10-s limit; its write callback accepts
      // everything.
      curl_easy_setopt(c, CURLOPT_RANGE, "0-65535");
      curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
      curl_easy_setopt(
          c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) -> size_t { return s * n; });
      long status = 0;
      if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_cleanup(c);
      h.late_ok = status == 206;
      // Closing the held sockets ends the streams before the next round.
      for (int fd : fds) ::close(fd);
      return h;
    };
    // Baselines taken before any round and compared after all of them.
    auto before_threads = srvtest::thread_count();
    auto before_fds = srvtest::fd_count();
    auto before_rss = rss_kb();
    std::vector<double> served_ours, served_nginx;
    int late_ours = 0, late_nginx = 0, tries = 0;
    long rss_max = 0;
    auto cell = bench::alternate(
        bench::rounds(2),
        [&] {
          auto h = hold(ours, (*srv)->port, true);
          late_ours += h.late_ok;
          ++tries;
          rss_max = std::max(rss_max, h.rss_delta);
          // Waits up to 10 s for the server to report no live connections, so the next round
          // starts with none held.
          srvtest::eventually([&] { return server::http::live_connections(*(*srv)->listener) == 0; }, 10000);
          return static_cast<double>(h.served);
        },
        [&] {
          auto h = hold(theirs, nginx.port, false);
          late_nginx += h.late_ok;
          return static_cast<double>(h.served);
        });
    bench::print_cell("players served of 256", "nginx", cell, "");
    std::printf("one more player served: ours %d/%d, nginx %d/%d; our RSS with 256 streams +%ld kB\n", late_ours, tries,
                late_nginx, tries, rss_max);
    // idle accepting threads beyond the first retire after ten seconds
    srvtest::eventually([&] { return srvtest::thread_count() <= before_threads; }, 15000);
    std::printf("after:  threads %d (baseline %d) fds %d (baseline %d) RSS %ld kB (baseline %ld)\n",
                srvtest::thread_count(), before_threads, srvtest::fd_count(), before_fds, rss_kb(), before_rss);
  }
  return 0;
}
