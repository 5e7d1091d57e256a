// Local AI engines benchmark, two ratios against peers measured in the same run:
//
// 1. The verified resumable download (hashing while it writes) of one large file from a
//    loopback server against `curl -o` followed by `sha256sum` of the same file.
// 2. The speech pipeline's audio steps (16 kHz WAV extraction, then silence detection, each
//    through the tracked child runner) on a long file against the same two ffmpeg commands
//    run bare from the shell.
//
//   ai_bench [MiB, default 1024] [minutes of audio, default 120]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "../../tests/guardproxy/rig.h"
#include "asr/asr.h"
#include "platform/sha256.h"
#include "tools/tools.h"

namespace rig {
Dns* dns() { return nullptr; }
}  // namespace rig

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string block() {
  std::string s(1 << 20, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  unsigned minutes = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 120;
  const std::uint64_t size = mib << 20;
  const std::string one = block();
  // The file's digest: the same block again and again.
  platform::Sha256 h;
  for (std::uint64_t i = 0; i < mib; ++i) h.update(one);
  const std::string digest = h.hex();

  rig::Server server("127.0.0.1", [&](const rig::SeenRequest&, int fd) {
    if (!rig::send_all(fd,
                       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n"))
      return;
    for (std::uint64_t i = 0; i < mib; ++i)
      if (!rig::send_all(fd, one)) return;
  });
  if (!server.ok()) return 1;
  char tmpl[] = "/var/tmp/ovs-aibench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::string url = server.url() + "/model.bin";

  auto t0 = Clock::now();
  int rc = std::system(
      ("curl -s -o '" + dir + "/curl.bin' '" + url + "' && sha256sum '" + dir + "/curl.bin' >/dev/null").c_str());
  double peer = seconds_since(t0);
  if (rc != 0) std::fprintf(stderr, "curl + sha256sum failed: %d\n", rc);
  std::filesystem::remove(dir + "/curl.bin");

  asr::DownloadSettings s;
  s.agent = [] { return net::Agent{}; };
  s.url_allowed = [](const net::Url& u) { return u.host == "127.0.0.1"; };
  unsigned events = 0;
  t0 = Clock::now();
  auto r = asr::download_verified(
      url, dir + "/model.bin", digest, size + 1024, {}, [&](std::uint32_t) { ++events; }, s);
  double ours = seconds_since(t0);
  if (!r) std::fprintf(stderr, "verified download failed: %s\n", r.error().c_str());
  std::filesystem::remove(dir + "/model.bin");
  std::printf("verified download of %llu MiB: %.2f s (%u progress events); curl -o + sha256sum: %.2f s; ratio %.2f\n",
              static_cast<unsigned long long>(mib), ours, events, peer, ours / peer);

  // A long talk-like file: tone bursts and silence, AAC in M4A.
  std::string ffmpeg = tools::tool_path("ffmpeg");
  std::string media = dir + "/long.m4a", wav = dir + "/audio.wav";
  std::string make = ffmpeg +
                     " -nostdin -loglevel error -y -f lavfi -i \"sine=f=300:d=" + std::to_string(minutes * 60) +
                     "\" -af \"volume='if(lt(mod(t,10),6),1,0)':eval=frame\" -c:a aac '" + media + "'";
  if (std::system(make.c_str()) != 0) return 1;

  t0 = Clock::now();
  rc = std::system((ffmpeg + " -nostdin -hide_banner -loglevel error -y -i 'file:" + media +
                    "' -vn -ac 1 -ar 16000 -c:a pcm_s16le '" + wav + "' && " + ffmpeg +
                    " -nostdin -hide_banner -nostats -i 'file:" + wav +
                    "' -af silencedetect=noise=-45dB:d=2 -f null - 2>/dev/null")
                       .c_str());
  peer = seconds_since(t0);
  std::filesystem::remove(wav);

  t0 = Clock::now();
  auto extract = asr::run_capture(
      platform::make_command(ffmpeg, {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", "file:" + media,
                                      "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", wav}));
  auto silences = asr::detect_silence(ffmpeg, wav);
  ours = seconds_since(t0);
  if (!extract || extract->code != 0) std::fprintf(stderr, "extraction failed\n");
  std::printf(
      "audio extraction + silence detection of %u min: %.2f s (%zu silences); bare ffmpeg: %.2f s; ratio %.2f\n",
      minutes, ours, silences.size(), peer, ours / peer);
  std::filesystem::remove_all(dir);
  return 0;
}
