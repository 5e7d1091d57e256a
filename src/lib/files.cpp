/*
 * Finds, reads and writes the user's media files for the page's commands. The folder walks share
 * the extension tables, a type probe that follows links only to regular files, and natural sorting
 * of their results. Saving picks a cleaned name plus a free number with O_EXCL and then either
 * copies a whole body through save_stream_in or keeps a recording open across calls in a map keyed
 * by a random id and guarded by a mutex. A recording needs save_stream_open first, then any number
 * of appends, then save_stream_end. The folder helpers resolve the XDG downloads and data folders
 * from the environment and the home folder.
 */
#include "lib/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "lib/args.h"
#include "lib/dispatch.h"
#include "lib/natural.h"
#include "lib/paths.h"
#include "platform/launch.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/utf8.h"

namespace lib {

using platform::ascii_lower;

// Lookups lower-case the extension with ASCII rules first, so every entry here is lower case. The
// declared size must equal the number of entries.
const std::array<std::string_view, 65> kMediaExtensions = {
    "mp4",  "m4v",  "mov",  "qt",  "mkv", "mk3d", "webm", "avi",  "divx", "xvid", "wmv",  "asf",  "flv",
    "f4v",  "ts",   "m2ts", "mts", "m2t", "tp",   "trp",  "mpg",  "mpeg", "mpe",  "m1v",  "m2v",  "vob",
    "mod",  "tod",  "3gp",  "3g2", "ogv", "ogm",  "rm",   "rmvb", "dv",   "mxf",  "hevc", "h265", "h264",
    "265",  "264",  "y4m",  "mp3", "m4a", "m4b",  "aac",  "flac", "wav",  "ogg",  "oga",  "opus", "wma",
    "alac", "aiff", "aif",  "ape", "wv",  "mka",  "ac3",  "eac3", "dts",  "amr",  "caf",  "mpc",  "tta"};

// These are also the extensions read_small_file may serve, together with the playlist extensions
// that check_small_file_ext adds.
const std::array<std::string_view, 12> kSubtitleExtensions = {"srt", "vtt", "ass", "ssa", "smi",  "sami",
                                                              "sub", "txt", "sbv", "lrc", "ttml", "dfxp"};

// With the Matroska files of the page's own recorder (picture and sound, or sound alone).
const std::array<std::string_view, 19> kSaveExtensions = {"png",  "jpg",  "jpeg", "webp", "gif", "webm", "mp4",
                                                          "ogg",  "m4a",  "wav",  "srt",  "vtt", "md",   "txt",
                                                          "json", "m3u8", "m3u",  "mkv",  "mka"};

namespace {

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& t, std::string_view v) {
  return std::find(t.begin(), t.end(), v) != t.end();
}

// An empty dir gives the bare name, and a trailing slash is not doubled: join("/", "a") is "/a"
// and join("x", "a") is "x/a".
std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// A link whose end is a regular file: that file ('f'); a broken link or a loop of links
// fails the stat (ELOOP) and stays a link.
char link_type(int dirfd, const char* name) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, 0) == 0 && S_ISREG(st.st_mode)) return 'f';
  return 'l';
}

// The type of a directory entry: 'd', 'l', 'f' or '?'. Links to folders are not followed
// (the walk never enters a loop); a link to a regular file is that file.
char entry_type(int dirfd, const dirent* e) {
  switch (e->d_type) {
    case DT_DIR:
      return 'd';
    case DT_LNK:
      return link_type(dirfd, e->d_name);
    case DT_REG:
      return 'f';
    // Some file systems leave d_type unset. In that case an fstatat that does not follow links
    // decides, using the same rules.
    case DT_UNKNOWN:
      break;
    // Sockets, FIFOs and devices give '?', so callers neither list nor walk them.
    default:
      return '?';
  }
  struct stat st {};
  if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return '?';
  if (S_ISDIR(st.st_mode)) return 'd';
  if (S_ISLNK(st.st_mode)) return link_type(dirfd, e->d_name);
  if (S_ISREG(st.st_mode)) return 'f';
  return '?';
}

