#include "lib/paths.h"

#include <sys/stat.h>
#include <cstdio>

#include <cctype>
#include <fstream>
#include <iterator>

#include "platform/utf8.h"

namespace lib {

std::expected<void, std::string> check_path(std::string_view path) {
  std::string t(path);
  for (char& c : t)
    if (c == '/') c = '\\';
  // Text shorter than two characters cannot carry either prefix, so "" and "a" pass.
  if (t.size() < 2) return {};
  if (t[0] == '\\' && t[1] == '\\') {
    // "\\?\" followed by a drive letter and a colon, e.g. "\\?\C:\x", is a local long path and
    // passes; every other double-backslash start is refused.
    if (t.size() >= 6 && t.compare(0, 4, "\\\\?\\") == 0 && std::isalpha(static_cast<unsigned char>(t[4])) &&
        t[5] == ':')
      return {};
    return std::unexpected(std::string("network path"));
  }
  if (t.size() >= 4 && t.compare(0, 4, "\\??\\") == 0) return std::unexpected(std::string("network path"));
  return {};
}

bool is_valid_utf8(std::string_view s) { return platform::utf8::valid(s); }

static bool is_regular_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

static bool is_option(const std::string& a) { return !a.empty() && a[0] == '-'; }

std::vector<std::string> launch_file_args(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const auto& a = argv[i];
    // Options are dropped before any file check, so an existing file named "-x" is never taken.
    if (!is_valid_utf8(a) || is_option(a)) continue;
    if (!check_path(a)) continue;
    if (is_regular_file(a)) out.push_back(a);
  }
  return out;
}

std::vector<std::string> launch_files_list() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  // The istreambuf_iterator pair reads the whole file in binary, embedded NULs included.
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  std::size_t start = 0;
  // Each argument ends in a NUL; only bytes before a NUL become an argument.
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      argv.emplace_back(all, start, i - start);
      start = i + 1;
    }
  return launch_file_args(argv);
}

std::vector<std::string> second_launch_files(const std::vector<std::string>& argv, const std::string& cwd) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const auto& a = argv[i];
    if (is_option(a)) continue;
    std::string candidate;
    if (cwd.empty() || (!a.empty() && a[0] == '/')) {
      candidate = a;
    } else {
      candidate = cwd;
      // With cwd "/home" and argument "a.mkv" this gives "/home/a.mkv"; a cwd already ending in
      // '/' gets no second one. back() is reached only when cwd is not empty.
      if (candidate.back() != '/') candidate += '/';
      candidate += a;
    }
    if (!check_path(candidate)) continue;
    if (!is_regular_file(candidate)) continue;
    if (!is_valid_utf8(candidate)) {
      // The page names files in text: one whose name is not UTF-8 cannot be opened from
      // there. Say so, rather than dropping it without a word.
      std::string shown;
      // Copies each valid UTF-8 sequence unchanged and shows each stray byte as \xHH, so a lone
      // byte 0xE9 prints as "\xE9".
      for (std::size_t k = 0; k < candidate.size();) {
        std::size_t j = k;
        if (platform::utf8::next(candidate, j)) {
          shown.append(candidate, k, j - k);
          k = j;
        } else {
          static const char* hex = "0123456789ABCDEF";
          unsigned char c = static_cast<unsigned char>(candidate[k++]);
          shown += "\\x";
          shown += hex[c >> 4];
          shown += hex[c & 15];
        }
      }
      std::fprintf(stderr, "orvellascope: not opened (its name is not valid UTF-8): %s\n", shown.c_str());
      continue;
    }
    out.push_back(candidate);
  }
  return out;
}

}  // namespace lib
