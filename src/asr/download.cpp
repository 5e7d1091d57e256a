// The verified resumable download: a partial file beside the target, hashed while it is
// written, resumed with a Range request, renamed onto the target only when its SHA-256 is
// the pinned one.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "asr/asr.h"
#include "guardproxy/guardproxy.h"
#include "platform/launch.h"
#include "platform/process.h"
#include "platform/sha256.h"

namespace asr {
namespace {

// Number of attempts download_verified makes. Between attempts it waits retry_unit times 4, then
// 8, then 16.
constexpr int kAttempts = 4;
// Number of rename tries in finish. It sleeps rename_unit times 1, 2, 3, 4 and 5 between them, so
// there are at most 15 units of waiting before the failure is final.
constexpr int kRenameTries = 6;
// Number of redirects followed in one attempt. The Location after these yields "too many
// redirects".
constexpr int kMaxRedirects = 8;
constexpr std::size_t kReadChunk = 1u << 20;
// Body bytes gathered before each write. Progress and cancellation are checked only at these
// flushes, so they react about once per 512 KiB.
constexpr std::size_t kWriteChunk = 512u << 10;

// The failure of one attempt. download_verified retries a non-final one and returns a final one at
// once.
struct Failure {
  std::string text;
  bool final = false;  // ends the download at once ("cancelled", "disk full")
};

std::string errno_text(int err) { return platform::os_error_text(err); }

// Content-Length as an unsigned decimal ("+" allowed); anything else is 0.
std::uint64_t content_length(const net::Headers& headers) {
  // Only plain digits are accepted: "+1234" gives 1234, while "12a", "-5" and "" give 0. A result
  // of 0 means the size is unknown.
  auto v = net::header_value(headers, "content-length");
  if (!v || v->empty()) return 0;
  std::string_view s = *v;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // A value that could overflow on the next digit yields 0 rather than wrapping around.
    if (n > (UINT64_MAX - 9) / 10) return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Loops over short writes and retries on EINTR. Any other errno goes to *err, which flush maps to
// "disk full" for ENOSPC and EDQUOT.
bool write_all(int fd, std::string_view bytes, int* err) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sleeps for `d`, asking `is_cancelled` every 100 ms; true when it answered true.
bool wait_cancellable(std::chrono::milliseconds d, const std::function<bool()>& is_cancelled) {
  // Naps are at most 100 ms, so a cancel is seen within a tenth of a second. With no is_cancelled
  // it just sleeps the whole time.
  auto end = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (is_cancelled && is_cancelled()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(100)));
  }
}

// Inputs of one attempt, held by reference. download_verified builds a fresh one per try, and run
// keeps all per-try state on its stack.
struct Attempt {
  std::string_view url;
  const std::string& target;
  const std::string& part;
  std::string_view sha256;
  std::uint64_t max_bytes;
  const std::function<bool()>& is_cancelled;
  const std::function<void(std::uint32_t)>& progress;
  const DownloadSettings& s;

  bool cancelled() const { return is_cancelled && is_cancelled(); }

  // The hash of the partial file and its length; 0 when it cannot be opened.
  std::expected<std::uint64_t, std::string> read_partial(platform::Sha256& hash) const {
    // The partial's bytes seed the hash, so bytes appended after a resume continue the same digest
    // and the finished file verifies as a whole.
    platform::UniqueFd fd(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return 0;
    std::string buf(kReadChunk, '\0');
    std::uint64_t total = 0;
    for (;;) {
      ssize_t n = ::read(fd.fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text(errno));
      }
      if (n == 0) return total;
      hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      total += static_cast<std::uint64_t>(n);
    }
  }

  // Only an exact match of the hex digest passes. A mismatch deletes the partial so the next
  // attempt starts from zero; that failure is not final.
  std::expected<void, Failure> finish(platform::Sha256& hash) const {
    if (hash.hex() != sha256) {
      ::unlink(part.c_str());
      return std::unexpected(Failure{"checksum mismatch"});
    }
    for (int k = 1;; ++k) {
      // partial_path puts the partial beside the target, and the rename replaces the target in one
      // step.
      if (::rename(part.c_str(), target.c_str()) == 0) return {};
      std::string err = errno_text(errno);
      // A rename still failing after the last try ends the download.
      if (k == kRenameTries) return std::unexpected(Failure{err, true});
      std::this_thread::sleep_for(s.rename_unit * k);
    }
  }

