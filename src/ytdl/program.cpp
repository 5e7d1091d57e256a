// The downloader program: where it lives, how every run of it starts, its version, and its
// install and update from the downloader project's releases (checksum list signed with the
// project's release key, program hashed while it is written).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "guardproxy/guardproxy.h"
#include "lib/busy.h"
#include "platform/launch.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "tools/tools.h"
#include "ytdl/ytdl.h"

namespace fs = std::filesystem;

namespace ytdl {

// Held by install_blocking for the whole download and replacement, so two installs never write the
// same partial file or rename the program at the same time.
std::mutex INSTALL_LOCK;

namespace {

// Guards g_settings. Readers take a copy through program_settings, so a later set_program_settings
// does not change a run already under way.
std::mutex g_settings_mu;
ProgramSettings g_settings;

// Size of each read when hashing the installed program, and the buffer size given to the release
// agent.
constexpr std::size_t kChunk = 262144;
// Upper bound in bytes on the downloaded program. download_once stops feeding its sink once the
// running total reaches it.
constexpr std::uint64_t kProgramCap = 83886080;
// Upper bound on each fetched text, which is the checksum list and its signature: 10 << 20 bytes.
constexpr std::size_t kListCap = 10u << 20;
// Number of redirects get_once follows before it gives up.
constexpr int kMaxRedirects = 8;

std::string io_text(const std::error_code& ec) { return ec.message(); }

// Sleeps wait_unit times units. It uses the settings' sleep hook when one is set, else the real
// clock.
void pause_for(const ProgramSettings& s, int units) {
  auto d = s.wait_unit * units;
  if (s.sleep) s.sleep(d);
  else std::this_thread::sleep_for(d);
}

// One GET that follows redirects by hand. The body goes to `sink` only for an answer below
// 300; `status` gets the final status.
struct GetOutcome {
  // Left at 0 when a transport error, a bad redirect or too many redirects ended the request.
  long status = 0;
  bool body_failed = false;  // the transfer broke after the body had begun
  std::string error;         // transport error text (empty: none)
};

// Each pass sends one request. A 3xx with a Location header is joined to the current URL and tried
// again. A 3xx without Location is returned as its own status. on_head refuses the body for every
// status from 300 up, so no 3xx, 4xx or 5xx body reaches sink. Hops run 0 to 8: a redirect seen at
// hops == 8 fails, so at most 8 are followed.
GetOutcome get_once(const net::Agent& agent, const std::string& url, const net::BodySink& sink) {
  GetOutcome o;
  auto current = net::parse_url(url);
  if (!current) return {0, false, "invalid url"};
  for (int hops = 0;; ++hops) {
    std::string location;
    bool in_body = false;
    long status = 0;
    net::Request req;
    req.url = *current;
    // Returning false from the head callback stops the transfer before any body. in_body records
    // that sink may already have received bytes.
    auto on_head = [&](const net::ResponseHead& h) {
      status = h.status;
      if (status >= 300 && status < 400) {
        location = net::header_value(h.headers, "location").value_or("");
        return false;
      }
      if (status >= 300) return false;
      in_body = true;
      return true;
    };
    auto on_body = [&](std::string_view b) { return sink(b); };
    auto head = net::perform(agent, req, on_head, on_body);
    // If the break came after in_body was set, the sink may hold part of a body. body_failed tells
    // the caller not to start over into the same sink.
    if (!head) {
      o.error = head.error();
      o.body_failed = in_body;
      o.status = 0;
      return o;
    }
    if (status >= 300 && status < 400 && !location.empty()) {
      if (hops >= kMaxRedirects) return {0, false, "too many redirects"};
      auto next = net::join_url(*current, location);
      // A Location that cannot be joined, or that leads to a non-http URL, ends the request.
      if (!next || !next->is_http()) return {0, false, "bad redirect"};
      current = std::move(*next);
      continue;
    }
    o.status = status;
    return o;
  }
}

}  // namespace

// Returns a copy taken under the lock, so the caller never shares state with later setters.
ProgramSettings program_settings() {
  std::lock_guard lk(g_settings_mu);
  return g_settings;
}

void set_program_settings(ProgramSettings s) {
  std::lock_guard lk(g_settings_mu);
  g_settings = std::move(s);
}

// A configured local_data wins. Otherwise it uses XDG_DATA_HOME, then HOME plus /.local/share,
// each only when it is an absolute path; a relative or unset value is skipped. The fixed
// application folder is appended to whichever base was found.
std::expected<std::string, std::string> local_data_dir() {
  auto s = program_settings();
  if (!s.local_data.empty()) return s.local_data;
  std::string base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') base = x;
  else if (const char* h = std::getenv("HOME"); h && h[0] == '/') base = std::string(h) + "/.local/share";
  else return std::unexpected(std::string("the local data folder cannot be found"));
  return base + "/app.quintora.player";
}

// The program path is the configured one, or tools/yt-dlp under the data folder. Its parent folder
// is created here so callers can write side files next to it. If that folder cannot be made, the
// filesystem message is returned.
std::expected<std::string, std::string> tool_path() {
  auto s = program_settings();
  fs::path program;
  if (!s.program_path.empty()) {
    program = s.program_path;
  } else {
    auto data = local_data_dir();
    if (!data) return std::unexpected(data.error());
    program = fs::path(*data) / "tools" / "yt-dlp";
  }
  std::error_code ec;
  fs::create_directories(program.parent_path(), ec);
  if (ec) return std::unexpected(io_text(ec));
  return program.string();
}

// Example: "/a.b/tools/yt-dlp" with "part" gives "/a.b/tools/yt-dlp.part". A name that already has
// an extension loses it: "/x/yt-dlp.old" with "channel" gives "/x/yt-dlp.channel".
std::string side_file(const std::string& program, std::string_view extension) {
  // Only the file name's own extension is replaced: the folders above carry dots too.
  fs::path p(program);
  return p.replace_extension(std::string(extension)).string();
}

// Slot 0 is "<name>.old" and slot i is "<name>.old.<i>". For example, program ".../yt-dlp" with i
// = 2 gives ".../yt-dlp.old.2".
std::string old_slot(const std::string& program, int i) {
  return side_file(program, i == 0 ? std::string("old") : "old." + std::to_string(i));
}

// Any filesystem error reads as "not a regular file" rather than failing.
bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Every run starts in the program's folder with UTF-8 forced for Python I/O. It runs at nice +10,
// ignores config files and plugin folders, and has a 15 s socket timeout. Callers append their own
// arguments after these four.
tools::Command base_command(const std::string& program) {
  tools::Command c = platform::make_command(program);
  fs::path parent = fs::path(program).parent_path();
  if (!parent.empty()) c.cwd = parent.string();
  platform::env_set(c, "PYTHONIOENCODING", "utf-8");
  platform::env_set(c, "PYTHONUTF8", "1");
  c.nice_increment = 10;
  c.args = {"--ignore-config", "--no-plugin-dirs", "--socket-timeout", "15"};
  return c;
}

// Runs --version with a 30 s limit. A failed run or a non-zero exit gives nullopt; otherwise it
// returns stdout after lossy UTF-8 conversion and trimming.
std::optional<std::string> tool_version(const std::string& program) {
  auto c = base_command(program);
  c.args.push_back("--version");
  auto r = tools::run_with_timeout(std::move(c), 30);
  if (!r || r->code != 0) return std::nullopt;
  return std::string(platform::utf8::trim_white_space(platform::utf8::lossy(r->out)));
}

// Side file next to the program that records which channel was last installed.
std::expected<std::string, std::string> channel_path() {
  auto p = tool_path();
  if (!p) return p;
  return side_file(*p, "channel");
}

// True only when the channel file can be read and its trimmed text is exactly "nightly". A missing
// or unreadable file means stable.
bool is_nightly() {
  auto p = channel_path();
  if (!p) return false;
  std::ifstream f(*p, std::ios::binary);
  if (!f) return false;
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return platform::utf8::trim_white_space(text) == "nightly";
}

// Uses the settings' agent factory when set, else a guarded agent. The timeouts and buffer size
// are then set on whichever one was chosen.
net::Agent release_agent() {
  auto s = program_settings();
  net::Agent a = s.agent ? s.agent() : guardproxy::guarded_agent(false, 20, 30);
  a.connect_timeout = std::chrono::seconds(20);
  a.read_timeout = std::chrono::seconds(30);
  a.buffer_size = kChunk;
  return net::set_product_user_agent(std::move(a));
}

std::string release_base(bool nightly) {
  auto s = program_settings();
  std::string origin = s.release_origin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin + "/" + (nightly ? "yt-dlp/yt-dlp-nightly-builds" : "yt-dlp/yt-dlp") + "/releases/latest/download";
}

// Makes up to 4 attempts, pausing 1, 2 and 4 wait units before attempts 2 to 4. A 4xx other than
// 429 fails at once. A 429, a 5xx or a transport error before the body is retried. A break after
// body bytes reached sink is returned at once, since a retry would feed the sink a second body.
std::expected<void, std::string> get_with_retry(const net::Agent& agent, const std::string& url,
                                                const net::BodySink& sink) {
  auto s = program_settings();
  std::string last;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) pause_for(s, 1 << (attempt - 1));
    auto o = get_once(agent, url, sink);
    if (o.body_failed) return std::unexpected(o.error);
    if (o.error.empty() && o.status > 0 && o.status < 400) return {};
    if (o.error.empty() && o.status >= 400 && o.status < 500 && o.status != 429)
      return std::unexpected(url + ": status code " + std::to_string(o.status));
    last = o.error.empty() ? url + ": status code " + std::to_string(o.status) : o.error;
  }
  return std::unexpected(last);
}