// O_DIRECTORY makes a path that is not a folder fail with ENOTDIR, and O_CLOEXEC keeps spawned
// children from inheriting the descriptor. An empty path fails the open.
DIR* open_dir(const std::string& path) {
  platform::UniqueFd fd(::open(path.empty() ? "" : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return nullptr;
  DIR* d = ::fdopendir(fd.fd);
  if (d) {
    // After fdopendir succeeds, closedir closes the descriptor, so the guard must let go of it.
    fd.fd = -1;  // the stream owns it now
  } else {
    int e = errno;
    fd.reset();
    errno = e;
  }
  return d;
}

bool is_dot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// Decodes one scalar of valid UTF-8 at s[i] and moves i past it.
std::uint32_t next_cp(std::string_view s, std::size_t& i) { return platform::utf8::next(s, i).value_or(0xFFFD); }

// Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut never splits a character. Cutting
// "aé" (61 C3 A9) at 2 stops at byte 1 and gives "a".
std::string cut_bytes_at_char(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  std::size_t i = max_bytes;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return std::string(s.substr(0, i));
}

// Only the part before the first dot, trimmed of white space, is tested, so a stem with several
// dots is judged by its first segment.
bool is_reserved_device(std::string_view stem) {
  return platform::is_reserved_device_name(platform::utf8::trim_white_space(stem.substr(0, stem.find('.'))));
}

// Takes the last component after / or \, drops its last extension and passes the rest to
// unicode_lower. For "/a/Film.en.srt" the text that is lowered is "Film.en".
std::string media_stem_lower(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  std::string_view comp = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = comp.rfind('.');
  if (dot != std::string_view::npos) comp = comp.substr(0, dot);
  return unicode_lower(comp);
}

// Counts equal leading code points, not bytes. An ill-formed byte reads as U+FFFD on both sides.
// Comparing "film.en" with "film.fr" gives 5.
std::size_t shared_prefix_chars(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0, n = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t i2 = i, j2 = j;
    if (next_cp(a, i2) != next_cp(b, j2)) break;
    i = i2;
    j = j2;
    ++n;
  }
  return n;
}

// The parent folder as Rust's Path::parent gives it; nullopt for "" and "/".
std::optional<std::string> parent_of(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Trailing slashes are dropped first. "a/b/" has the parent "a", "a//b" also gives "a", a bare
  // name gives "", and "/x" gives "/".
  if (p.empty() || p == "/") return std::nullopt;
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view dir = p.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return std::string("/");
  return std::string(dir);
}

// Keeps the RFC 3986 unreserved characters and '/', and writes every other byte as %XX in
// upper-case hex. "a b/é" becomes "a%20b/%C3%A9".
std::string percent_encode_path(std::string_view p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Makes each prefix that ends before a '/' in turn, ignoring EEXIST, and then checks that the
// whole path is a folder; a file already at the path gives the EEXIST text. For "/a/b" the search
// starts at 1, so it makes "/a" and then "/a/b".
std::expected<void, std::string> create_dirs(const std::string& path) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(platform::os_error_text(errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(platform::os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(platform::os_error_text(EEXIST));
  return {};
}

// Uses HOME when it is set and not empty, then the password database, and otherwise returns empty,
// which callers report as "no home folder".
std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

}  // namespace

// Trailing slashes are dropped first. ".." and a name whose only dot comes first (".bashrc") have
// no extension, and an extension that is not valid UTF-8 is refused. "a/Film.MKV" gives "MKV",
// "a.tar.gz" gives "gz", and "a." gives an empty extension. The result is a view into path and
// must not outlive it.
std::optional<std::string_view> extension_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

bool is_media_path(std::string_view path) {
  auto e = extension_of(path);
  return e && in_table(kMediaExtensions, ascii_lower(*e));
}

std::expected<void, std::string> check_media_path(std::string_view path) {
  if (auto ok = check_path(path); !ok) return ok;
  if (!is_media_path(path)) return std::unexpected(std::string("not a media file"));
  return {};
}

bool is_subtitle_path(std::string_view path) {
  auto e = extension_of(path);
  return e && in_table(kSubtitleExtensions, ascii_lower(*e));
}

// Walks depth-first with an explicit stack. Each folder popped counts against max_folders, even if
// it fails to open. The walk stops once max_results files are found. Only a failure to open the
// starting folder is an error; unreadable folders found later are skipped. Media and subtitle
// files are both listed, and the result is sorted naturally rather than kept in walk order.
std::expected<std::vector<std::string>, std::string> list_media(const std::string& folder, std::size_t max_folders,
                                                                std::size_t max_results) {
  std::vector<std::string> stack{folder};
  std::vector<std::string> results;
  std::size_t folders = 0;
  bool first = true;
  bool full = false;
  while (!stack.empty() && !full) {
    if (folders >= max_folders || results.size() >= max_results) break;
    std::string dir = std::move(stack.back());
    stack.pop_back();
    ++folders;
    DIR* d = open_dir(dir);
    if (!d) {
      if (first) return std::unexpected(platform::os_error_text(errno));
      continue;
    }
    first = false;
    int dfd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (is_dot(e->d_name)) continue;
      std::string_view name(e->d_name);
      if (!is_valid_utf8(name)) continue;  // such a name could not be opened again from text
      char t = entry_type(dfd, e);
      // Links to folders come back as 'l', so they are never pushed.
      if (t == 'd') {
        stack.push_back(join(dir, name));
      } else if (t == 'f') {
        auto ext = extension_of(name);
        if (!ext) continue;
        std::string lower = ascii_lower(*ext);
        if (in_table(kMediaExtensions, lower) || in_table(kSubtitleExtensions, lower)) {
          results.push_back(join(dir, name));
          if (results.size() >= max_results) {
            full = true;
            break;
          }
        }
      }
    }
    ::closedir(d);
  }
  sort_natural(results);
  return results;
}

// Reads the media file's parent folder, stopping after kSiblingMaxEntries entries not counting "."
// and "..". Subtitle files are collected with their full path, and other media files are only
// counted.
std::expected<SiblingSubs, std::string> sibling_subs(const std::string& media_path, std::size_t max_subs) {
  auto folder = parent_of(media_path);
  if (!folder) return std::unexpected(std::string("no folder"));
  DIR* d = open_dir(*folder);
  if (!d) return std::unexpected(platform::os_error_text(errno));
  SiblingSubs out;
  std::size_t entries = 0;
  int dfd = ::dirfd(d);
  while (entries < kSiblingMaxEntries) {
    dirent* e = ::readdir(d);
    if (!e) break;
    if (is_dot(e->d_name)) continue;
    ++entries;
    std::string_view name(e->d_name);
    if (!is_valid_utf8(name)) continue;
    if (entry_type(dfd, e) != 'f') continue;
    auto ext = extension_of(name);
    if (!ext) continue;
    std::string lower = ascii_lower(*ext);
    if (in_table(kSubtitleExtensions, lower)) out.subs.push_back(join(*folder, name));
    else if (in_table(kMediaExtensions, lower)) ++out.videos;
  }
  ::closedir(d);
  // When there are more than max_subs subtitles, keeps the max_subs whose stems share the longest
  // prefix with the media stem; the stable sort leaves ties in directory order. For "film.mkv",
  // "film.en.srt" shares 4 characters and ranks above "other.srt", which shares 0.
  if (out.subs.size() > max_subs) {
    std::string stem = media_stem_lower(media_path);
    std::vector<std::pair<std::size_t, std::size_t>> ranked;  // (shared prefix, position)
    ranked.reserve(out.subs.size());
    for (std::size_t i = 0; i < out.subs.size(); ++i)
      ranked.emplace_back(shared_prefix_chars(stem, media_stem_lower(out.subs[i])), i);
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> kept;
    kept.reserve(max_subs);
    for (std::size_t i = 0; i < max_subs; ++i) kept.push_back(std::move(out.subs[ranked[i].second]));
    out.subs = std::move(kept);
  }
  sort_natural(out.subs);
  return out;
}

// Only subtitle and playlist extensions may be read; any other extension, or none, gives "not a
// text file".
std::expected<void, std::string> check_small_file_ext(std::string_view path) {
  auto e = extension_of(path);
  if (e) {
    std::string lower = ascii_lower(*e);
    if (in_table(kSubtitleExtensions, lower) || lower == "m3u" || lower == "m3u8" || lower == "pls") return {};
  }
  return std::unexpected(std::string("not a text file"));
}

// Answers the file's bytes as a JSON array of decimal numbers: bytes 0x41 0x0A give "[65,10]". The
// size is checked against max before reading and again during the read.
std::expected<std::string, std::string> read_small_file(const std::string& path, std::uint64_t max) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(platform::os_error_text(errno));
  // Folders, and anything else that is not a plain file (a FIFO would block the read).
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("file not found"));
  if (static_cast<std::uint64_t>(st.st_size) > max) return std::unexpected(std::string("file too large"));
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(platform::os_error_text(errno));
  const int fd = file.fd;
  std::string out;
  // Each byte takes at most four characters ("255,"), plus two for the brackets.
  out.reserve(static_cast<std::size_t>(st.st_size) * 4 + 2);
  out += '[';
  std::uint64_t total = 0;
  unsigned char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::os_error_text(errno));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > max)  // it grew after the size check
      return std::unexpected(std::string("file too large"));
    for (ssize_t i = 0; i < n; ++i) {
      unsigned v = buf[i];
      if (out.size() > 1) out += ',';
      // Digits are written without leading zeros: 7 gives "7", 42 gives "42", and 200 gives "200".
      if (v >= 100) out += static_cast<char>('0' + v / 100);
      if (v >= 10) out += static_cast<char>('0' + (v / 10) % 10);
      out += static_cast<char>('0' + v % 10);
    }
  }
  out += ']';
  return out;
}

