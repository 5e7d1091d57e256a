// Casting benchmarks on the namespace test bed (root). The TV side of the LAN is a sibling
// network namespace over a veth pair; every number is printed as a ratio against a peer
// measured in the same run:
//   - direct streaming of one file to curl in the TV namespace: throughput and our CPU per
//     100 MB, against minidlna serving the same file to the same client;
//   - a 1080p30 transcode fetched whole by the TV: speed against ffmpeg running the same
//     command line to /dev/null (both also shown as a multiple of realtime);
//   - cast_start until gmediarender reports PLAYING, per mode, against gmediarender's own start
//     of the same URL (SetAVTransportURI and Play sent bare).
//   bench_cast [rounds]   (or OVS_BENCH_ROUNDS)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../common/abba.h"
#include "cast/cast.h"
#include "cast/netscan.h"
#include "lan_bed.h"
#include "platform/text.h"
#include "tools/caps.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

extern char** environ;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU time of this whole process in seconds, user plus system over all its threads; our media
// server runs in this process and is counted, while children waited for through std::system are
// not.
double cpu_self() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Reads another process's CPU seconds from /proc/<pid>/stat: parsing starts after the last ')' so
// a command name with spaces cannot shift the fields, fields 14 to 17 (its own and its reaped
// children's user and system ticks) are summed, then divided by the tick rate; an unreadable file
// gives 0.
double cpu_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping ')' and the following space makes the first field read field 3, which is why i starts
  // at 3.
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ticks = 0;  // utime, stime, and those of its reaped children
  for (int i = 3; i <= 17 && in >> field; ++i)
    if (i >= 14) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Starts a program with its output discarded.
pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  // Only stdout and stderr are redirected; stdin is inherited.
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// curl in the TV namespace fetches the URL whole; answers the wall time in seconds.
double fetch_from_tv(const lanbed::Tv& tv, const std::string& url) {
  auto t = Clock::now();
  // With -f an HTTP error status also fails, and any failure ends the whole run instead of
  // recording a time for a broken fetch.
  if (run("ip netns exec " + tv.ns() + " curl -sf -o /dev/null '" + url + "'") != 0) {
    std::fprintf(stderr, "fetch failed: %s\n", url.c_str());
    std::exit(1);
  }
  return seconds_since(t);
}

// The first media URL of a ContentDirectory, depth first.
std::optional<std::string> first_res(const std::string& control, const std::string& id, int depth) {
  // Each level lists at most 50 children; a res in the listing wins, otherwise the child
  // containers are searched in order until depth reaches 0.
  cast::Args a = {{"ObjectID", id},         {"BrowseFlag", "BrowseDirectChildren"},
                  {"Filter", "*"},          {"StartingIndex", "0"},
                  {"RequestedCount", "50"}, {"SortCriteria", ""}};
  auto r = cast::soap_call(control, "urn:schemas-upnp-org:service:ContentDirectory:1", "Browse", a, 5s);
  if (!r) return std::nullopt;
  auto result = netscan::xml_text(*r, "Result");
  if (!result) return std::nullopt;
  // The DIDL arrives escaped inside the SOAP Result, and the URL inside res is escaped again
  // within the DIDL, hence two unescapes.
  std::string didl = netscan::xml_unescape(*result);
  if (auto res = netscan::xml_text(didl, "res")) return netscan::xml_unescape(*res);
  if (depth == 0) return std::nullopt;
  for (std::size_t at = didl.find("<container id=\""); at != std::string::npos;
       at = didl.find("<container id=\"", at + 1)) {
    // 15 is the length of the searched prefix, so the id starts here and runs to the next quote.
    auto start = at + 15;
    auto child = didl.substr(start, didl.find('"', start) - start);
    if (auto found = first_res(control, child, depth - 1)) return found;
  }
  return std::nullopt;
}

// An empty string on a failed call or missing field, which until_playing treats as not yet
// playing.
std::string transport_state(const std::string& ctl) {
  auto r = cast::soap_call(ctl, cast::kAvTransport, "GetTransportInfo", cast::instance_id_arg(), 3s);
  if (!r) return "";
  auto s = netscan::xml_text(*r, "CurrentTransportState");
  return s ? std::string(platform::trim_ascii(*s)) : "";
}

