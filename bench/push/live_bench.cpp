// The live push session's own costs, each printed as a ratio against a named peer:
//   live_bench chunk [slices]      push_chunk's latency (p50, p99) for the recorder's 200-ms
//                                  slices of a 720p WebM stream, against write(2) of the same
//                                  bytes into a pipe that `cat` drains (default 100 slices)
//   live_bench encoder [seconds]   the encoder ffmpeg (the chosen encoder, push_start's command
//                                  line at 1080p60, 6000 kbit/s) fed a 1080p60 VP8/Opus WebM as
//                                  fast as it takes it, against real time (default 10 s)
//   live_bench soak [minutes]      a live push to nginx-rtmp fed by a live WebM stream; this
//                                  process's RSS, open descriptors and threads, sampled every
//                                  10 s after a 20-s warm-up, as end/start ratios (default 2;
//                                  run 10 for the full soak). --chaos restarts nginx every 60 s.
// All peers run on 127.0.0.1. Not part of CI. Build: cmake --preset release &&
// cmake --build --preset release --target live_bench; run build/release/bench/push/live_bench.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "push/live.h"
#include "push/push.h"
#include "rig.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Sorts a copy so callers keep their order, then takes index p*(n-1) rounded: of 100 samples,
// p=0.99 gives 98.51, so index 98, and p=0.5 gives index 50. No samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// An empty or unopenable file yields an empty vector, and bench_chunk then sends no slices.
std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {(std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()};
}

// Calls the push_start handler directly through lib::run_with_args with one target, fixed 30 fps
// and 4500 kbit/s; callers pick only the height.
shell::Answer start_push(const std::string& server, const std::string& key, std::uint32_t height) {
  shell::Invoke inv;
  inv.command = "push_start";
  // The inner braces make targets an array holding one object.
  inv.body = shell::json{{"targets", {{{"id", "bench"}, {"server", server}, {"key", key}}}},
                         {"height", height},
                         {"fps", 30},
                         {"kbps", 4500}};
  return lib::run_with_args(push::cmd_push_start, inv);
}

void stop_push() {
  shell::Invoke inv;
  inv.command = "push_stop";
  (void)lib::run_with_args(push::cmd_push_stop, inv);
}

