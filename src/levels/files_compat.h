// Temporary: lib::is_media_path until lib/files.h lands.
#pragma once
#if __has_include("lib/files.h")
#include "lib/files.h"
#else
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
namespace lib {
// Decides from the file name alone whether a path is audio or video: its extension, compared
// case-insensitively, must be one of the listed ones.
inline bool is_media_path(std::string_view path) {
  static constexpr std::array<std::string_view, 65> kMedia{
      "mp4", "m4v", "mov", "qt", "mkv", "mk3d", "webm", "avi", "divx", "xvid", "wmv", "asf", "flv",
      "f4v", "ts", "m2ts", "mts", "m2t", "tp", "trp", "mpg", "mpeg", "mpe", "m1v", "m2v", "vob",
      "mod", "tod", "3gp", "3g2", "ogv", "ogm", "rm", "rmvb", "dv", "mxf", "hevc", "h265", "h264",
      "265", "264", "y4m", "mp3", "m4a", "m4b", "aac", "flac", "wav", "ogg", "oga", "opus", "wma",
      "alac", "aiff", "aif", "ape", "wv", "mka", "ac3", "eac3", "dts", "amr", "caf", "mpc", "tta"};
  // Only the last path component counts, so a dot in a folder name is never taken as the
  // extension.
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // A name without a dot, or with its only dot first as in ".mp4", has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  // ASCII-only lowercasing, so "Movie.MKV" matches "mkv".
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return std::find(kMedia.begin(), kMedia.end(), ext) != kMedia.end();
}
}  // namespace lib
#endif