// Polls every 25 ms, at most 1200 times, about 30 s plus the calls themselves; time counts from
// since, taken by the caller before it starts playback.
double until_playing(const std::string& ctl, Clock::time_point since) {
  for (int i = 0; i < 1200; ++i) {
    if (transport_state(ctl) == "PLAYING") return seconds_since(since);
    std::this_thread::sleep_for(25ms);
  }
  std::fprintf(stderr, "the TV never played\n");
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  lanbed::enter();
  if (!lanbed::ready()) {
    std::fprintf(stderr, "bench_cast needs root for its network namespaces: %s\n", lanbed::error().c_str());
    return 1;
  }
  // OVS_BENCH_ROUNDS wins when it is 2 or more; otherwise the argument or 3, raised to at least 2
  // so both orders run.
  const int rounds = bench::rounds(argc > 1 ? std::atoi(argv[1]) : 3);
  lanbed::Tv tv(1);
  if (!tv.ok()) {
    std::fprintf(stderr, "could not build the TV namespace\n");
    return 1;
  }
  char tmpl[] = "/tmp/ovs-bench-cast-XXXXXX";
  // mkdtemp fills in tmpl in place; every clip and the minidlna files live below this directory.
  fs::path dir = ::mkdtemp(tmpl);
  auto clip = [&](const std::string& name, const std::string& args) {
    std::string out = (dir / "media" / name).string();
    fs::create_directories(dir / "media");
    if (run("ffmpeg -hide_banner -loglevel error -y " + args + " '" + out + "'") != 0) std::exit(1);
    return out;
  };
  std::printf("making clips...\n");
  std::fflush(stdout);
  // 20 s of video at 60 Mbit/s makes a file of roughly 150 MB for the throughput and CPU samples.
  const std::string big = clip("big.mp4",
                               "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=20 -f lavfi -i sine=duration=20 "
                               "-c:v libx264 -preset ultrafast -b:v 60M -maxrate 60M -bufsize 60M -pix_fmt yuv420p "
                               "-c:a aac -movflags +faststart");
  // Decimal megabytes, the unit of both the MB/s and the per-100 MB CPU figures.
  const double big_mb = static_cast<double>(fs::file_size(big)) / 1e6;
  const auto tv_ip = *net::parse_ip(tv.ip());

  // ---- direct streaming against minidlna ----
  {
    fs::create_directories(dir / "dlna");
    // minidlna serves the media directory as video on port 8200 of the PC side of the veth pair;
    // with inotify off, only what it scans at start is listed.
    std::ofstream(dir / "dlna" / "minidlna.conf")
        << "media_dir=V," << (dir / "media").string() << "\n"
        << "db_dir=" << (dir / "dlna").string() << "\nlog_dir=" << (dir / "dlna").string()
        << "\nport=8200\nnetwork_interface=" << tv.pc_interface() << "\ninotify=no\nfriendly_name=Bench\n";
    pid_t dlna = spawn(
        {"minidlnad", "-f", (dir / "dlna" / "minidlna.conf").string(), "-S", "-P", (dir / "dlna" / "pid").string()});
    std::optional<std::string> peer_url;
    // Up to 200 tries 100 ms apart, about 20 s, for minidlna to list a res URL, searched four
    // levels below root object 0.
    for (int i = 0; i < 200 && !peer_url; ++i) {
      std::this_thread::sleep_for(100ms);
      peer_url = first_res("http://" + tv.pc_ip() + ":8200/ctl/ContentDir", "0", 4);
    }
    if (!peer_url) {
      std::fprintf(stderr, "minidlna did not list the file\n");
      ::kill(dlna, SIGTERM);
      return 1;
    }
    auto server = cast::start_media_server(tv_ip);
    if (!server) return 1;
    // Direct mode, so both servers hand out the same stored file.
    auto entry = cast::register_media(*server, big, false, cast::Mode::direct, 0, std::nullopt, false, 30);
    const std::string ours_url = cast::media_url(*server, entry);
    std::vector<double> ours_cpu, peer_cpu;
    auto cell = bench::alternate(
        rounds,
        [&] {
          double c0 = cpu_self();
          double t = fetch_from_tv(tv, ours_url);
          // CPU seconds per MB, times 100 for 100 MB, times 1000 for ms: 0.3 s of CPU over 150 MB
          // gives 0.3 / 150 * 100 * 1000 = 200 ms.
          ours_cpu.push_back((cpu_self() - c0) / big_mb * 100 * 1000);
          return big_mb / t;
        },
        [&] {
          // curl runs as a child of std::system in both lambdas, so it falls outside both CPU
          // counts.
          double c0 = cpu_of(dlna);
          double t = fetch_from_tv(tv, *peer_url);
          peer_cpu.push_back((cpu_of(dlna) - c0) / big_mb * 100 * 1000);
          return big_mb / t;
        });
    bench::print_cell("direct MB/s", "minidlna", cell, "MB/s");
    // The CPU samples were pushed in the same rounds as the throughput samples, so index i pairs
    // up for the per-round ratios.
    bench::Cell cpu{ours_cpu, peer_cpu};
    bench::print_cell("direct CPU ms per 100 MB", "minidlna", cpu, "ms");
    cast::shutdown_server(*server);
    ::kill(dlna, SIGTERM);
    ::waitpid(dlna, nullptr, 0);
  }

  // ---- transcode speed against ffmpeg alone ----
  {
    const std::string hevc =
        clip("hevc.mkv",
             "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10 -f lavfi -i sine=duration=10 "
             "-c:v libx265 -preset ultrafast -x265-params log-level=none -c:a aac");
    // Speed is clip_s over the wall time: this 10 s clip fetched in 2.5 s counts as 4x realtime.
    const double clip_s = 10;
    auto server = cast::start_media_server(tv_ip);
    if (!server) return 1;
    // Chosen once and shared with the peer, whose filter also depends on whether the encoder is
    // mpeg2video.
    const std::string enc = cast::tv_video_encoder();
    std::string url;
    auto cell = bench::alternate(
        rounds,
        [&] {
          auto e = cast::register_media(*server, hevc, false, cast::Mode::transcode, 0, std::nullopt, false, 30);
          return clip_s / fetch_from_tv(tv, cast::media_url(*server, e));
        },
        [&] {
          // The peer builds its command line through tv_ffmpeg_args from an entry with the same
          // source, mode and fps; spawn sends its stdout to /dev/null.
          cast::MediaEntry e;
          e.source = hevc;
          e.mode = cast::Mode::transcode;
          e.fps = 30;
          auto args =
              cast::tv_ffmpeg_args(e, enc, cast::tv_video_filter(false, 30, enc == "mpeg2video", tools::has_zscale()),
                                   tools::has_libmp3lame());
          args.insert(args.begin(), "ffmpeg");
          auto t = Clock::now();
          pid_t pid = spawn(args);
          int status = 0;
          // A failed spawn, a wait that does not return this child, or a nonzero exit ends the
          // run.
          if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::exit(1);
          return clip_s / seconds_since(t);
        });
    bench::print_cell("transcode 1080p30 x realtime", "ffmpeg", cell, "x");
    cast::shutdown_server(*server);
  }

  // ---- cast_start until PLAYING against gmediarender's own start ----
  {
    // The fake sinks sync to the clock, so gmediarender plays at real speed with no output; it
    // listens on port 49494 in the TV namespace.
    if (!tv.start({"gmediarender", "-I", tv.interface(), "-f", "Bench TV", "-u", "6f7a1c2e-0000-4000-8000-00000000bec1",
                   "-p", "49494", "--gstout-audiopipe", "fakesink sync=true", "--gstout-videopipe",
                   "fakesink sync=true"}))
      return 1;
    const std::string ctl_base = "http://" + tv.ip() + ":49494";
    std::optional<std::string> ctl;
    net::Agent agent;
    agent.total_timeout = 2s;
    // Up to 100 tries, each capped at 2 s and followed by 200 ms, until the description lists an
    // AVTransport service; its controlURL is appended to ctl_base.
    for (int i = 0; i < 100 && !ctl; ++i) {
      net::Request req;
      req.url = *net::parse_url(ctl_base + "/description.xml");
      if (auto a = netscan::read_text_limited(agent, req, 512 * 1024); a && a->status == 200)
        for (auto block : netscan::service_blocks(a->text))
          if (auto t = netscan::xml_text(block, "serviceType"); t && *t == cast::kAvTransport)
            ctl = ctl_base + std::string(*netscan::xml_text(block, "controlURL"));
      if (!ctl) std::this_thread::sleep_for(200ms);
    }
    if (!ctl) return 1;
    cast::Cast c;
    cast::Renderer r;
    r.id = "tv";
    r.name = "Bench TV";
    r.control_url = *ctl;
    r.ip = tv_ip;
    c.devices["tv"] = r;
    // H.264 with AC3 audio, the file the remux row expects start_blocking to handle by remuxing.
    const std::string mkv = clip("ac3.mkv",
                                 "-f lavfi -i testsrc2=size=1280x720:rate=30:duration=30 -f lavfi -i sine=duration=30 "
                                 "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a ac3");
    const std::string hevc = (dir / "media" / "hevc.mkv").string();
    // Each case names the mode start_blocking must pick for its file; any other mode ends the run.
    struct Case {
      std::string label, path;
      cast::Mode mode;
    } cases[] = {{"start->PLAYING direct", big, cast::Mode::direct},
                 {"start->PLAYING remux", mkv, cast::Mode::remux},
                 {"start->PLAYING transcode", hevc, cast::Mode::transcode}};
    auto server = cast::start_media_server(tv_ip);
    if (!server) return 1;
    for (const auto& k : cases) {
      // Runs before every single measurement: ends our session, sends Stop straight to the
      // renderer since the bare side leaves no session of ours, and waits 300 ms so each start
      // finds the TV stopped.
      auto stop_tv = [&] {
        cast::stop_session(c, false);
        (void)cast::soap_call(*ctl, cast::kAvTransport, "Stop", cast::instance_id_arg(), 3s);
        std::this_thread::sleep_for(300ms);
      };
      auto cell = bench::alternate(
          rounds,
          [&] {
            cast::CastSrc src;
            src.path = k.path;
            src.title = "bench";
            auto t = Clock::now();
            // Ours is timed from before start_blocking, so all the work inside it counts.
            auto started = cast::start_blocking(c, "tv", src, 0, false);
            if (!started || started->mode != k.mode) {
              std::fprintf(stderr, "%s: %s\n", k.label.c_str(), started ? "other mode" : started.error().c_str());
              std::exit(1);
            }
            return until_playing(*ctl, t);
          },
          [&] {
            auto e = cast::register_media(*server, k.path, false, k.mode, 0, std::nullopt, false, 30);
            // The peer's clock starts after register_media, so only the two SOAP calls and the
            // wait for PLAYING are timed.
            auto t = Clock::now();
            cast::Args set = cast::instance_id_arg();
            set.emplace_back("CurrentURI", cast::media_url(*server, e));
            set.emplace_back("CurrentURIMetaData", "");
            cast::Args play = cast::instance_id_arg();
            play.emplace_back("Speed", "1");
            if (!cast::soap_call(*ctl, cast::kAvTransport, "SetAVTransportURI", set, 6s) ||
                !cast::soap_call(*ctl, cast::kAvTransport, "Play", play, 6s))
              std::exit(1);
            return until_playing(*ctl, t);
          },
          stop_tv);
      // Samples are in seconds; scale 1000 prints them as ms and leaves the ratio unchanged.
      bench::print_cell(k.label, "bare SOAP", cell, "ms", 1000);
    }
    cast::shutdown_server(*server);
  }
  fs::remove_all(dir);
  return 0;
}