// Any byte other than printable ASCII or a tab makes the name empty. Otherwise keeps the text
// before the first '&', percent-decodes it and replaces invalid UTF-8, so "My%20Clip.webm&x=1"
// gives "My Clip.webm".
std::string decode_x_name(const std::optional<std::string>& header) {
  if (!header) return {};
  for (unsigned char c : *header)
    if (!((c >= 32 && c <= 126) || c == '\t')) return {};
  std::string_view v = *header;
  v = v.substr(0, v.find('&'));
  return platform::utf8::lossy(platform::percent_decode(v, true));
}

std::string clean_save_name(std::string_view wanted) {
  std::string valid = platform::utf8::lossy(wanted);
  std::string_view seg = valid;
  if (auto s = seg.find_last_of("/\\"); s != std::string_view::npos) seg = seg.substr(s + 1);
  std::string cleaned;
  for (std::size_t i = 0; i < seg.size();) {
    std::size_t start = i;
    std::uint32_t cp = next_cp(seg, i);
    bool bad = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == '<' || cp == '>' || cp == ':' || cp == '"' ||
               cp == '|' || cp == '?' || cp == '*';
    if (bad) cleaned += '_';
    else cleaned.append(seg.substr(start, i - start));
  }
  std::string_view t = platform::utf8::trim_white_space(cleaned);
  while (!t.empty() && (t.back() == '.' || t.back() == ' ')) t.remove_suffix(1);
  std::string name(t);

  auto ext_view = extension_of(name);
  std::string ext = "bin";
  std::string stem = name;
  if (ext_view) {
    std::string lower = ascii_lower(*ext_view);
    if (in_table(kSaveExtensions, lower)) ext = lower;
    stem = name.substr(0, name.rfind('.'));
  }
  // The stem is cut to 120 characters, and then to the bytes left after room for the longest
  // numbered suffix and the extension; with "mp4" that is 255 - 8 - 3 = 244 bytes.
  stem = platform::utf8::first_chars(stem, 120);
  if (stem.empty() || is_reserved_device(stem)) stem = "Orvellascope";
  // File names are limited to 255 bytes, the longest candidate included.
  const std::size_t room = 255 - std::string_view(" (9999).").size() - ext.size();
  stem = cut_bytes_at_char(stem, room);
  return stem + "." + ext;
}