// Scans line by line, splitting on LF and dropping a trailing CR, for "<digest> <name>". It
// returns the lowercased first word when the second word, with leading '*' removed, equals asset
// and the first word is 64 bytes long. Lines with fewer than two words are skipped, and the first
// match wins. Example: "AB…(64 chars) *yt-dlp" with asset "yt-dlp" returns "ab…".
std::optional<std::string> expected_sha256(std::string_view list, std::string_view asset) {
  while (!list.empty()) {
    std::size_t nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first two words, split at Unicode white space.
    std::vector<std::string_view> words;
    std::size_t i = 0, start = std::string_view::npos;
    // i runs one step past the end so a word ending the line is closed. An undecodable code point
    // (empty cp) counts as part of a word, not as a separator.
    while (i <= line.size() && words.size() < 2) {
      std::size_t at = i;
      bool space = true;
      if (i < line.size()) {
        auto cp = platform::utf8::next(line, i);
        space = cp && platform::utf8::is_white_space(*cp);
      } else {
        ++i;
      }
      if (space) {
        if (start != std::string_view::npos) words.push_back(line.substr(start, at - start));
        start = std::string_view::npos;
      } else if (start == std::string_view::npos) {
        start = at;
      }
    }
    if (words.size() < 2) continue;
    std::string_view name = words[1];
    while (name.starts_with('*')) name.remove_prefix(1);
    if (name == asset && words[0].size() == 64) return platform::ascii_lower(words[0]);
  }
  return std::nullopt;
}

