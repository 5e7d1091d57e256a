// File and folder commands: media listing, subtitles beside a file, small text files,
// saving bytes the front end produced, showing a file in the file manager; the media and
// subtitle extension tables and the default save folder.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/args.h"
#include "shell/shell.h"

namespace lib {

// 65 media extensions and 12 subtitle extensions, lower case.
extern const std::array<std::string_view, 65> kMediaExtensions;
extern const std::array<std::string_view, 12> kSubtitleExtensions;
// The 18 extensions save_bytes keeps; any other becomes "bin".
extern const std::array<std::string_view, 19> kSaveExtensions;

// The extension of a path's last component: the text after its last '.', none when the
// name has no '.' or its only '.' is its first character.
std::optional<std::string_view> extension_of(std::string_view path);
bool is_media_path(std::string_view path);
// The checks of a command that works on a media file, before any work: the path check
// ("network path"), then the media extension ("not a media file").
std::expected<void, std::string> check_media_path(std::string_view path);
bool is_subtitle_path(std::string_view path);

inline constexpr std::size_t kListMaxFolders = 2000;
inline constexpr std::size_t kListMaxResults = 5000;
inline constexpr std::size_t kSiblingMaxEntries = 50000;
inline constexpr std::size_t kSiblingMaxSubs = 5000;
inline constexpr std::uint64_t kReadSmallMax = 20971520;
inline constexpr std::uint64_t kSaveMaxBytes = 2000000000;

// Media and subtitle files under a folder (depth first, links never followed), in
// natural order. Names that are not valid UTF-8 are skipped.
std::expected<std::vector<std::string>, std::string> list_media(const std::string& folder,
                                                                std::size_t max_folders = kListMaxFolders,
                                                                std::size_t max_results = kListMaxResults);

struct SiblingSubs {
  std::vector<std::string> subs;
  std::uint64_t videos = 0;
};
std::expected<SiblingSubs, std::string> sibling_subs(const std::string& media_path,
                                                     std::size_t max_subs = kSiblingMaxSubs);

// "not a text file" unless the extension is a subtitle one or m3u, m3u8, pls.
std::expected<void, std::string> check_small_file_ext(std::string_view path);
// The file's bytes as the JSON text of an array of numbers, written straight into one
// string.
std::expected<std::string, std::string> read_small_file(const std::string& path, std::uint64_t max = kReadSmallMax);

// The wanted name from the "x-name" header value: visible ASCII or tab only, decoded as a
// form value (up to the first '&', '+' is a blank, %XX a byte, invalid UTF-8 replaced).
std::string decode_x_name(const std::optional<std::string>& header);
// The cleaned file name: last segment, no control or reserved characters, a kept
// extension or "bin", at most 120 characters of stem, no device names, at most 255 bytes
// even with a " (9999)" suffix.
std::string clean_save_name(std::string_view wanted);
// The n-th candidate of a file name: the name itself for 1, else "stem (n).ext".
std::string numbered_name(std::string_view file_name, unsigned n);
// Writes the bytes under a free name in `dir` (created exclusively). Answers the path.
std::expected<std::string, std::string> save_bytes_in(const std::string& dir, std::span<const std::uint8_t> body,
                                                      const std::optional<std::string>& x_name);
// The same for a body read in pieces and written as it comes: more than `max` bytes is
// "too large", and a body that fails or is too large leaves no file behind.
std::expected<std::string, std::string> save_stream_in(const std::string& dir, const RawRead& read,
                                                       const std::optional<std::string>& x_name,
                                                       std::uint64_t max = kSaveMaxBytes);

// A recording written piece by piece (what was written stays on disk if the program stops):
// open creates a new file as save_bytes names it and writes the first bytes; append adds a
// piece (a failed piece ends the recording); end closes it and answers its path (an empty
// recording is removed and answers an error). At most kSaveStreamsMax open at once.
inline constexpr std::size_t kSaveStreamsMax = 8;
struct SaveStreamOpened {
  std::string id;
  std::string path;
};
std::expected<SaveStreamOpened, std::string> save_stream_open(const std::string& dir,
                                                              std::span<const std::uint8_t> first,
                                                              const std::optional<std::string>& x_name);
std::expected<std::uint64_t, std::string> save_stream_append(const std::string& id, std::span<const std::uint8_t> body);
std::expected<std::string, std::string> save_stream_end(const std::string& id);

// The user's Downloads folder joined with "Orvellascope", created when missing.
std::expected<std::string, std::string> default_save_dir(const shell::App& app);
// The Downloads folder (XDG user dirs, else ~/Downloads).
std::expected<std::string, std::string> downloads_dir();

// The application's local data folder: "$XDG_DATA_HOME/app.quintora.player" (XDG_DATA_HOME
// when it is an absolute path, else ~/.local/share). Not created here.
std::expected<std::string, std::string> local_data_dir();
// The tool folder "tools" in the local data folder, created with its parents.
std::expected<std::string, std::string> tool_dir();

// Shows a file (selected in its folder) or opens a folder in the file manager; an empty
// path means the default save folder.
std::expected<void, std::string> reveal(const shell::App& app, const std::string& path);

// The commands.
shell::Answer cmd_list_media(shell::Invoke& inv, const PathArgs& a);
shell::Answer cmd_sibling_subs(shell::Invoke& inv, const PathArgs& a);
shell::Answer cmd_read_small_file(shell::Invoke& inv, const PathArgs& a);
// A raw-bytes call: the body is the file, the header "x-name" its percent-encoded name.
shell::Answer cmd_save_bytes(shell::Invoke& inv, const NoArgs& a);
// A raw-bytes call writing a recording in pieces: with "x-name" (no "x-id") it opens a new
// file and answers {id, path}; with "x-id" it appends the body and answers the size so far;
// "x-end" (with "x-id") closes the file after the body and answers its path.
shell::Answer cmd_save_stream(shell::Invoke& inv, const NoArgs& a);
shell::Answer cmd_reveal(shell::Invoke& inv, const PathArgs& a);

}  // namespace lib
