// Plain downloads: the state of running downloads, their cancel, and the busy test.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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
shell::Answer cmd_download_cancel(shell::Invoke& inv);

}  // namespace download