// Two lowercase hex digits per byte, high nibble first; for example, byte 0xA5 gives "a5".
std::string hex_lower(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

// Turns a failed version check after install into the error the install reports.
std::expected<std::string, std::string> started_or_error(const std::optional<std::string>& version) {
  if (version) return *version;
  return std::unexpected(std::string("yt-dlp did not start"));
}

// ---- signature of the checksum list ----

std::optional<std::string> dearmor(std::string_view armored) {
  // Finds the public key block. It then skips the armor headers up to the first blank line (LF or
  // CRLF) and decodes base64 until the END line or a line that starts with '='. It returns nullopt
  // when a marker is missing, the blank line falls after END, or nothing decodes.
  std::size_t begin = armored.find("-----BEGIN PGP PUBLIC KEY BLOCK-----");
  if (begin == std::string_view::npos) return std::nullopt;
  std::size_t blank = armored.find("\n\n", begin);
  std::size_t blank_crlf = armored.find("\r\n\r\n", begin);
  // Adding 2 or 4 points past the blank line, while npos stays npos. The min therefore picks
  // whichever blank line was found first.
  std::size_t body = std::min(blank == std::string_view::npos ? blank : blank + 2,
                              blank_crlf == std::string_view::npos ? blank_crlf : blank_crlf + 4);
  std::size_t end = armored.find("-----END PGP PUBLIC KEY BLOCK-----", begin);
  if (body == std::string_view::npos || end == std::string_view::npos || body > end) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::string_view text = armored.substr(body, end - body);
  bool line_start = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      line_start = true;
      continue;
    }
    if (line_start && c == '=') break;  // the checksum line
    line_start = false;
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (v < 0) continue;  // padding, CR, blanks
    // Each character adds 6 bits, and whenever 8 or more are held the top 8 are emitted. Example:
    // "QQ" gives 12 bits, so one byte 0x41 is emitted and 4 bits are left over.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The dearmored key, the list and the signature go into a fresh mkdtemp folder under folder. gpgv
// is run with that keyring and with GNUPGHOME set to the folder, under a 30 s limit. The folder is
// then removed whatever the outcome. A key that does not decode, a failed write and a failed check
// all report "checksum mismatch"; only mkdtemp yields an OS error.
std::expected<void, std::string> verify_list_signature(const std::string& folder, std::string_view list,
                                                       std::string_view signature) {
  const std::string mismatch = "checksum mismatch";
  auto key = dearmor(release_key_armored());
  if (!key) return std::unexpected(mismatch);
  std::string tmpl = folder + "/verify-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return std::unexpected(platform::os_error_text(errno));
  std::string dir = tmpl;
  auto write = [&](const std::string& name, std::string_view bytes) {
    std::ofstream f(dir + "/" + name, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
  };
  // The && chain stops at the first failed write, so gpgv runs only when all three files exist.
  bool ok = write("release-key.gpg", *key) && write("SHA2-256SUMS", list) && write("SHA2-256SUMS.sig", signature);
  if (ok) {
    auto c = platform::make_command(
        tools::system_tool_path("gpgv"),
        {"--quiet", "--keyring", dir + "/release-key.gpg", dir + "/SHA2-256SUMS.sig", dir + "/SHA2-256SUMS"});
    platform::env_set(c, "GNUPGHOME", dir);
    auto r = tools::run_with_timeout(std::move(c), 30);
    ok = r && r->code == 0;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ok) return std::unexpected(mismatch);
  return {};
}

namespace {

// Collects the whole body through get_with_retry. A chunk that would take the total past kListCap
// makes the sink return false, which stops the transfer.
std::expected<std::string, std::string> fetch_text(const net::Agent& agent, const std::string& url) {
  std::string body;
  bool too_big = false;
  auto r = get_with_retry(agent, url, [&](std::string_view b) {
    if (body.size() + b.size() > kListCap) {
      too_big = true;
      return false;
    }
    body.append(b);
    return true;
  });
  if (!r) return std::unexpected(r.error());
  if (too_big) return std::unexpected(std::string("checksum list too large"));
  return body;
}

// The checksum list of a channel and the digest it names for the program.
std::expected<std::string, std::string> published_digest(const net::Agent& agent, bool nightly,
                                                         const std::string& verify_in) {
  // The signature is fetched and checked only when verify_in names a folder. install_blocking
  // passes the program folder, while needs_update_blocking passes an empty string and skips the
  // check. A signature that cannot be fetched also reports "checksum mismatch".
  std::string base = release_base(nightly);
  auto list = fetch_text(agent, base + "/SHA2-256SUMS");
  if (!list) return std::unexpected(list.error());
  auto digest = expected_sha256(*list, kReleaseAsset);
  if (!digest) return std::unexpected(std::string("checksum missing"));
  if (!verify_in.empty()) {
    // A list without a signature that verifies is no better than a corrupt one.
    auto sig = fetch_text(agent, base + "/SHA2-256SUMS.sig");
    if (!sig) return std::unexpected(std::string("checksum mismatch"));
    auto v = verify_list_signature(verify_in, *list, *sig);
    if (!v) return std::unexpected(v.error());
  }
  return *digest;
}

// One download attempt into the partial file.
std::expected<void, std::string> download_once(const net::Agent& agent, const std::string& url, const std::string& part,
                                               const std::string& digest) {
  // O_TRUNC drops any earlier partial bytes, and O_NOFOLLOW refuses a symlink at the part path.
  // The file is created 0700 and only made 0755 once the body is complete.
  platform::UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!fd) return std::unexpected(platform::os_error_text(errno));
  platform::Sha256 hash;
  std::uint64_t total = 0;
  std::string write_error;
  auto r = get_with_retry(agent, url, [&](std::string_view b) {
    // At most kProgramCap bytes in all are hashed and written, with the last chunk trimmed to fit.
    // Example: with total at 83886000 and a 200-byte chunk, only 80 bytes are kept and the sink
    // then returns false.
    if (total >= kProgramCap) return false;
    if (total + b.size() > kProgramCap) b = b.substr(0, kProgramCap - total);
    hash.update(b);
    total += b.size();
    while (!b.empty()) {
      ssize_t n = ::write(fd.fd, b.data(), b.size());
      // EINTR repeats the same write. A short write loops over the rest of the chunk.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = platform::os_error_text(errno);
        return false;
      }
      b.remove_prefix(static_cast<std::size_t>(n));
    }
    return total < kProgramCap;
  });
  // A write error is reported ahead of the transfer error it caused by stopping the sink.
  if (!write_error.empty()) return std::unexpected(write_error);
  if (!r) return std::unexpected(r.error());
  // Executable before it takes the program's name.
  if (::fchmod(fd.fd, 0755) != 0) return std::unexpected(platform::os_error_text(errno));
  // The descriptor is taken out of UniqueFd first so it is not closed twice. A close error fails
  // this attempt.
  if (::close(std::exchange(fd.fd, -1)) != 0) return std::unexpected(platform::os_error_text(errno));
  // The digest is compared only after the file is complete. On a mismatch the part file stays, and
  // install_blocking removes it.
  if (hash.hex() != digest) return std::unexpected(std::string("checksum mismatch"));
  return {};
}

// One replacement pass: the partial file becomes the program; a program already there
// moves to the first free old slot first.
std::expected<void, std::string> replace_once(const std::string& program, const std::string& part) {
  // Clears old slots 0 to 15 first, ignoring errors, so a slot that cannot be removed stays taken.
  // With no program present, the part file is simply renamed into place. Otherwise the program
  // moves to the first free slot, the part takes its name, and the slot is removed. If that second
  // rename fails, the old program is moved back. When all 16 slots still exist, it reports "too
  // many old copies running".
  std::error_code ec;
  for (int i = 0; i < 16; ++i) fs::remove(old_slot(program, i), ec);
  // symlink_status makes a dangling symlink at the program path count as present, so it is moved
  // aside rather than followed.
  if (!fs::exists(fs::symlink_status(program, ec))) {
    fs::rename(part, program, ec);
    if (ec) return std::unexpected(io_text(ec));
    return {};
  }
  std::string slot;
  for (int i = 0; i < 16 && slot.empty(); ++i) {
    std::string candidate = old_slot(program, i);
    std::error_code e2;
    if (!fs::exists(fs::symlink_status(candidate, e2))) slot = candidate;
  }
  if (slot.empty()) return std::unexpected(std::string("too many old copies running"));
  fs::rename(program, slot, ec);
  if (ec) return std::unexpected(io_text(ec));
  fs::rename(part, program, ec);
  if (ec) {
    std::error_code ignore;
    fs::rename(slot, program, ignore);
    return std::unexpected(io_text(ec));
  }
  fs::remove(slot, ec);
  return {};
}

}  // namespace

