// The thread of one plain download: fetch through the guarded agent into the temporary
// file beside the target, report progress, and put the finished file in place without
// ever replacing a file that appeared meanwhile.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>

#include "download/download.h"
#include "guardproxy/guardproxy.h"
#include "lib/lib.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "ytdl/ytdl.h"

namespace download {

namespace {

constexpr std::size_t kChunk = 262144;  // one read of the body at most
constexpr auto kReportEvery = std::chrono::milliseconds(250);

// Content-Length as a decimal unsigned number with an optional leading "+"; 0 otherwise.
std::uint64_t parse_length(const std::optional<std::string>& value) {
  if (!value) return 0;
  std::string_view v = *value;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    unsigned d = static_cast<unsigned>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

bool write_all(int fd, const char* data, std::size_t size, int& err) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool exists_nofollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Renames without replacing: EEXIST when the target is there.
int rename_noreplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without the flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  err = errno;
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS && err != EMLINK) return err;
  // Neither (vfat, exFAT and other FUSE file systems): the target name was reserved by us
  // (its ".part" is ours and no download of ours takes a name whose ".part" exists), so a
  // plain rename only goes over a file that is not there yet; one that is there is kept.
  if (exists_nofollow(to)) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  return 0;
}

struct Reporter {
  const Fetch& job;
  std::uint64_t total = 0;
  bool final_sent = false;

  void send(std::uint64_t done, std::string_view state, std::optional<std::string> error, const std::string& name) {
    if (state == "error" || state == "cancelled") ::unlink(part_path(job.path).c_str());
    if (state != "running") final_sent = true;
    shell::ordered_json p;
    p["id"] = job.id;
    p["done"] = done;
    p["total"] = total;
    p["state"] = state;
    p["error"] = error ? shell::ordered_json(*error) : shell::ordered_json(nullptr);
    p["path"] = name;
    job.app.emit("download-progress", p);
  }
};

// Removes the id from Downloads whatever happens.
struct Registration {
  const Fetch& job;
  ~Registration() {
    auto& d = job.app.state<Downloads>();
    std::lock_guard lk(d.mu);
    d.map.erase(job.id);
  }
};

void run(const Fetch& job, Reporter& report) {
  const std::string part = part_path(job.path);

  net::Agent agent = guardproxy::guarded_agent(job.allow_lan, job.settings.connect_seconds, job.settings.read_seconds);
  agent.user_agent = job.settings.user_agent;
  agent.buffer_size = static_cast<long>(kChunk);  // reads of up to 256 KiB into one buffer
  net::Request req;
  auto url = net::parse_url(job.url);
  if (!url) return report.send(0, "error", "invalid url", job.name);
  req.url = *url;

  // What ended the transfer early, when something did.
  std::optional<std::string> head_error;
  bool cancelled = false;
  std::optional<std::string> write_error;
  bool head_seen = false;
  platform::UniqueFd file;
  std::uint64_t done = 0;
  auto last_report = std::chrono::steady_clock::now();

  auto on_head = [&](const net::ResponseHead& head) -> bool {
    head_seen = true;
    if (auto verdict = classify_url(req.url.href()); !verdict) {
      head_error = verdict.error();
      return false;
    }
    if (head.status < 200 || head.status > 299) {
      head_error = "HTTP " + std::to_string(head.status);
      return false;
    }
    std::string type = platform::ascii_lower(net::header_value(head.headers, "content-type").value_or(""));
    if (starts_with_any(type, {"text/html", "application/xhtml", "application/json"})) {
      head_error = "not-media";
      return false;
    }
    report.total = parse_length(net::header_value(head.headers, "content-length"));
    // The reservation is ours and empty: write into it as it is. Truncating it on open
    // would make ext4 flush every delayed block when it is closed (its guard for files
    // replaced by truncation), which costs more than half of a fast download.
    file = platform::UniqueFd(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file) {
      head_error = platform::os_error_text(errno);
      return false;
    }
    struct stat st {};
    if (::fstat(file.fd, &st) == 0 && st.st_size > 0 && ::ftruncate(file.fd, 0) != 0) {
      head_error = platform::os_error_text(errno);
      return false;
    }
    if (job.cancel->load()) {
      cancelled = true;
      return false;
    }
    return true;
  };

  auto on_body = [&](std::string_view bytes) -> bool {
    while (!bytes.empty()) {
      std::size_t n = std::min(bytes.size(), kChunk);
      int err = 0;
      if (!write_all(file.fd, bytes.data(), n, err)) {
        write_error = platform::os_error_text(err);
        return false;
      }
      done += n;
      bytes.remove_prefix(n);
      auto now = std::chrono::steady_clock::now();
      if (now - last_report > kReportEvery) {
        report.send(done, "running", std::nullopt, job.name);
        last_report = now;
      }
      if (job.cancel->load()) {
        cancelled = true;
        return false;
      }
    }
    return true;
  };

  auto result = net::perform(agent, req, on_head, on_body);
  auto close_file = [&] { file.reset(); };

  if (!head_seen) {
    close_file();
    return report.send(0, "error", result ? std::string("no response") : result.error(), job.name);
  }
  if (head_error) {
    close_file();
    return report.send(0, "error", *head_error, job.name);
  }
  if (cancelled) {
    close_file();
    return report.send(done, "cancelled", std::nullopt, job.name);
  }
  if (write_error) {
    close_file();
    return report.send(done, "error", *write_error, job.name);
  }
  if (!result) {
    close_file();
    return report.send(done, "error", result.error(), job.name);
  }
  if (int err = file.close(); err != 0) return report.send(done, "error", platform::os_error_text(err), job.name);

  std::string path = job.path, name = job.name;
  int err = rename_noreplace(part, path);
  // Someone put a file of that name there meanwhile: keep it and take the next free name.
  for (unsigned n = 1; err == EEXIST && n <= 9999; ++n) {
    std::string candidate = job.base.stem + " (" + std::to_string(n) + ")" + job.base.ext;
    std::string target = job.path.substr(0, job.path.rfind('/') + 1) + candidate;
    if (exists_nofollow(target) || exists_nofollow(part_path(target))) continue;
    err = rename_noreplace(part, target);
    if (err == 0) {
      path = target;
      name = candidate;
    }
  }
  if (err != 0)
    return report.send(done, "error", err == EEXIST ? std::string("no free file name") : platform::os_error_text(err),
                       job.name);
  ytdl::write_zone_identifier(path, job.url);
  report.send(done, "done", std::nullopt, name);
}

}  // namespace

void fetch(Fetch job) {
  Registration registration{job};
  Reporter report{job};
  try {
    run(job, report);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvellascope: download %s failed: %s\n", job.id.c_str(), e.what());
    if (!report.final_sent) report.send(0, "error", std::string("internal error"), job.name);
  }
}

}  // namespace download
