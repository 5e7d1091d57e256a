// Shared parts of the local AI engine tests: a release host on 127.0.0.1 that serves
// engine archives and model files (with ranges) and logs every request, engine archives
// packed at test time with bsdtar, a private local data folder, and an application
// handle that records the events it is asked to send.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../guardproxy/rig.h"
#include "../support/test_util.h"
#include "asr/asr.h"
#include "platform/sha256.h"
#include "shell/shell.h"

namespace airig {

namespace fs = std::filesystem;

// The release host and model hub in one.
struct Host {
  std::mutex mu;
  std::map<std::string, std::string> files;  // path -> bytes
  rig::Server server{"127.0.0.1", [this](const rig::SeenRequest& r, int fd) { serve(r, fd); }};

  void put(const std::string& path, std::string bytes) {
    std::lock_guard lock(mu);
    files[path] = std::move(bytes);
  }
  std::string url() const { return server.url(); }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }
  void serve(const rig::SeenRequest& r, int fd) {
    std::string body;
    {
      std::lock_guard lock(mu);
      auto it = files.find(r.target);
      if (it == files.end()) return rig::reply(fd, 404, "", "not found");
      body = it->second;
    }
    std::string range = r.header("range");
    if (range.starts_with("bytes=")) {
      std::size_t from = std::stoull(range.substr(6));
      if (from >= body.size()) return rig::reply(fd, 416, "", "");
      return rig::reply(fd, 206,
                        "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                            std::to_string(body.size()) + "\r\n",
                        body.substr(from));
    }
    rig::reply(fd, 200, "", body);
  }
};

inline asr::DownloadSettings quick_download() {
  asr::DownloadSettings s;
  s.agent = [] { return net::Agent{}; };
  s.url_allowed = [](const net::Url& u) { return u.host == "127.0.0.1"; };
  s.retry_unit = std::chrono::milliseconds(5);
  s.rename_unit = std::chrono::milliseconds(1);
  return s;
}

// A zip archive (bsdtar) of the given files: name inside the archive -> source file.
inline std::string zip_of(const std::map<std::string, std::string>& entries) {
  testutil::TempDir stage;
  std::string list;
  for (const auto& [name, source] : entries) {
    fs::create_directories(fs::path(stage / name).parent_path());
    fs::copy_file(source, stage / name);
    fs::permissions(stage / name, fs::perms::owner_all);
    list += " '" + name + "'";
  }
  std::string zip = stage / "out.zip";
  std::string cmd = "cd '" + stage.path + "' && bsdtar -a -cf out.zip" + list;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return testutil::read_file(zip);
}

// A model file's bytes: deterministic, of the given size.
inline std::string model_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u + seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A private local data folder for the whole test (XDG_DATA_HOME).
struct DataHome {
  testutil::TempDir dir;
  DataHome() { ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1); }
  std::string tools() const { return dir.path + "/app.quintora.player/tools"; }
};

// An application handle that records its events.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // event, payload JSON
  shell::App app;
  Events() {
    app.core()->emit = [this](std::string_view event, const std::string& payload) {
      std::lock_guard lock(mu);
      seen.emplace_back(std::string(event), payload);
    };
  }
  std::vector<std::string> of(const std::string& event) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [e, p] : seen)
      if (e == event) out.push_back(p);
    return out;
  }
};

}  // namespace airig
