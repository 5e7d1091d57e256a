// The key proxy's cost: ffmpeg publishing a stream to nginx's RTMP module through the key proxy
// against the same ffmpeg publishing directly to the same nginx. Plain RTMP, and RTMPS through
// stunnel in front of nginx (the direct side is then ffmpeg's own TLS to stunnel; ours is the
// proxy's OpenSSL client to the same stunnel).
//   push_bench [seconds of stream, default 10]     (OVS_BENCH_ROUNDS=n rounds, default 5)
// Cells: throughput (the stream sent as fast as the relay can, MB/s, higher is better) and
// the start of a publish (a one-frame stream from relay start to its end, ms, lower is better:
// the proxy's added latency).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/abba.h"
#include "push/keyproxy.h"
#include "push/targets.h"
#include "rig.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<std::string> direct_args(const std::string& flv, const std::string& url, const std::string& ca_pem) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-nostats", "-f",        "flv",
                                "-i",           flv,         "-c",    "copy",     "-flvflags", "no_duration_filesize",
                                "-rtmp_live",   "live"};
  if (!ca_pem.empty()) a.insert(a.end(), {"-tls_verify", "1", "-ca_file", ca_pem});
  a.insert(a.end(), {"-f", "flv", url});
  return a;
}

std::vector<std::string> without_re(std::vector<std::string> a) {
  std::erase(a, std::string("-re"));
  a[2] = "error";  // loglevel
  return a;
}

// One publish; its wall time in seconds, or a negative value when it failed.
double publish(const std::vector<std::string>& args) {
  auto t = Clock::now();
  std::string out;
  int code = pushrig::run("ffmpeg", args, &out);
  if (code != 0) {
    std::fprintf(stderr, "ffmpeg failed (%d): %s\n", code, out.c_str());
    return -1;
  }
  return seconds_since(t);
}

struct Target {
  std::string url_base;  // server part
  std::string key;
  std::shared_ptr<rtmpkey::TlsConfig> tls;
  std::string ca_pem;
};

double through_proxy(const Target& t, const std::string& flv) {
  std::vector<std::string> mask;
  auto p = push::prepare_target({"b", t.url_base, t.key}, mask, {[] { return true; }, [] { return true; }});
  if (!p || !p->proxy) return -1;
  auto cfg = *p->proxy;
  cfg.tls_config = t.tls;
  auto proxy = rtmpkey::start_proxy(cfg);
  if (!proxy) return -1;
  return publish(without_re(pushrig::proxy_relay_args(flv, cfg.app, cfg.playpath, cfg.tc_url, (*proxy)->port())));
}

double direct(const Target& t, const std::string& flv) {
  return publish(direct_args(flv, t.url_base + "/" + t.key, t.ca_pem));
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 10;
  int rounds = bench::rounds(5);
  testutil::TempDir dir;
  std::string big = dir / "big.flv", tiny = dir / "tiny.flv";
  std::string out;
  if (pushrig::run("ffmpeg",
                   {"-hide_banner",
                    "-loglevel",
                    "error",
                    "-y",
                    "-f",
                    "lavfi",
                    "-i",
                    "testsrc2=size=1280x720:rate=30",
                    "-f",
                    "lavfi",
                    "-i",
                    "sine",
                    "-t",
                    std::to_string(secs),
                    "-c:v",
                    "libx264",
                    "-preset",
                    "ultrafast",
                    "-b:v",
                    "20M",
                    "-minrate",
                    "20M",
                    "-maxrate",
                    "20M",
                    "-bufsize",
                    "4M",
                    "-x264-params",
                    "nal-hrd=cbr:force-cfr=1",
                    "-c:a",
                    "aac",
                    "-f",
                    "flv",
                    big},
                   &out) != 0 ||
      pushrig::run("ffmpeg",
                   {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                    "-frames:v", "1", "-c:v", "libx264", "-f", "flv", tiny},
                   &out) != 0) {
    std::fprintf(stderr, "could not make the streams: %s\n", out.c_str());
    return 1;
  }
  double mb = static_cast<double>(std::filesystem::file_size(big)) / 1e6;
  std::printf("stream: %.1f MB (%.0f s at 20 Mbit/s), %d rounds\n", mb, secs, rounds);

  const std::string key = "bench_key_0001";
  pushrig::Nginx nginx;
  if (!nginx.start(key)) {
    std::fprintf(stderr, "nginx with the RTMP module did not start\n");
    return 1;
  }
  pushrig::TestCa ca;
  pushrig::Stunnel tunnel;
  if (!ca.make() || !tunnel.start(ca, nginx.rtmp_port)) {
    std::fprintf(stderr, "stunnel did not start\n");
    return 1;
  }
  auto tls = rtmpkey::build_tls_config(std::vector<std::string>{ca.ca_der});
  if (!tls) return 1;

  Target plain{"rtmp://127.0.0.1:" + std::to_string(nginx.rtmp_port) + "/live", key, nullptr, ""};
  Target secure{"rtmps://localhost:" + std::to_string(tunnel.port) + "/live", key, *tls, ca.ca_pem};

  for (const auto& [name, t] : {std::pair{"rtmp", &plain}, std::pair{"rtmps", &secure}}) {
    std::string peer = std::string(name) == "rtmp" ? "direct" : "stunnel";
    auto rate = bench::alternate(
        rounds, [&] { return mb / through_proxy(*t, big); }, [&] { return mb / direct(*t, big); });
    bench::print_cell(std::string(name) + " throughput MB/s", peer, rate, "MB/s");
    auto start = bench::alternate(
        rounds, [&] { return through_proxy(*t, tiny); }, [&] { return direct(*t, tiny); });
    bench::print_cell(std::string(name) + " publish start", peer, start, "ms", 1000);
  }
  return 0;
}
