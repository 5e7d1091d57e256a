// ytdl_bench [runs]
//   progress: a download job fed 100,000 progress lines by the stand-in downloader, against the
//             same program writing them to /dev/null (ratio of wall times, medians).
//   install:  a signed 35 MB program installed from a loopback release host, against
//             curl -o and sha256sum of the same file from the same host.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "../../tests/guardproxy/rig.h"
#include "platform/sha256.h"
#include "ytdl/ytdl.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace ytdl {
// The bench signs its list with the tests' throwaway key.
std::string_view release_key_armored() {
  // Read from the fixture file on the first call only; the function-local static is built once,
  // even with concurrent callers, and every later call returns a view of the same string.
  static std::string key = [] {
    std::ifstream f(OVS_SOURCE_DIR "/tests/ytdl/fixtures/release-test-key.asc");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }();
  return key;
}
}  // namespace ytdl

namespace {

// Sorts its own copy, so the caller's timings stay in run order. An even count takes the upper
// middle: {1, 2, 3, 4} gives index 2, the value 3. Callers pass at least one value, since runs is
// never below 1 and a failed run returns before median is reached.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

int main(int argc, char** argv) {
  // A missing argument gives 5 runs; a non-numeric or non-positive one makes atoi yield 0 or less,
  // which max raises to 1.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
  // literal.
  char tmpl[] = "/tmp/ovs-ytdl-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  fs::create_directories(dir + "/data/tools/fake");
  fs::create_directories(dir + "/dest");
  std::string program = dir + "/data/tools/yt-dlp";
  fs::create_symlink(FAKE_YTDLP, program);
  ytdl::ProgramSettings s;
  s.local_data = dir + "/data";
  ytdl::set_program_settings(s);
  write(dir + "/data/tools/fake/job.script", "@ovsp 100000\n@touch out.mp4\n1:OVSF {P}/out.mp4\n");

  // ---- progress ----
  shell::App app;
  app.manage(std::make_shared<ytdl::Jobs>());
  std::mutex mu;
  std::condition_variable cv;
  int finals = 0;
  std::size_t events = 0;
  // Runs on whichever thread emits, so the counters are touched only under mu. A payload whose
  // state is done or error counts as a final, and every event wakes the waiting loop.
  app.core()->emit = [&](std::string_view, const std::string& payload) {
    std::lock_guard lk(mu);
    ++events;
    if (payload.find("\"state\":\"done\"") != std::string::npos ||
        payload.find("\"state\":\"error\"") != std::string::npos)
      ++finals;
    cv.notify_all();
  };
  std::vector<double> peer, job;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    auto c = ytdl::base_command(program);
    for (auto& a : ytdl::job_args("best", {}, "", dir + "/dest", dir + "/tmp", "https://example.invalid/v"))
      c.args.push_back(a);
    c.out = platform::Stdio::Null;
    c.err = platform::Stdio::Null;
    auto child = platform::spawn(c);
    if (!child || !platform::wait(*child)) return std::fprintf(stderr, "peer did not run\n"), 1;
    peer.push_back(seconds_since(t0));

    auto t1 = Clock::now();
    auto id = ytdl::start_blocking(app, "https://203.0.113.10/v", "best", {}, true, dir + "/dest");
    if (!id) return std::fprintf(stderr, "job: %s\n", id.error().c_str()), 1;
    std::unique_lock lk(mu);
    // finals counts across all runs, so run r is over when it reaches r + 1. A job that ends in
    // error also stops the clock.
    cv.wait(lk, [&] { return finals == r + 1; });
    job.push_back(seconds_since(t1));
  }
  std::printf("progress: 100000 lines  job %.3f s  /dev/null %.3f s  ratio %.2f  (%zu events in %d runs)\n",
              median(job), median(peer), median(job) / median(peer), events, runs);

  // ---- install ----
  std::string body(35u << 20, '\0');
  // Fills the body with a fixed pattern derived from each byte index, so every run hashes the same
  // 36,700,160 bytes.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The head becomes a short shell script that prints a version line and exits. The installed file
  // can then run as a program, and the shell never reads the filler after the script.
  body.replace(0, 30, "#!/bin/sh\necho 2099.09.09\nexit\n");
  std::string list = platform::sha256_hex(body) + "  yt-dlp_linux\n";
  std::string home = dir + "/gnupg";
  fs::create_directories(home);
  // gpg expects its home directory to be accessible by its owner only; replace clears every other
  // permission bit.
  fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
  write(dir + "/list", list);
  // Imports the tests' secret key into the private home and writes a detached signature of the
  // list. Batch mode, loopback pinentry and an empty passphrase keep gpg from prompting.
  std::string sign = "GNUPGHOME=" + home +
                     " gpg --batch --quiet --import " OVS_SOURCE_DIR
                     "/tests/ytdl/fixtures/release-test-secret.asc 2>/dev/null && GNUPGHOME=" +
                     home + " gpg --batch --yes --quiet --pinentry-mode loopback --passphrase '' --detach-sign -o " +
                     dir + "/list.sig " + dir + "/list";
  if (std::system(sign.c_str()) != 0) return std::fprintf(stderr, "gpg could not sign\n"), 1;
  std::ifstream sf(dir + "/list.sig", std::ios::binary);
  std::string sig((std::istreambuf_iterator<char>(sf)), std::istreambuf_iterator<char>());
  // Serves the list, its signature and the program below the release path; any other target gets
  // 404.
  rig::Server host("127.0.0.1", [&](const rig::SeenRequest& r, int fd) {
    const std::string base = "/yt-dlp/yt-dlp/releases/latest/download/";
    if (r.target == base + "SHA2-256SUMS") return rig::reply(fd, 200, "", list);
    if (r.target == base + "SHA2-256SUMS.sig") return rig::reply(fd, 200, "", sig);
    if (r.target == base + "yt-dlp_linux") return rig::reply(fd, 200, "", body);
    rig::reply(fd, 404, "", "");
  });
  fs::remove(program);
  s.release_origin = host.url();
  s.agent = [] { return net::Agent{}; };  // loopback host: the guard's public-only agent would refuse it
  ytdl::set_program_settings(s);
  std::vector<double> ours, curl;
  for (int r = 0; r < runs; ++r) {
    // Each run starts with no program at the path. The curl peer then fetches the same file from
    // the same host and hashes it.
    fs::remove(program);
    auto t0 = Clock::now();
    auto v = ytdl::install_blocking(false);
    if (!v) return std::fprintf(stderr, "install: %s\n", v.error().c_str()), 1;
    ours.push_back(seconds_since(t0));
    std::string cmd = "curl -s -o " + dir + "/curl.bin " + host.url() +
                      "/yt-dlp/yt-dlp/releases/latest/download/yt-dlp_linux && sha256sum " + dir +
                      "/curl.bin >/dev/null";
    auto t1 = Clock::now();
    if (std::system(cmd.c_str()) != 0) return std::fprintf(stderr, "curl failed\n"), 1;
    curl.push_back(seconds_since(t1));
  }
  std::printf("install: 35 MiB  ours %.3f s  curl+sha256sum %.3f s  ratio %.2f\n", median(ours), median(curl),
              median(ours) / median(curl));
  // Settings are reset before the folder they point into is removed.
  ytdl::set_program_settings({});
  fs::remove_all(dir);
  return 0;
}