// Inserts " (n)" before the last dot, and n of 0 or 1 leaves the name unchanged. ("clip.webm", 2)
// gives "clip (2).webm", and ("clip", 3) gives "clip (3)".
std::string numbered_name(std::string_view file_name, unsigned n) {
  if (n <= 1) return std::string(file_name);
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return std::string(file_name) + " (" + std::to_string(n) + ")";
  return std::string(file_name.substr(0, dot)) + " (" + std::to_string(n) + ")." +
         std::string(file_name.substr(dot + 1));
}

namespace {

// Keeps writing after short writes and retries on EINTR, capping each write at 1 GiB. On failure
// err holds errno, and bytes already written stay in the file.
bool write_all(int fd, const std::uint8_t* data, std::size_t size, int& err) {
  while (size > 0) {
    ssize_t w = ::write(fd, data, std::min<std::size_t>(size, 1 << 30));
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data += w;
    size -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

// Turns the in-memory body into a reader that hands out successive pieces from its own copy of the
// span and returns 0 at the end.
std::expected<std::string, std::string> save_bytes_in(const std::string& dir, std::span<const std::uint8_t> body,
                                                      const std::optional<std::string>& x_name) {
  if (body.size() > kSaveMaxBytes) return std::unexpected(std::string("too large"));
  RawRead read = [body](std::uint8_t* into, std::size_t size) mutable -> Result<std::size_t> {
    std::size_t n = std::min(size, body.size());
    std::memcpy(into, body.data(), n);
    body = body.subspan(n);
    return n;
  };
  return save_stream_in(dir, read, x_name);
}

// Tries name, then "name (2)", and so on up to 9999, using O_EXCL so an existing file is never
// overwritten. EEXIST moves on to the next number. Other open errors are passed over for the first
// three names only; after that the error is returned. The body is copied in 1 MiB pieces. A read
// error, going past max, or a write or close error deletes the partial file.
std::expected<std::string, std::string> save_stream_in(const std::string& dir, const RawRead& read,
                                                       const std::optional<std::string>& x_name, std::uint64_t max) {
  std::string name = clean_save_name(decode_x_name(x_name));
  std::optional<std::string> last_error;
  for (unsigned n = 1; n <= 9999; ++n) {
    std::string path = join(dir, numbered_name(name, n));
    platform::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    const int fd = file.fd;
    if (fd < 0) {
      int e = errno;
      if (e == EEXIST) continue;
      if (n <= 3) {
        last_error = platform::os_error_text(e);
        continue;
      }
      return std::unexpected(platform::os_error_text(e));
    }
    // The body goes to the file as it is read, a piece at a time.
    std::optional<std::string> failure;
    int werr = 0;
    std::uint64_t total = 0;
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
      auto got = read(buf.data(), buf.size());
      if (!got) {
        failure = got.error();
        break;
      }
      if (*got == 0) break;
      total += *got;
      if (total > max) {
        failure = "too large";
        break;
      }
      if (!write_all(fd, buf.data(), *got, werr)) break;
    }
    // A close error counts only when no write error came before it.
    if (int cerr = file.close(); cerr != 0 && werr == 0) werr = cerr;
    if (failure || werr != 0) {
      ::unlink(path.c_str());
      return std::unexpected(failure.value_or(platform::os_error_text(werr)));
    }
    return path;
  }
  return std::unexpected(last_error.value_or("no free file name"));
}

namespace {

// One open recording: its descriptor, which stays open until save_stream_end or a failed append
// closes it, its path, and the bytes written so far.
struct SaveStream {
  int fd = -1;
  std::string path;
  std::uint64_t size = 0;
};
// Every stream operation holds this lock for its whole run, file writes included, so writes to all
// recordings happen one at a time.
std::mutex g_streams_mu;
std::map<std::string, SaveStream> g_streams;

}  // namespace

// Creates the file the same way save_stream_in does, writes the first piece and registers the file
// under a new id. Once kSaveStreamsMax recordings are open, a new one is refused. A failed first
// write deletes the file and registers nothing.
std::expected<SaveStreamOpened, std::string> save_stream_open(const std::string& dir,
                                                              std::span<const std::uint8_t> first,
                                                              const std::optional<std::string>& x_name) {
  if (first.size() > kSaveMaxBytes) return std::unexpected(std::string("too large"));
  std::lock_guard lock(g_streams_mu);
  if (g_streams.size() >= kSaveStreamsMax) return std::unexpected(std::string("too many open recordings"));
  std::string name = clean_save_name(decode_x_name(x_name));
  int fd = -1;
  std::string path;
  std::optional<std::string> last_error;
  for (unsigned n = 1; n <= 9999 && fd < 0; ++n) {
    path = join(dir, numbered_name(name, n));
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      int e = errno;
      if (e == EEXIST) continue;
      if (n <= 3) {
        last_error = platform::os_error_text(e);
        continue;
      }
      return std::unexpected(platform::os_error_text(e));
    }
  }
  if (fd < 0) return std::unexpected(last_error.value_or("no free file name"));
  if (int e = 0; !write_all(fd, first.data(), first.size(), e)) {
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(platform::os_error_text(e));
  }
  // The id is 32 hex characters built from four random_device values, drawn again if it matches an
  // id already open.
  std::random_device rd;
  std::string id;
  do {
    id.clear();
    for (int i = 0; i < 4; ++i) {
      char buf[9];
      std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
      id += buf;
    }
  } while (g_streams.contains(id));
  g_streams[id] = SaveStream{fd, path, first.size()};
  return SaveStreamOpened{id, path};
}

// Answers the recording's total size so far. An id that was ended, or dropped after a failed
// write, gives "no such recording".
std::expected<std::uint64_t, std::string> save_stream_append(const std::string& id,
                                                             std::span<const std::uint8_t> body) {
  if (body.size() > kSaveMaxBytes) return std::unexpected(std::string("too large"));
  std::lock_guard lock(g_streams_mu);
  auto it = g_streams.find(id);
  if (it == g_streams.end()) return std::unexpected(std::string("no such recording"));
  // What was written stays; a failed piece ends the recording with the error.
  if (int e = 0; !write_all(it->second.fd, body.data(), body.size(), e)) {
    ::close(it->second.fd);
    g_streams.erase(it);
    return std::unexpected(platform::os_error_text(e));
  }
  it->second.size += body.size();
  return it->second.size;
}

// The recording leaves the map before its descriptor is closed, so the id is gone even if close
// fails. A close error other than EINTR is reported and the file is kept; an empty recording's
// file is deleted.
std::expected<std::string, std::string> save_stream_end(const std::string& id) {
  std::lock_guard lock(g_streams_mu);
  auto it = g_streams.find(id);
  if (it == g_streams.end()) return std::unexpected(std::string("no such recording"));
  SaveStream st = it->second;
  g_streams.erase(it);
  if (::close(st.fd) != 0 && errno != EINTR) return std::unexpected(platform::os_error_text(errno));
  if (st.size == 0) {
    // An empty recording is not kept.
    ::unlink(st.path.c_str());
    return std::unexpected(std::string("empty recording"));
  }
  return st.path;
}

// Reads XDG_DOWNLOAD_DIR from user-dirs.dirs in XDG_CONFIG_HOME, if that is absolute, or else in
// ~/.config, taking the text between the first and last double quote. "$HOME/Dl" becomes the home
// folder plus "/Dl", an absolute value is taken as it is, and other lines are skipped. Trailing
// slashes are removed, and without a usable line the answer is ~/Downloads.
std::expected<std::string, std::string> downloads_dir() {
  std::string home = home_dir();
  std::string config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') config = x;
  else if (!home.empty()) config = home + "/.config";
  if (!config.empty()) {
    std::ifstream f(config + "/user-dirs.dirs");
    std::string line;
    while (std::getline(f, line)) {
      std::string_view l = line;
      while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
      if (!l.starts_with("XDG_DOWNLOAD_DIR")) continue;
      auto q1 = l.find('"');
      auto q2 = l.rfind('"');
      if (q1 == std::string_view::npos || q2 <= q1) continue;
      std::string_view v = l.substr(q1 + 1, q2 - q1 - 1);
      std::string dir;
      if (v.starts_with("$HOME")) dir = home + std::string(v.substr(5));
      else if (v.starts_with("/")) dir = std::string(v);
      else continue;
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      if (!dir.empty()) return dir;
    }
  }
  if (home.empty()) return std::unexpected(std::string("no home folder"));
  return home + "/Downloads";
}

// Uses XDG_DATA_HOME when it is absolute, otherwise ~/.local/share, and appends the app's folder
// name; nothing is created here.
std::expected<std::string, std::string> local_data_dir() {
  std::string base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') base = x;
  else if (std::string home = home_dir(); !home.empty()) base = home + "/.local/share";
  else return std::unexpected(std::string("no home folder"));
  return base + "/app.quintora.player";
}

// Unlike local_data_dir, this creates the folder and its parents.
std::expected<std::string, std::string> tool_dir() {
  auto data = local_data_dir();
  if (!data) return data;
  std::string dir = *data + "/tools";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(platform::os_error_text(ec.value()));
  return dir;
}

std::expected<std::string, std::string> default_save_dir(const shell::App&) {
  auto dl = downloads_dir();
  if (!dl) return std::unexpected(dl.error());
  std::string dir = join(*dl, "Orvellascope");
  if (auto ok = create_dirs(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

// An empty path means the default save folder. Anything that is not a regular file is opened with
// xdg-open. A file is shown selected through the FileManager1 ShowItems call on the session bus,
// and a detached thread opens the parent folder instead when that call cannot start or ends with a
// non-zero status.
std::expected<void, std::string> reveal(const shell::App& app, const std::string& path_in) {
  std::string path = path_in;
  if (path.empty()) {
    auto dir = default_save_dir(app);
    if (!dir) return std::unexpected(dir.error());
    path = *dir;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string("not found"));
  // The file URI needs an absolute path, so a relative path is joined to the current folder here,
  // after the stat.
  if (path[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof(cwd))) path = join(cwd, path);
  }
  if (!S_ISREG(st.st_mode)) return platform::launch_detached({"xdg-open", path});

  // A file: ask the file manager to show it selected; without one, open its folder.
  std::string folder = parent_of(path).value_or("/");
  std::string uri = "file://" + percent_encode_path(path);
  auto cmd =
      platform::make_command("gdbus", {"call", "--session", "--timeout", "5", "--dest", "org.freedesktop.FileManager1",
                                       "--object-path", "/org/freedesktop/FileManager1", "--method",
                                       "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", ""});
  cmd.out = cmd.err = platform::Stdio::Null;
  auto child = platform::spawn(cmd);
  if (!child) return platform::launch_detached({"xdg-open", folder});
  // The child is shared so the detached waiter keeps it after this function returns.
  auto c = std::make_shared<platform::Child>(std::move(*child));
  auto waiter = platform::spawn_detached("reveal", [c, folder] {
    auto code = platform::wait(*c);
    if (!code || *code != 0) (void)platform::launch_detached({"xdg-open", folder});
  });
  if (!waiter) return std::unexpected(waiter.error());
  return {};
}

// ---------------------------------------------------------------------------
// Commands

shell::Answer cmd_list_media(shell::Invoke&, const PathArgs& a) {
  // Each command checks its path with check_path before touching the file system, and passes the
  // error text through.
  const std::string& path = a.path;
  if (auto ok = check_path(path); !ok) return fail(ok.error());
  auto r = list_media(path);
  if (!r) return fail(r.error());
  return ok(shell::json(*r));
}

shell::Answer cmd_sibling_subs(shell::Invoke&, const PathArgs& a) {
  const std::string& path = a.path;
  if (auto ok = check_path(path); !ok) return fail(ok.error());
  auto r = sibling_subs(path);
  if (!r) return fail(r.error());
  shell::ordered_json o;
  o["subs"] = r->subs;
  o["videos"] = r->videos;
  return ok(o);
}

shell::Answer cmd_read_small_file(shell::Invoke&, const PathArgs& a) {
  const std::string& path = a.path;
  if (auto ok = check_path(path); !ok) return fail(ok.error());
  if (auto ok = check_small_file_ext(path); !ok) return fail(ok.error());
  auto r = read_small_file(path);
  if (!r) return fail(r.error());
  // The byte array text is already JSON, so it is answered as it is.
  return std::move(*r);
}

shell::Answer cmd_save_bytes(shell::Invoke& inv, const NoArgs&) {
  OVS_TRY(read, raw_reader(inv));
  // A buffered body over kSaveMaxBytes is refused before any file is created; a streamed body is
  // checked against save_stream_in's limit while it is copied.
  if (!inv.body_stream && std::get<std::vector<std::uint8_t>>(inv.body).size() > kSaveMaxBytes)
    return fail("too large");
  auto x_name = inv.header("x-name");
  auto dir = default_save_dir(inv.app);
  if (!dir) return fail(dir.error());
  auto r = save_stream_in(*dir, read, x_name);
  if (!r) return fail(r.error());
  return ok(shell::json(*r));
}

// Without an x-id header, the body becomes the first piece of a new recording and the answer is
// its id and path. With x-id, a non-empty body is appended and the new size answered, or, when
// x-end is also present, the recording is then ended and its path answered. An empty body is
// accepted only together with x-end.
shell::Answer cmd_save_stream(shell::Invoke& inv, const NoArgs&) {
  OVS_TRY(body, raw_body(inv));
  auto id = inv.header("x-id");
  if (!id) {
    auto dir = default_save_dir(inv.app);
    if (!dir) return fail(dir.error());
    auto r = save_stream_open(*dir, *body, inv.header("x-name"));
    if (!r) return fail(r.error());
    return ok(shell::json{{"id", r->id}, {"path", r->path}});
  }
  if (!body->empty()) {
    auto r = save_stream_append(*id, *body);
    if (!r) return fail(r.error());
    if (!inv.header("x-end")) return ok(shell::json(*r));
  } else if (!inv.header("x-end")) {
    return fail("nothing to write");
  }
  auto r = save_stream_end(*id);
  if (!r) return fail(r.error());
  return ok(shell::json(*r));
}

// Answers null once the file manager or opener has been started; what happens after that is not
// reported.
shell::Answer cmd_reveal(shell::Invoke& inv, const PathArgs& a) {
  const std::string& path = a.path;
  if (auto ok = check_path(path); !ok) return fail(ok.error());
  auto r = reveal(inv.app, path);
  if (!r) return fail(r.error());
  return ok_null();
}

}  // namespace lib
