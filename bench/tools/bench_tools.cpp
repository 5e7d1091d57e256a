// Benchmarks of the media tools, each printing a ratio against a peer measured in the same
// run (ratio < 1: ours is faster). Usage: bench_tools [probe|list|sort|spawn]...
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/files.h"
#include "lib/natural.h"
#include "tools/tools.h"

// Declared so that run_bare can hand the whole current environment to each spawned child.
extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

// Nearest-rank percentile on a sorted copy; the index is p·(n−1) rounded, so for 200 samples p
// 0.99 gives 0.99·199 + 0.5 = 197.51, index 197, and for 7 samples p 0.5 gives index 3, the middle
// one; an empty vector gives 0.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The peer for running a program: posix_spawn (glibc's vfork-style clone) and waitpid.
int run_bare(const std::vector<std::string>& argv, bool quiet = true) {
  // The pointers refer into the caller's strings, so `argv` must outlive the spawn; the trailing
  // null ends the list as exec requires.
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Quiet children write their standard output and error to /dev/null, so the peer's output
  // neither reaches the terminal nor fills a pipe.
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  // posix_spawnp searches PATH for a[0] and returns an error number instead of setting errno.
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // -1 means the spawn itself failed; otherwise the raw wait status comes back, not the exit code,
  // so 0 means a normal exit with code 0.
  if (rc != 0) return -1;
  int st = 0;
  // Retries waits cut short by a signal, so the child is reaped before the function returns and
  // timings include its whole run.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return st;
}

// mkdtemp rewrites the XXXXXX in place through the string's writable buffer; a failure aborts the
// benchmark.
std::string make_tmp() {
  std::string t = (fs::temp_directory_path() / "ovs-bench-XXXXXX").string();
  if (!mkdtemp(t.data())) std::abort();
  return t;
}

void bench_probe() {
  std::string dir = make_tmp();
  std::string file = dir + "/clip.mp4";
  // Builds a 5 s, 640x360, 25 fps H.264 clip with AAC sine audio; the exit status is not checked,
  // and a failed build shows up later as probe errors.
  run_bare({"ffmpeg", "-v",    "error",     "-y",       "-f",   "lavfi",   "-i",       "testsrc=d=5:s=640x360:r=25",
            "-f",     "lavfi", "-i",        "sine=d=5", "-c:v", "libx264", "-pix_fmt", "yuv420p",
            "-c:a",   "aac",   "-shortest", file});
  // 8 threads × 25 gives 200 latency samples per side.
  const int per_thread = 25, threads = 8;
  // Each thread appends only to its own `lat` slot, so no lock is needed; the result is p50 and
  // p99 over all samples plus the wall time of the whole batch.
  auto measure = [&](auto&& one) {
    std::vector<std::vector<double>> lat(threads);
    std::vector<std::thread> ts;
    auto t0 = clock_type::now();
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          auto s = clock_type::now();
          one();
          lat[t].push_back(ms_since(s));
        }
      });
    for (auto& t : ts) t.join();
    double total = ms_since(t0);
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    return std::tuple(pct(all, 0.5), pct(all, 0.99), total);
  };
  auto [ours50, ours99, ours_total] = measure([&] {
    auto p = tools::probe_media(file);
    if (!p) std::fprintf(stderr, "probe failed: %s\n", p.error().c_str());
  });
  auto [peer50, peer99, peer_total] = measure([&] {
    run_bare({"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", "-show_chapters",
              "--", "file:" + file});
  });
  std::printf(
      "probe (8 in parallel, %d probes): ours p50 %.2f ms p99 %.2f ms | bare ffprobe p50 %.2f ms p99 %.2f ms | "
      "ratio p50 %.3f p99 %.3f total %.3f\n",
      threads * per_thread, ours50, ours99, peer50, peer99, ours50 / peer50, ours99 / peer99, ours_total / peer_total);
  fs::remove_all(dir);
}