// Slices a 720p30 WebM and, while a session pushes to a local nginx, times push_chunk on each
// slice against writing the same slice into cat's pipe, one slice every 200 ms.
int bench_chunk(int slices) {
  testutil::TempDir dir;
  std::string webm = dir / "feed.webm";
  double seconds = slices * 0.2;
  if (!pushrig::make_webm(webm, seconds, {"testsrc2", "1280x720", 30, "4000k", "8"})) return 1;
  auto bytes = read_bytes(webm);
  const std::string key = "bench_chunk_key";
  pushrig::Nginx nginx;
  if (!nginx.start(key)) return 1;
  auto started = start_push("rtmp://127.0.0.1:" + std::to_string(nginx.rtmp_port) + "/live", key, 720);
  if (!started) {
    std::fprintf(stderr, "push_start: %s\n", started.error().c_str());
    return 1;
  }
  // The peer: a pipe into cat, which throws the bytes away.
  auto cmd = platform::make_command("cat", {});
  // cat drains the pipe and discards what it reads, so the peer's cost is only the write into the
  // kernel pipe.
  cmd.in = platform::Stdio::Pipe;
  cmd.out = platform::Stdio::Null;
  auto cat = platform::spawn(cmd);
  if (!cat) return 1;

  // Ceiling division covers every byte, and only the last slice may be shorter. For 250 bytes and
  // 100 slices the step is 3, giving 84 slices, which is why the report counts ours.size().
  std::size_t step = (bytes.size() + static_cast<std::size_t>(slices) - 1) / static_cast<std::size_t>(slices);
  std::vector<double> ours, peer;
  for (std::size_t at = 0, i = 0; at < bytes.size(); at += step, ++i) {
    std::vector<std::uint8_t> slice(bytes.begin() + static_cast<long>(at),
                                    bytes.begin() + static_cast<long>(std::min(bytes.size(), at + step)));
    // write may take only part of a slice, so it loops; EINTR retries, any other failure or a zero
    // write stops early, and the time so far is still recorded.
    auto write_pipe = [&] {
      auto t = Clock::now();
      std::size_t off = 0;
      while (off < slice.size()) {
        ssize_t n = ::write(cat->in.fd, slice.data() + off, slice.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      peer.push_back(ms_since(t));
    };
    // Only the handler call is timed; a refused chunk is reported but its time still counts.
    auto push_chunk = [&] {
      shell::Invoke inv;
      inv.command = "push_chunk";
      inv.body = slice;
      auto t = Clock::now();
      auto a = lib::run_with_args(push::cmd_push_chunk, inv);
      ours.push_back(ms_since(t));
      if (!a) std::fprintf(stderr, "push_chunk: %s\n", a.error().c_str());
    };
    // Alternate which goes first, so neither always meets a cold cache.
    if (i % 2 == 0) {
      push_chunk();
      write_pipe();
    } else {
      write_pipe();
      push_chunk();
    }
    // Paces slices like the recorder instead of sending one burst; the pause is outside both
    // timings.
    std::this_thread::sleep_for(200ms);
  }
  // Read before stopping, so the encoder and state printed are those of the running session.
  auto st = push::status();
  stop_push();
  // Dropping the write end lets cat see end of input and exit, so the wait can return.
  cat->in.reset();
  (void)platform::wait(*cat);

  double p50 = percentile(ours, 0.5), p99 = percentile(ours, 0.99);
  double q50 = percentile(peer, 0.5), q99 = percentile(peer, 0.99);
  std::printf("push_chunk, %zu slices of %.0f KB (720p30 VP8/Opus, one every 200 ms), encoder %s, target %s\n",
              ours.size(), static_cast<double>(step) / 1000, st.encoder.c_str(),
              st.targets.empty() ? "-" : st.targets[0].state.c_str());
  // Ours over the pipe write: above 1 when push_chunk is slower; 0 when the pipe figure is 0.
  std::printf("  p50  ours %8.3f ms   pipe write %8.3f ms   ratio %.2f\n", p50, q50, q50 > 0 ? p50 / q50 : 0);
  std::printf("  p99  ours %8.3f ms   pipe write %8.3f ms   ratio %.2f\n", p99, q99, q99 > 0 ? p99 / q99 : 0);
  return 0;
}

// Runs push's own encoder arguments for 1080p60 at 6000 kbit/s on a file instead of the pipe, so
// ffmpeg goes as fast as it can; input seconds over wall seconds tell whether it keeps up live.
int bench_encoder(double seconds) {
  testutil::TempDir dir;
  std::string webm = dir / "feed.webm";
  std::printf("making %.0f s of 1080p60 VP8/Opus...\n", seconds);
  std::fflush(stdout);
  if (!pushrig::make_webm(webm, seconds, {"testsrc2", "1920x1080", 60, "8000k", "8"})) return 1;
  auto encoder = push::choose_encoder();
  if (!encoder) {
    std::fprintf(stderr, "no encoder: %s\n", encoder.error().c_str());
    return 1;
  }
  auto args = push::encoder_args(*encoder, 1080, 60, 6000);
  // Read from the file instead of the pipe: the same decoder and encoder, fed as fast as they go.
  std::replace(args.begin(), args.end(), std::string("pipe:0"), webm);
  std::replace(args.begin(), args.end(), std::string("pipe:1"), std::string("/dev/null"));
  std::replace(args.begin(), args.end(), std::string("pipe:2"), std::string("/dev/null"));
  // The outputs are now /dev/null, which exists, so -y keeps ffmpeg from asking to overwrite it.
  args.insert(args.begin(), "-y");
  auto t = Clock::now();
  std::string out;
  int code = pushrig::run("ffmpeg", args, &out);
  double wall = ms_since(t) / 1000;
  if (code != 0) {
    std::fprintf(stderr, "encoder failed (%d): %s\n", code, out.c_str());
    return 1;
  }
  std::printf("encoder %s at 1080p60, %.0f s of input on %u cores: %.2f s wall\n", encoder->c_str(), seconds,
              std::thread::hardware_concurrency(), wall);
  // Ten seconds of input encoded in 5 s gives 2.00; below 1.00 the encoder falls behind a live
  // stream.
  std::printf("  speed vs real time  ratio %.2f  (1.00 keeps up)\n", seconds / wall);
  return 0;
}

// One snapshot of this process; fields not found stay 0.
struct Usage {
  long rss_kb = 0;
  long fds = 0;
  long threads = 0;
};

// VmRSS and Threads come from /proc/self/status; descriptors are the entries of /proc/self/fd
// other than . and .., which include the directory's own descriptor while it is listed, alike in
// every sample.
Usage usage() {
  Usage u;
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // 6 and 8 are the label lengths; atol skips the padding after them and stops at " kB".
    if (line.starts_with("VmRSS:")) u.rss_kb = std::atol(line.c_str() + 6);
    if (line.starts_with("Threads:")) u.threads = std::atol(line.c_str() + 8);
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++u.fds;
    ::closedir(d);
  }
  return u;
}

// Feeds push_chunk from an ffmpeg making WebM at real-time pace while pushing at 480p to a local
// nginx; from 20 s on it samples usage and target status every 10 s, and ends by comparing the
// last sample with the first.
int bench_soak(double minutes, bool chaos) {
  const std::string key = "bench_soak_key";
  pushrig::Nginx nginx;
  if (!nginx.start(key)) return 1;
  auto started = start_push("rtmp://127.0.0.1:" + std::to_string(nginx.rtmp_port) + "/live", key, 480);
  if (!started) {
    std::fprintf(stderr, "push_start: %s\n", started.error().c_str());
    return 1;
  }
  // The recorder's stand-in: a live WebM stream, read in pieces and handed over as they come.
  double total_s = minutes * 60;
  // -re keeps real-time pace like a live recorder, and -t adds 5 s so the generator outlasts the
  // loop's limit.
  auto cmd = platform::make_command("ffmpeg", {"-hide_banner",
                                               "-loglevel",
                                               "error",
                                               "-re",
                                               "-f",
                                               "lavfi",
                                               "-i",
                                               "testsrc2=size=854x480:rate=30",
                                               "-f",
                                               "lavfi",
                                               "-i",
                                               "sine=frequency=440",
                                               "-t",
                                               std::to_string(total_s + 5),
                                               "-c:v",
                                               "libvpx",
                                               "-deadline",
                                               "realtime",
                                               "-cpu-used",
                                               "8",
                                               "-b:v",
                                               "2000k",
                                               "-c:a",
                                               "libopus",
                                               "-f",
                                               "webm",
                                               "-cluster_time_limit",
                                               "200",
                                               "pipe:1"});
  cmd.out = platform::Stdio::Pipe;
  auto rec = platform::spawn(cmd);
  if (!rec) return 1;

  auto begin = Clock::now();
  auto elapsed_s = [&] { return std::chrono::duration<double>(Clock::now() - begin).count(); };
  std::optional<Usage> first;
  Usage last;
  // Both are advanced by fixed steps, not from the current time, so samples stay at 20, 30, 40 s
  // and restarts at 60, 120 s even when a check comes late.
  double next_sample = 20, next_chaos = 60;
  std::uint64_t sent = 0, refused = 0;
  std::vector<std::uint8_t> buf(64 * 1024);
  std::printf("%8s %10s %6s %8s %8s %s\n", "t (s)", "RSS (KB)", "fds", "threads", "restarts", "state");
  while (elapsed_s() < total_s) {
    // read blocks for the generator and returns whatever the pipe holds, up to 64 KiB, with no
    // regard to WebM clusters; end of file or an error ends the soak early, and time is checked
    // only between reads.
    ssize_t n = ::read(rec->out.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    shell::Invoke inv;
    inv.command = "push_chunk";
    inv.body = std::vector<std::uint8_t>(buf.begin(), buf.begin() + n);
    auto a = lib::run_with_args(push::cmd_push_chunk, inv);
    ++(a ? sent : refused);
    if (chaos && elapsed_s() >= next_chaos) {
      next_chaos += 60;
      (void)nginx.restart();
    }
    if (elapsed_s() >= next_sample) {
      next_sample += 10;
      last = usage();
      // The first sample stays as the start while last is overwritten, so the summary compares the
      // 20-s sample with the final one.
      if (!first) first = last;
      auto st = push::status();
      std::printf("%8.0f %10ld %6ld %8ld %8u %s\n", elapsed_s(), last.rss_kb, last.fds, last.threads,
                  st.targets.empty() ? 0u : st.targets[0].restarts,
                  st.targets.empty() ? "-" : st.targets[0].state.c_str());
      std::fflush(stdout);
    }
  }
  stop_push();
  (void)platform::kill_tree(*rec);
  // A soak under 20 s, or a generator that stopped first, leaves nothing to compare.
  if (!first) {
    std::fprintf(stderr, "the soak ended before its first sample\n");
    return 1;
  }
  // 0 when the start is not positive; 120000 kB at the start and 126000 kB at the end give 1.05.
  auto ratio = [](long end, long start) {
    return start > 0 ? static_cast<double>(end) / static_cast<double>(start) : 0;
  };
  std::printf("soak %.1f min%s: %llu pieces sent, %llu refused\n", minutes,
              chaos ? " (nginx restarted every 60 s)" : "", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(refused));
  std::printf("  RSS      start %8ld KB  end %8ld KB  ratio end/start %.2f\n", first->rss_kb, last.rss_kb,
              ratio(last.rss_kb, first->rss_kb));
  std::printf("  fds      start %8ld     end %8ld     ratio end/start %.2f\n", first->fds, last.fds,
              ratio(last.fds, first->fds));
  std::printf("  threads  start %8ld     end %8ld     ratio end/start %.2f\n", first->threads, last.threads,
              ratio(last.threads, first->threads));
  return 0;
}

}  // namespace

// After the bench name, --chaos may sit anywhere and any other argument is the number, the last
// one winning; a missing, zero or non-numeric number takes the defaults below.
int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  bool chaos = false;
  double arg = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--chaos") == 0) chaos = true;
    else arg = std::atof(argv[i]);
  }
  push::reset_encoder_choice();
  if (what == "chunk") return bench_chunk(arg > 0 ? static_cast<int>(arg) : 100);
  if (what == "encoder") return bench_encoder(arg > 0 ? arg : 10);
  if (what == "soak") return bench_soak(arg > 0 ? arg : 2, chaos);
  std::fprintf(stderr, "usage: live_bench chunk [slices] | encoder [seconds] | soak [minutes] [--chaos]\n");
  // 2 marks a usage error, apart from the 1 of a failed bench.
  return 2;
}