// Steps in order: take the lock, pick the channel, resolve the path, and get the signature-checked
// digest. Then download to the part file up to 3 times with pauses of 4 and 8 units, and replace
// up to 3 times with 1-unit pauses. Finally record the channel and run --version. Once downloading
// starts, every failure removes the part file.
std::expected<std::string, std::string> install_blocking(std::optional<bool> nightly_arg) {
  lib::BusyTask busy;
  std::lock_guard lk(INSTALL_LOCK);
  auto s = program_settings();
  // Without an explicit choice, the recorded channel decides, so an update stays on the channel
  // last installed.
  bool nightly = nightly_arg ? *nightly_arg : is_nightly();
  auto program = tool_path();
  if (!program) return program;
  std::string folder = fs::path(*program).parent_path().string();
  net::Agent agent = release_agent();
  auto digest = published_digest(agent, nightly, folder);
  if (!digest) return std::unexpected(digest.error());
  std::string part = side_file(*program, "part");
  std::string url = release_base(nightly) + "/" + std::string(kReleaseAsset);
  std::error_code ec;
  std::string last;
  bool downloaded = false;
  for (int attempt = 0; attempt < 3 && !downloaded; ++attempt) {
    if (attempt > 0) pause_for(s, 4 * attempt);
    auto r = download_once(agent, url, part, *digest);
    if (r) downloaded = true;
    else {
      last = r.error();
      fs::remove(part, ec);
    }
  }
  if (!downloaded) {
    fs::remove(part, ec);
    return std::unexpected(last);
  }
  bool replaced = false;
  for (int pass = 0; pass < 3 && !replaced; ++pass) {
    if (pass > 0) pause_for(s, 1);
    auto r = replace_once(*program, part);
    if (r) replaced = true;
    else last = r.error();
  }
  if (!replaced) {
    fs::remove(part, ec);
    return std::unexpected(last);
  }
  {
    // The channel is recorded only after the new program is in place under its name.
    std::ofstream f(side_file(*program, "channel"), std::ios::binary | std::ios::trunc);
    f << (nightly ? "nightly" : "stable");
  }
  return started_or_error(tool_version(*program));
}