void bench_list() {
  std::string dir = make_tmp();
  // 100k entries in 100 folders; 1 in 50 is a media file, so the walk reads the whole tree.
  for (int f = 0; f < 100; ++f) {
    std::string sub = dir + "/folder " + std::to_string(f);
    fs::create_directory(sub);
    for (int i = 0; i < 1000; ++i) {
      // i % 50 == 0 marks 20 files per folder as .mp4, 2000 in all.
      std::string name = sub + "/file " + std::to_string(i) + (i % 50 == 0 ? ".mp4" : ".dat");
      int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  run_bare({"find", dir, "-type", "f"});  // warm the cache
  std::vector<double> ours, peer;
  std::size_t found = 0;
  // Seven rounds alternate ours and find; pct(…, 0.5) of 7 values picks the fourth smallest.
  for (int r = 0; r < 7; ++r) {
    auto t = clock_type::now();
    auto res = lib::list_media(dir);
    ours.push_back(ms_since(t));
    // Only the last round's count is kept; a failed listing counts as 0.
    found = res ? res->size() : 0;
    t = clock_type::now();
    // The parentheses go as separate argv entries with no shell in between, so they need no
    // escaping.
    run_bare({"find", dir, "-type", "f", "(", "-iname", "*.mp4", "-o", "-iname", "*.srt", ")"});
    peer.push_back(ms_since(t));
  }
  std::printf("list_media (100k entries, %zu found): ours %.1f ms | find %.1f ms | ratio %.3f\n", found, pct(ours, 0.5),
              pct(peer, 0.5), pct(ours, 0.5) / pct(peer, 0.5));
  fs::remove_all(dir);
}

void bench_sort() {
  // A fixed seed gives the same 100k names on every run.
  std::mt19937 rng(42);
  std::vector<std::string> names;
  const char* words[] = {"Episode", "track", "Season", "clip", "Vidéo", "Фильм", "part"};
  for (int i = 0; i < 100000; ++i)
    names.push_back(std::string(words[rng() % 7]) + " " + std::to_string(rng() % 1000) + " - " +
                    std::to_string(rng() % 100000) + ".mkv");
  std::string dir = make_tmp();
  {
    std::ofstream f(dir + "/names.txt");
    for (auto& n : names) f << n << "\n";
  }
  std::vector<double> ours, peer;
  for (int r = 0; r < 5; ++r) {
    // The copy is made before the clock starts, so each round sorts the same unsorted input.
    auto copy = names;
    auto t = clock_type::now();
    lib::sort_natural(copy);
    ours.push_back(ms_since(t));
    t = clock_type::now();
    // The peer's time includes spawning sort and reading and writing the files.
    run_bare({"sort", "-V", "-o", dir + "/sorted.txt", dir + "/names.txt"});
    peer.push_back(ms_since(t));
  }
  std::printf("natural sort (100k names): ours %.1f ms | sort -V %.1f ms | ratio %.3f\n", pct(ours, 0.5),
              pct(peer, 0.5), pct(ours, 0.5) / pct(peer, 0.5));
  fs::remove_all(dir);
}

void bench_spawn() {
  // Hold 300 MB of touched memory, as a player with decoded frames would.
  std::vector<char> ballast(300u << 20);
  // One write per 4096 bytes touches each page of the buffer, so it is resident while the spawns
  // run.
  for (std::size_t i = 0; i < ballast.size(); i += 4096) ballast[i] = static_cast<char>(i);
  const int runs = 1000;
  std::vector<double> ours, peer;
  for (int i = 0; i < runs; ++i) {
    auto t = clock_type::now();
    auto r = tools::run_with_timeout(platform::make_command("/bin/true"), 10);
    ours.push_back(ms_since(t));
    if (!r) std::fprintf(stderr, "run failed: %s\n", r.error().c_str());
    t = clock_type::now();
    run_bare({"/bin/true"});
    peer.push_back(ms_since(t));
  }
  // Printing ballast[4096] reads the buffer after the last run, so it is still in use while every
  // spawn is timed.
  std::printf(
      "spawn to exit (300 MB held, %d runs): ours p50 %.2f ms p99 %.2f ms | posix_spawn p50 %.2f ms p99 %.2f ms "
      "| ratio p50 %.3f p99 %.3f (ballast %d)\n",
      runs, pct(ours, 0.5), pct(ours, 0.99), pct(peer, 0.5), pct(peer, 0.99), pct(ours, 0.5) / pct(peer, 0.5),
      pct(ours, 0.99) / pct(peer, 0.99), ballast[4096]);
}

}  // namespace

int main(int argc, char** argv) {
  // No arguments selects all four benchmarks; they run in the fixed order below whatever order is
  // given.
  std::vector<std::string> which(argv + 1, argv + argc);
  auto want = [&](const char* n) { return which.empty() || std::find(which.begin(), which.end(), n) != which.end(); };
  if (want("spawn")) bench_spawn();
  if (want("sort")) bench_sort();
  if (want("list")) bench_list();
  if (want("probe")) bench_probe();
  return 0;
}