  std::expected<void, Failure> run() const {
    platform::Sha256 hash;
    auto have = read_partial(hash);
    if (!have) return std::unexpected(Failure{have.error()});
    std::uint64_t offset = *have;
    // A partial at or over the cap is ignored: the hash is reset and no Range is sent, so the file
    // is fetched from the start.
    if (offset >= max_bytes) {
      offset = 0;
      hash.reset();
    }

    // An agent or url_allowed given in the settings replaces the guardproxy defaults.
    net::Agent agent = s.agent ? s.agent() : net::set_product_user_agent(guardproxy::guarded_agent(false, 20, 60));
    auto allowed = [&](const net::Url& u) {
      return s.url_allowed ? s.url_allowed(u) : guardproxy::url_allowed(u, false);
    };
    auto parsed = net::parse_url(url);
    if (!parsed) return std::unexpected(Failure{parsed.error()});
    net::Url current = *parsed;

    for (int redirects = 0;; ++redirects) {
      // Every hop, each redirect target included, is checked before it is requested.
      if (!allowed(current)) return std::unexpected(Failure{"blocked url"});
      net::Request req;
      req.url = current;
      // For example, 1000 bytes on disk sends "Range: bytes=1000-".
      if (offset > 0) req.headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});

      // What the answer turns out to be, decided once its head is in.
      enum class Kind { none, redirect, verify_partial, error, body } kind = Kind::none;
      std::string location, error;
      platform::UniqueFd out;
      std::string pending;
      // written is bytes flushed by this request, limit is bytes still allowed under max_bytes,
      // and total is the expected final size, or 0 when unknown.
      std::uint64_t written = 0, limit = 0, total = 0;
      std::optional<std::uint32_t> last_pct;
      std::optional<Failure> stop;

      auto flush = [&]() -> bool {
        if (pending.empty()) return true;
        int err = 0;
        if (!write_all(out.fd, pending, &err)) {
          // Disk full is final; download_verified then deletes the partial.
          stop = (err == ENOSPC || err == EDQUOT) ? Failure{"disk full", true} : Failure{errno_text(err)};
          return false;
        }
        written += pending.size();
        pending.clear();
        if (total > 0 && progress) {
          // For example, offset 10 MB, written 5 MB and total 40 MB give 37. Only changed
          // percentages are reported.
          auto pct = static_cast<std::uint32_t>((offset + written) * 100 / total);
          if (pct != last_pct) {
            last_pct = pct;
            progress(pct);
          }
        }
        if (cancelled()) {
          stop = Failure{"cancelled", true};
          return false;
        }
        return true;
      };