// Returns true when the program file is missing, cannot be opened or cannot be read. Otherwise it
// hashes the file in kChunk reads and compares the result with the published digest, fetched here
// without the signature check. Errors come only from path resolution or from fetching the digest.
std::expected<bool, std::string> needs_update_blocking() {
  auto program = tool_path();
  if (!program) return std::unexpected(program.error());
  if (!is_regular_file(*program)) return true;
  bool nightly = is_nightly();
  auto digest = published_digest(release_agent(), nightly, "");
  if (!digest) return std::unexpected(digest.error());
  platform::UniqueFd fd(::open(program->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return true;
  platform::Sha256 hash;
  std::string buf(kChunk, '\0');
  for (;;) {
    ssize_t n = ::read(fd.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;
    if (n == 0) break;
    hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return hash.hex() != *digest;
}

// "installed" is true only when the file exists and --version succeeds. A file that does not run
// shows as not installed with a null version.
shell::Answer cmd_ytdl_status(shell::Invoke&, const lib::NoArgs&) {
  shell::ordered_json out = {{"installed", false}, {"version", nullptr}};
  auto program = tool_path();
  if (program && is_regular_file(*program)) {
    if (auto v = tool_version(*program)) {
      out["installed"] = true;
      out["version"] = *v;
    }
  }
  return shell::ok(out);
}

// An absent nightly keeps the recorded channel. On success the answer is the new program's version
// text.
shell::Answer cmd_ytdl_install(shell::Invoke&, const InstallArgs& a) {
  auto r = install_blocking(a.nightly);
  if (!r) return shell::fail(r.error());
  return shell::ok(shell::json(*r));
}

// The answer is a JSON boolean: true means the program is missing or differs from the published
// digest.
shell::Answer cmd_ytdl_needs_update(shell::Invoke&, const lib::NoArgs&) {
  auto r = needs_update_blocking();
  if (!r) return shell::fail(r.error());
  return shell::ok(shell::json(*r));
}

}  // namespace ytdl
