// update_verify_bench [MiB] [runs]: proving a downloaded installer (its SHA-256, then its
// minisign signature over BLAKE2b-512, both in process) against Debian's `sha256sum` plus
// `minisign -V` of the same file. Prints the median times and the ratio ours/peer.
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "update/update.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// For an even count this picks the upper of the two middle values: for 4 values it returns the
// third smallest.
static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int main(int argc, char** argv) {
  // Defaults are a 400 MiB file and 3 runs.
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 400;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // The process id in the folder name keeps concurrent runs apart.
  fs::path dir = fs::temp_directory_path() / ("ovs-update-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string version = "9.9.9";
  fs::path file = dir / update::installer_name(version);
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    // xorshift32 fills each 1 MiB block with pseudo-random bytes; it needs a nonzero state, since
    // zero never changes.
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < mib; ++i) {
      for (auto& c : block) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::string keys = OVS_UPDATE_TEST_KEYS;
  // The trusted comment is built by the shell's printf so that \t becomes a real tab between the
  // version and file fields.
  std::string sign = "minisign -S -q -s '" + keys + "/test.key' -m '" + file.string() +
                     "' -t \"$(printf 'version:" + version + "\\tfile:" + file.filename().string() + "')\" >/dev/null";
  if (std::system(sign.c_str()) != 0) return std::fprintf(stderr, "minisign failed\n"), 1;
  std::ifstream pub(keys + "/test.pub");
  std::string key;
  std::getline(pub, key);
  // A minisign public key file holds a comment line and then the key, so the second line read is
  // the key.
  std::getline(pub, key);

  std::vector<double> ours, peer;
  std::string peer_cmd = "sha256sum '" + file.string() + "' >/dev/null && minisign -V -q -P '" + key + "' -m '" +
                         file.string() + "' >/dev/null";
  // Ours is timed from t0 to t1 and the peer from t1 to t2; the success check runs before the peer
  // is launched, and its cost lands in the peer's span.
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto digest = update::file_sha256(file);
    auto status = update::signature_status(file, version, key);
    auto t1 = Clock::now();
    if (!digest || !status.starts_with("Valid|")) return std::fprintf(stderr, "verify failed: %s\n", status.c_str()), 1;
    if (std::system(peer_cmd.c_str()) != 0) return std::fprintf(stderr, "peer failed\n"), 1;
    auto t2 = Clock::now();
    ours.push_back(std::chrono::duration<double>(t1 - t0).count());
    peer.push_back(std::chrono::duration<double>(t2 - t1).count());
  }
  fs::remove_all(dir);
  double o = median(ours), p = median(peer);
  std::printf("verify %zu MiB: ours %.3f s, sha256sum + minisign -V %.3f s, ratio %.2f\n", mib, o, p, o / p);
  return 0;
}
