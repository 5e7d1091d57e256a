// The stand-in downloader installed in a private local data folder, with its scripts and log.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "../support/test_util.h"

namespace fakeyt {

struct Run {
  int pid = 0;
  long long start = 0, end = -1;  // milliseconds of the steady clock; -1: never ended
  std::string kind;
  std::vector<std::string> args;  // without the program
  std::vector<int> grandchildren;
  std::string pdir_mode;  // octal mode of the -P folder as the run saw it
};

struct Installed {
  testutil::TempDir dir;
  Installed();   // installs the stand-in and points the program settings at it
  ~Installed();  // back to the defaults
  std::string program() const { return dir / "data/tools/yt-dlp"; }
  void script(const std::string& kind, const std::string& text) const;
  std::vector<Run> runs() const;
  // The most runs of a kind that were alive at one time.
  int peak(const std::string& kind) const;
};

std::string fixture(const std::string& name);

}  // namespace fakeyt
