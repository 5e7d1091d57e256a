// Starting a plain download: the URL check, the file-name cleaning, the name reservation
// and the download_start command.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "download/download.h"
#include "guardproxy/guardproxy.h"
#include "lib/files.h"
#include "lib/lib.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/utf8.h"

namespace download {

// Starts at 1, so the first id is "dl1"; fetch_add gives each start its own value even when
// commands run at once.
std::atomic<std::uint64_t> DOWNLOAD_SEQ{1};

namespace {

// The product's web site, named in the User-Agent of downloads.
constexpr std::string_view kWebSite = "https://orvellascope.app";

// Room every cleaned name keeps within the 255-byte limit of a file name: the longest
// candidate suffix " (9999)" and the temporary ".part".
constexpr std::size_t kMaxNameBytes = 255;
// sizeof counts the terminating NUL, hence the minus ones: 7 + 5 = 12 bytes kept free, so stem and
// extension share at most 243 bytes.
constexpr std::size_t kReservedBytes = sizeof(" (9999)") - 1 + sizeof(".part") - 1;
// Counted in scalars of the stem, though the extension joins the sum by its UTF-8 bytes.
constexpr std::size_t kMaxStemChars = 200;
constexpr unsigned kMaxCandidates = 9999;

// Query parameter names, matched after form decoding and ASCII lowering, that make classify_url
// answer "signed".
constexpr std::array<std::string_view, 20> kSignedKeys{"token",
                                                       "sig",
                                                       "signature",
                                                       "x-amz-signature",
                                                       "x-amz-credential",
                                                       "x-goog-signature",
                                                       "x-goog-credential",
                                                       "expires",
                                                       "policy",
                                                       "key-pair-id",
                                                       "hdnts",
                                                       "hdnea",
                                                       "hmac",
                                                       "auth",
                                                       "auth_key",
                                                       "jwt",
                                                       "access_token",
                                                       "validfrom",
                                                       "validto",
                                                       "wmsauthsign"};
// Matched at the end of the lowered path or followed by a slash; either answers "stream".
constexpr std::array<std::string_view, 4> kManifestSuffixes{".m3u8", ".mpd", ".ism", ".f4m"};

// ---- text as Unicode scalars ----

// Invalid sequences become U+FFFD (the page's JSON text is valid UTF-8 already).
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  // Each scalar takes at least one byte, so the byte count is an upper bound.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(platform::utf8::next(s, i).value_or(0xFFFD));
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  // The scalar count is a lower bound on the bytes; longer sequences just grow the string.
  out.reserve(s.size());
  for (char32_t c : s) platform::utf8::append(out, c);
  return out;
}

std::size_t utf8_bytes(std::u32string_view s) {
  std::size_t n = 0;
  // Measures byte length without encoding, e.g. U"é.mp4" counts 2 + 4 = 6.
  for (char32_t c : s) n += platform::utf8::encoded_size(c);
  return n;
}

void trim_spaces(std::u32string& s) {
  while (!s.empty() && platform::utf8::is_white_space(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && platform::utf8::is_white_space(s[i])) ++i;
  s.erase(0, i);
}

// Only ASCII dot and space, not other white space: "clip. ." becomes "clip".
void trim_trailing_dots_blanks(std::u32string& s) {
  while (!s.empty() && (s.back() == U'.' || s.back() == U' ')) s.pop_back();
}

bool is_ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

// application/x-www-form-urlencoded decoding of one name.
std::string form_decode(std::string_view s) { return platform::percent_decode(s, true); }

// lstat, so a dangling symbolic link still counts as present and its name is not taken.
bool exists_nofollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Settings default_settings() {
  Settings s;
  s.user_agent = std::string(lib::kProductName) + "/1 (+" + std::string(kWebSite) + ")";
  return s;
}

std::expected<net::Url, std::string> classify_url(std::string_view text) {
  // Surrounding ASCII white space is ignored; anything parse_url rejects is "invalid url".
  auto parsed = net::parse_url(platform::trim_ascii(text));
  if (!parsed) return std::unexpected(std::string("invalid url"));
  const net::Url& u = *parsed;
  if (u.scheme != "http" && u.scheme != "https") return std::unexpected(std::string("invalid url"));
  // A user name or password in the URL gets the same answer as a signing query key.
  if (u.has_credentials()) return std::unexpected(std::string("signed"));

  // Trailing dots dropped and the host lowered, so "Example.COM." and "example.com" reach
  // is_platform_host alike, and the error carries the cleaned host.
  std::string host = u.host;
  while (!host.empty() && host.back() == '.') host.pop_back();
  host = platform::ascii_lower(host);
  if (!host.empty() && guardproxy::is_platform_host(host)) return std::unexpected("platform:" + host);

  // Lowered, so "/Live/INDEX.M3U8" ends in ".m3u8"; "/x.ism/manifest" matches through the suffix
  // followed by a slash.
  std::string path = platform::ascii_lower(u.path);
  for (auto suffix : kManifestSuffixes)
    if (path.ends_with(suffix) || path.find(std::string(suffix) + "/") != std::string::npos)
      return std::unexpected(std::string("stream"));

  // Each &-separated pair is judged by its name only, the part before '='; empty pairs from "&&"
  // are skipped.
  if (u.query) {
    std::string_view q = *u.query;
    while (!q.empty()) {
      auto amp = q.find('&');
      std::string_view pair = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
      if (pair.empty()) continue;
      // Form decoding turns '+' into a space and percent escapes into bytes, so "%53ig" lowers to
      // "sig" and matches.
      std::string name = platform::ascii_lower(form_decode(pair.substr(0, pair.find('='))));
      if (std::find(kSignedKeys.begin(), kSignedKeys.end(), name) != kSignedKeys.end())
        return std::unexpected(std::string("signed"));
    }
  }
  // The parsed URL is the answer, not the trimmed text; callers use its href.
  return parsed;
}

std::expected<FileName, std::string> clean_file_name(std::string_view filename) {
  // Works in scalars, so replacements and length cuts never split a multibyte character.
  std::u32string name = decode_utf8(filename);
  // Characters a file name cannot hold, and control characters.
  for (char32_t& c : name) {
    switch (c) {
      case U'\\':
      case U'/':
      case U':':
      case U'*':
      case U'?':
      case U'"':
      case U'<':
      case U'>':
      case U'|':
        c = U'_';
        break;
      default:
        // C0 controls, DEL and C1 controls become '_' too.
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) c = U'_';
    }
  }
  // Spaces, then leading dots, then trailing dots and blanks: " ..clip.mp4 " becomes "clip.mp4",
  // so the name never starts with a dot.
  trim_spaces(name);
  {
    std::size_t i = 0;
    while (i < name.size() && name[i] == U'.') ++i;
    name.erase(0, i);
  }
  trim_trailing_dots_blanks(name);

  // Extension: 1 to 8 ASCII letters or digits after the last dot.
  std::u32string stem = name, ext;
  // Only the last dot counts: "a.tar.gz" gives stem "a.tar" and ext ".gz"; "movie.final cut" keeps
  // it all in the stem.
  if (auto dot = name.rfind(U'.'); dot != std::u32string::npos) {
    std::u32string e = name.substr(dot + 1);
    if (!e.empty() && e.size() <= 8 && std::all_of(e.begin(), e.end(), is_ascii_alnum)) {
      stem = name.substr(0, dot);
      // Dots and spaces before the extension go: "clip ..mp4" gives stem "clip".
      trim_trailing_dots_blanks(stem);
      ext = U"." + e;
    }
  }

  // Device names (the part before the first dot) and empty stems.
  {
    // Device names are tested on the part before the first dot, so one followed by further dotted
    // parts is still caught; an empty stem also becomes "download".
    std::u32string first = stem.substr(0, stem.find(U'.'));
    trim_spaces(first);
    std::string lower = platform::ascii_lower(encode_utf8(first));
    std::u32string trimmed = stem;
    trim_spaces(trimmed);
    if (platform::is_reserved_device_name(lower) || trimmed.empty()) stem = U"download";
  }

  // At most 200 characters of stem and extension together.
  const std::size_t ext_bytes = utf8_bytes(ext);
  while (!stem.empty() && stem.size() + ext_bytes > kMaxStemChars) stem.pop_back();
  trim_trailing_dots_blanks(stem);
  if (stem.empty()) stem = U"download";

  // No dot anywhere gets ".mp4", so "clip" becomes "clip.mp4"; a stem like "a.b c" keeps its dot
  // and gets nothing here, leaving the known-extension check to decide.
  if ((stem + ext).find(U'.') == std::u32string::npos) ext = U".mp4";

  // File names are limited by bytes: keep room for " (9999)" and ".part".
  const std::size_t final_ext_bytes = utf8_bytes(ext);
  std::size_t stem_bytes = utf8_bytes(stem);
  // With 12 bytes reserved, a stem of 3-byte characters beside ".mp4" keeps at most 79 of them
  // (237 + 4 ≤ 243).
  if (stem_bytes + final_ext_bytes + kReservedBytes > kMaxNameBytes) {
    while (!stem.empty() && stem_bytes + final_ext_bytes + kReservedBytes > kMaxNameBytes) {
      // The running count drops by each removed scalar's size instead of recounting.
      stem_bytes -= platform::utf8::encoded_size(stem.back());
      stem.pop_back();
    }
    trim_trailing_dots_blanks(stem);
    if (stem.empty()) stem = U"download";
  }

  FileName out{encode_utf8(stem), encode_utf8(ext)};
  std::string full = out.name();
  // The extension is read again from the whole name and lowered, so ".MP4" matches the lists like
  // ".mp4".
  auto e = lib::extension_of(full);
  std::string lower = e ? platform::ascii_lower(*e) : std::string();
  bool known =
      std::find(lib::kMediaExtensions.begin(), lib::kMediaExtensions.end(), lower) != lib::kMediaExtensions.end() ||
      std::find(lib::kSubtitleExtensions.begin(), lib::kSubtitleExtensions.end(), lower) !=
          lib::kSubtitleExtensions.end();
  // The ".mp4" added above goes through this check like any other extension.
  if (!e || !known) return std::unexpected(std::string("not-media"));
  return out;
}

// clip.mp4 → clip.mp4.part; a name without extension gets the extension "part".
std::string part_path(const std::string& target) { return target + ".part"; }

std::expected<std::string, std::string> reserve_name(const std::string& folder, const FileName& name) {
  // n = 0 tries the name itself; a name taken by a final file or by its ".part" is skipped.
  for (unsigned n = 0; n <= kMaxCandidates; ++n) {
    std::string candidate = n == 0 ? name.name() : name.stem + " (" + std::to_string(n) + ")" + name.ext;
    std::string target = folder + "/" + candidate;
    if (exists_nofollow(target)) continue;
    // O_EXCL makes the creation itself the reservation: of two starts racing for one name only one
    // succeeds, the other sees EEXIST and moves on.
    platform::UniqueFd part(
        ::open(part_path(target).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!part) {
      // Taken: try the next one. Any other failure (a full disk, no permission) would fail
      // for every candidate alike: say why.
      if (errno == EEXIST) continue;
      return std::unexpected(platform::os_error_text(errno));
    }
    // The empty ".part" stays on disk as the mark of this name; fetch writes into it and renames
    // it to the target.
    return target;
  }
  return std::unexpected(std::string("no free file name"));
}

std::expected<std::string, std::string> start_blocking(const shell::App& app, std::string_view url,
                                                       std::string_view filename, const std::string& folder,
                                                       const Settings& settings) {
  // URL and name are checked before any network access or file is touched.
  auto checked = classify_url(url);
  if (!checked) return std::unexpected(checked.error());
  auto name = clean_file_name(filename);
  if (!name) return std::unexpected(name.error());

  // Follow redirects up to the file itself, every hop under the URL policy, and check
  // where it ended.
  auto reached = guardproxy::probe_url(checked->href());
  if (!reached) return std::unexpected(reached.error());
  // The end of the redirect chain gets the same check, so a redirect to a platform host, a
  // manifest or a signed URL is refused too.
  auto final_url = classify_url(*reached);
  if (!final_url) return std::unexpected(final_url.error());
  // LAN addresses only for a file the user asked for on the local network; a redirect can
  // lose that (its target is public), never give it.
  const bool allow_lan = guardproxy::is_lan_url(checked->href()) &&
                         (final_url->href() == checked->href() || guardproxy::is_lan_url(final_url->href()));

  {
    std::error_code ec;
    // Errors are ignored here; a folder that still cannot be used surfaces as reserve_name's error
    // text.
    std::filesystem::create_directories(folder, ec);
  }
  const std::string target = folder + "/" + name->name();

  auto& downloads = app.state<Downloads>();
  bool idle;
  {
    std::lock_guard lk(downloads.mu);
    idle = downloads.map.empty();
  }
  // The sweep runs only when no download was registered at the check and the target name itself is
  // free.
  if (idle && !exists_nofollow(target)) {
    // A temporary file left behind by a crash.
    std::string part = part_path(target);
    struct stat st {};
    // Only a regular file is removed, never a link or folder.
    if (::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
      // With the default 600 s, a leftover modified 11 minutes ago is removed; one 5 minutes old
      // stays, and reserve_name then moves on to "stem (1)ext".
      if (std::chrono::system_clock::now() - modified > settings.stale_after) ::unlink(part.c_str());
    }
  }

  auto reserved = reserve_name(folder, *name);
  if (!reserved) return std::unexpected(reserved.error());
  std::string path = std::move(*reserved);
  // The name as reserved, e.g. "clip (2).mp4", reported in the events' "path".
  std::string final_name = path.substr(path.rfind('/') + 1);

  std::string id = "dl" + std::to_string(DOWNLOAD_SEQ.fetch_add(1));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lk(downloads.mu);
    // Registered before the thread starts, so cancel and the busy test see it at once; fetch's
    // Registration removes it when the thread ends.
    downloads.map[id] = cancel;
  }

  // The thread gets the URL reached after redirects, not the one the page gave.
  Fetch job{app, id, final_url->href(), allow_lan, path, final_name, *name, cancel, settings};
  // When no thread starts, the registration and the reserved ".part" are undone so the name is
  // free again.
  if (!platform::spawn_detached("download", [job = std::move(job)]() mutable { fetch(std::move(job)); })) {
    {
      std::lock_guard lk(downloads.mu);
      downloads.map.erase(id);
    }
    ::unlink(part_path(path).c_str());
    return std::unexpected(std::string("failed to spawn thread"));
  }
  return id;
}

shell::Answer cmd_download_start(shell::Invoke& inv, const DownloadStartArgs& a) {
  // Downloads always go to the default save folder; failing to find it is the command's error.
  auto folder = lib::default_save_dir(inv.app);
  if (!folder) return shell::fail(folder.error());
  auto id = start_blocking(inv.app, a.url, a.filename, *folder);
  if (!id) return shell::fail(id.error());
  return shell::ok(shell::json(*id));
}

}  // namespace download
