// Plain downloads: the state of running downloads, their cancel, and the busy test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/args.h"
#include "net/net.h"
#include "shell/shell.h"

namespace download {

// The managed state: running plain downloads by id, each with its cancel flag. Locked only
// for insertion, removal, the emptiness test and the flag store.
struct Downloads {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> map;
};

// The busy test behind app_busy and the close gate, first hit wins: a counted busy task, a
// plain download, a downloader job, a cast session, a running push. The locks are taken one
// after the other, never nested; do not call it while holding any of them.
bool is_busy(const shell::App& app);

// download_cancel (id: text): sets the download's cancel flag when it runs; answers null.
shell::Answer cmd_download_cancel(shell::Invoke& inv, const lib::IdArgs& a);

// ---- plain downloads (start.cpp, fetch.cpp) ----

// Ids are "dl" and this counter's value, from 1.
extern std::atomic<std::uint64_t> DOWNLOAD_SEQ;

// Settings of plain downloads; tests give their own time-outs.
struct Settings {
  int connect_seconds = 15;
  int read_seconds = 30;
  // "Orvellascope/1 (+<web site>)"
  std::string user_agent;
  // A leftover temporary file older than this is removed before a name is reserved.
  std::chrono::seconds stale_after{600};
};
Settings default_settings();

// The URL check: the parsed URL, or "invalid url", "signed", "platform:" + host, "stream".
std::expected<net::Url, std::string> classify_url(std::string_view url);

// A cleaned file name, split for the " (n)" candidates: name = stem + ext.
struct FileName {
  std::string stem;
  std::string ext;  // "" or "." and the extension, letter case kept
  std::string name() const { return stem + ext; }
};
// Cleans the name the page asked for; "not-media" when its extension is neither a media
// nor a subtitle extension. The name with its temporary suffix and a " (9999)" candidate
// number always fits into 255 bytes.
std::expected<FileName, std::string> clean_file_name(std::string_view filename);

// The temporary file of a target: its path with ".part" added to the extension.
std::string part_path(const std::string& target);

// Reserves a free name in `folder` (the name, then "stem (1)ext" ... "stem (9999)ext") by
// creating its empty temporary file exclusively; answers the target path, or
// "no free file name", or the system's error text when the file cannot be created.
std::expected<std::string, std::string> reserve_name(const std::string& folder, const FileName& name);

// Checks the request, reserves the name, registers the download and starts its thread;
// answers the id. Errors are the command's error texts.
std::expected<std::string, std::string> start_blocking(const shell::App& app, std::string_view url,
                                                       std::string_view filename, const std::string& folder,
                                                       const Settings& settings = default_settings());

// One running download, as its thread gets it.
struct Fetch {
  shell::App app;
  std::string id;
  std::string url;         // the URL reached by the probe
  bool allow_lan = false;  // the URL the user gave is itself on the local network
  std::string path;        // final path
  std::string name;        // final file name (the events' "path")
  FileName base;           // the cleaned name, for the " (n)" candidates
  std::shared_ptr<std::atomic<bool>> cancel;
  Settings settings;
};
// The body of a download's thread: fetches, reports "download-progress", and removes the
// id from Downloads on every way out.
void fetch(Fetch job);

// download_start (url: text, filename: text): asynchronous; answers the id.
struct DownloadStartArgs {
  std::string url;
  std::string filename;
  static constexpr lib::Field<DownloadStartArgs> fields[] = {{"url", &DownloadStartArgs::url},
                                                             {"filename", &DownloadStartArgs::filename}};
};
shell::Answer cmd_download_start(shell::Invoke& inv, const DownloadStartArgs& a);

}  // namespace download
