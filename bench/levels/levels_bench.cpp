// Audio levels benchmark: the level envelope of two hours of sound, time and peak memory,
// against ffmpeg decoding the same file to the same 8 kHz mono samples into /dev/null.
//
//   levels_bench [minutes, default 120]
//
// Not part of the test suite.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "levels/levels.h"

namespace {
using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
}  // namespace

int main(int argc, char** argv) {
  int minutes = argc > 1 ? std::atoi(argv[1]) : 120;
  char tmpl[] = "/var/tmp/ovs-lvlbench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl, file = dir + "/speech.m4a";
  // Stereo 44.1 kHz AAC with a changing tone, like a film's sound track.
  std::string make =
      "ffmpeg -nostdin -loglevel error -f lavfi -i \"aevalsrc=0.3*sin(2*PI*(200+100*sin(t/3))*t)|0.2*"
      "sin(2*PI*330*t):s=44100:d=" +
      std::to_string(minutes * 60) + "\" -c:a aac -b:a 64k '" + file + "'";
  if (std::system(make.c_str()) != 0) return 1;

  auto t0 = Clock::now();
  int rc = std::system(
      ("ffmpeg -nostdin -hide_banner -loglevel error -i 'file:" + file + "' -vn -ac 1 -ar 8000 -f s16le - > /dev/null")
          .c_str());
  double bare_s = seconds_since(t0);
  if (rc != 0) return 1;

  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto t1 = Clock::now();
  auto v = levels::compute_levels(file);
  double ours_s = seconds_since(t1);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  std::system(("rm -rf '" + dir + "'").c_str());
  if (!v) {
    std::fprintf(stderr, "compute_levels: %s\n", v.error().c_str());
    return 1;
  }
  std::printf("audio_levels on %d min: %zu values in %.2f s; bare ffmpeg decode %.2f s\n", minutes, v->size(), ours_s,
              bare_s);
  std::printf("time ratio (ours / bare decode): %.2f\n", ours_s / bare_s);
  std::printf("peak RSS of the program: %ld KiB (before the run %ld KiB); values held: %zu KiB\n", after.ru_maxrss,
              before.ru_maxrss, v->size() * sizeof(float) / 1024);
  return 0;
}
