// The path check every `path` argument passes, and the launch-argument rules.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

// Refuses network locations with "network path". Slashes count as backslashes on a
// test copy; the path itself is never changed.
std::expected<void, std::string> check_path(std::string_view path);

// Launch arguments of the first launch: drop the program path, skip arguments that are
// not valid UTF-8 and non-empty ones that begin with "-", keep as given each one that
// passes check_path and names an existing regular file.
std::vector<std::string> launch_file_args(const std::vector<std::string>& argv);
// The same over the process's own command line, read again on every call.
std::vector<std::string> launch_files_list();

// Second-launch rules: like launch_file_args, but relative arguments are joined to `cwd`
// (when it is not empty), and invalid UTF-8 is not skipped.
std::vector<std::string> second_launch_files(const std::vector<std::string>& argv, const std::string& cwd);

bool is_valid_utf8(std::string_view s);

}  // namespace lib
