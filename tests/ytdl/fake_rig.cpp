/*
 * Installs the fake downloader as a yt-dlp symlink in a temporary data folder and parses the log
 * that the fake appends in tools/fake. The global program settings point at that folder from
 * construction until the destructor resets them. runs() turns the log into Run records, and peak()
 * measures how many of them overlap.
 */
#include "fake_rig.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "ytdl/ytdl.h"

namespace fs = std::filesystem;

namespace fakeyt {

Installed::Installed() {
  fs::create_directories(dir / "data/tools/fake");
  // The fake finds its log and script folder from its own argv[0] directory plus "fake", so the
  // link must sit beside that folder.
  fs::create_symlink(FAKE_YTDLP, program());
  ytdl::ProgramSettings s;
  s.local_data = dir / "data";
  ytdl::set_program_settings(s);
}

Installed::~Installed() { ytdl::set_program_settings({}); }

void Installed::script(const std::string& kind, const std::string& text) const {
  testutil::write_file(dir / ("data/tools/fake/" + kind + ".script"), text);
}

std::vector<Run> Installed::runs() const {
  std::vector<Run> out;
  std::istringstream in(fs::exists(dir / "data/tools/fake/log") ? testutil::read_file(dir / "data/tools/fake/log")
                                                                : "");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string what;
    w >> what;
    if (what == "start") {
      Run r;
      std::string rest;
      w >> r.pid >> r.start >> r.kind;
      std::getline(w, rest);
      std::size_t at = rest.find('\x1f');
      while (at != std::string::npos) {
        std::size_t next = rest.find('\x1f', at + 1);
        r.args.push_back(rest.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
        at = next;
      }
      out.push_back(r);
      continue;
    }
    int pid = 0;
    std::string value;
    w >> pid >> value;
    // End lines match by pid. Grandchild and pdir lines break after one pass, so they attach to
    // the latest start line, and they are dropped when no start line has come yet.
    for (auto& r : out) {
      if (what == "end" && r.pid == pid) r.end = std::stoll(value);
      if (what == "grandchild" && !out.empty()) {
        out.back().grandchildren.push_back(pid);
        break;
      }
      if (what == "pdir" && !out.empty()) {
        // The mode is logged in decimal, so 0700 arrives as "448".
        out.back().pdir_mode = std::to_string(pid);
        break;
      }
    }
  }
  return out;
}

int Installed::peak(const std::string& kind) const {
  std::vector<std::pair<long long, int>> edges;
  for (const auto& r : runs()) {
    if (r.kind != kind) continue;
    edges.push_back({r.start, 1});
    // A run with no end counts as alive for 1e9 ms. At equal times the -1 sorts first, so runs
    // [0,10] and [10,20] peak at 1.
    edges.push_back({r.end < 0 ? r.start + 1000000000LL : r.end, -1});
  }
  std::sort(edges.begin(), edges.end());
  int live = 0, best = 0;
  for (auto& [t, d] : edges) best = std::max(best, live += d);
  return best;
}

std::string fixture(const std::string& name) { return OVS_SOURCE_DIR "/tests/ytdl/fixtures/" + name; }

}  // namespace fakeyt