      auto on_head = [&](const net::ResponseHead& head) -> bool {
        // A 3xx with a Location stops the request; the location is joined onto the current URL
        // after perform returns.
        if (head.status >= 300 && head.status <= 399) {
          if (auto loc = net::header_value(head.headers, "location")) {
            kind = Kind::redirect;
            location = *loc;
            return false;
          }
        }
        if (head.status >= 400) {
          // A 416 to a Range request means nothing lies past the offset. The partial is then
          // verified as it stands, with the hash already holding its bytes.
          kind = offset > 0 && head.status == 416 ? Kind::verify_partial : Kind::error;
          error = "HTTP " + std::to_string(head.status);
          return false;
        }
        // Any answer other than a 206 to a resume, such as a 200 full body, restarts from zero:
        // the partial is truncated and the hash reset.
        if (!(head.status == 206 && offset > 0)) {
          offset = 0;
          hash.reset();
          out = platform::UniqueFd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        } else {
          // A 206 appends after the existing bytes, matching the hash seeded by read_partial.
          out = platform::UniqueFd(::open(part.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        }
        if (out.fd < 0) {
          stop = Failure{errno_text(errno)};
          return false;
        }
        std::uint64_t length = content_length(head.headers);
        // An unknown length leaves total at 0, which turns off progress for this request.
        total = length > 0 ? offset + length : 0;
        // The room left under the cap: max_bytes 100 with offset 30 gives 70.
        limit = max_bytes > offset ? max_bytes - offset : 0;
        kind = Kind::body;
        if (cancelled()) {
          stop = Failure{"cancelled", true};
          return false;
        }
        return true;
      };

      std::uint64_t taken = 0;
      auto on_body = [&](std::string_view bytes) -> bool {
        // Body bytes of a redirect or error answer are refused.
        if (kind != Kind::body) return false;
        bool cut = false;
        // At the limit the chunk is trimmed and false returned so perform stops reading. For
        // example, limit 70, taken 60 and a 20-byte chunk keep 10. A body exactly limit long also
        // ends here.
        if (taken + bytes.size() >= limit) {
          bytes = bytes.substr(0, static_cast<std::size_t>(limit - taken));
          cut = true;
        }
        taken += bytes.size();
        hash.update(bytes);
        pending.append(bytes);
        if (pending.size() >= kWriteChunk && !flush()) return false;
        return !cut;
      };

      // perform calls on_head once, then on_body per chunk, and a false from either stops it. A
      // stop set by a callback takes precedence over perform's own error.
      auto head = net::perform(agent, req, on_head, on_body);
      if (stop) return std::unexpected(*stop);
      if (!head) return std::unexpected(Failure{head.error()});
      switch (kind) {
        case Kind::redirect: {
          if (redirects >= kMaxRedirects) return std::unexpected(Failure{"too many redirects"});
          auto next = net::join_url(current, location);
          if (!next) return std::unexpected(Failure{"bad redirect"});
          current = std::move(*next);
          continue;
        }
        case Kind::verify_partial:
          return finish(hash);
        case Kind::error:
          return std::unexpected(Failure{error});
        case Kind::none:
          // No head ever arrived.
          return std::unexpected(Failure{"no answer"});
        case Kind::body:
          break;
      }
      // The remaining bytes are written, synced and the descriptor closed before the rename, so
      // the target holds all the data.
      if (!flush()) return std::unexpected(*stop);
      if (::fsync(out.fd) != 0) return std::unexpected(Failure{errno_text(errno)});
      out = platform::UniqueFd();
      return finish(hash);
    }
  }
};

}  // namespace

// "/m/model.bin" gives "/m/model.part". A dot only in a folder name, or a leading dot, appends
// instead: "/a.d/file" gives "/a.d/file.part" and "/m/.cfg" gives "/m/.cfg.part".
std::string partial_path(const std::string& target) {
  std::size_t slash = target.rfind('/');
  std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = target.rfind('.');
  if (dot == std::string::npos || dot <= name) return target + ".part";
  return target.substr(0, dot) + ".part";
}

std::expected<void, std::string> download_verified(std::string_view url, const std::string& target,
                                                   std::string_view sha256, std::uint64_t max_bytes,
                                                   const std::function<bool()>& is_cancelled,
                                                   const std::function<void(std::uint32_t)>& progress,
                                                   const DownloadSettings& settings) {
  const std::string part = partial_path(target);
  std::string last;
  for (int n = 0; n < kAttempts; ++n) {
    // There is no wait before the first attempt. A cancel during a wait ends the download and
    // keeps the partial, so a later call resumes with Range.
    if (n > 0 && wait_cancellable(settings.retry_unit * (1 << (n + 1)), is_cancelled))
      return std::unexpected("cancelled");
    Attempt attempt{url, target, part, sha256, max_bytes, is_cancelled, progress, settings};
    auto r = attempt.run();
    if (r) return {};
    // On disk full the partial is deleted too, so it stops holding space.
    if (r.error().text == "disk full") {
      ::unlink(part.c_str());
      return std::unexpected("disk full");
    }
    if (r.error().final) return std::unexpected(r.error().text);
    last = r.error().text;
  }
  // After kAttempts non-final failures, the text of the last one is returned.
  return std::unexpected(last);
}

}  // namespace asr
