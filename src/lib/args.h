// Reading command arguments by key, with the texts the front end matches.
#pragma once

#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace lib {

template <class T>
using Result = std::expected<T, std::string>;

// "invalid args `key` for command `cmd`: <reason>"
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

// The raw JSON value of a key, or nullopt when the key is absent or null. A raw-bytes
// call fails with the bytes-payload reason.
Result<std::optional<shell::json>> arg_value(const shell::Invoke& inv, std::string_view key);

Result<std::string> arg_text(const shell::Invoke& inv, std::string_view key);
Result<bool> arg_bool(const shell::Invoke& inv, std::string_view key);
Result<std::uint32_t> arg_u32(const shell::Invoke& inv, std::string_view key);
Result<std::uint64_t> arg_u64(const shell::Invoke& inv, std::string_view key);
Result<double> arg_number(const shell::Invoke& inv, std::string_view key);

Result<std::optional<std::string>> opt_text(const shell::Invoke& inv, std::string_view key);
Result<std::optional<bool>> opt_bool(const shell::Invoke& inv, std::string_view key);
Result<std::optional<std::uint32_t>> opt_u32(const shell::Invoke& inv, std::string_view key);
Result<std::optional<std::uint64_t>> opt_u64(const shell::Invoke& inv, std::string_view key);
Result<std::optional<double>> opt_number(const shell::Invoke& inv, std::string_view key);

// Type checks of one JSON value, for records and lists read by their owners. On failure
// the text is the reader's reason ("invalid type: ...", "invalid value: ..."), to be
// wrapped by invalid_args.
Result<std::string> as_text(const shell::json& v);
Result<bool> as_bool(const shell::json& v);
Result<std::uint32_t> as_u32(const shell::json& v);
Result<std::uint64_t> as_u64(const shell::json& v);
Result<double> as_number(const shell::json& v);
// How the reader names an unexpected value: `string "x"`, `integer `5``, `map`, ...
std::string describe(const shell::json& v);

// The raw body of a bytes call, or "expected raw bytes" for a JSON call. A body the page
// still streams is read whole first (on the calling worker).
Result<const std::vector<std::uint8_t>*> raw_body(shell::Invoke& inv);

// Reads a bytes call's body in pieces: the page's stream, or the bytes in the call. Each
// call fills up to `size` bytes and answers how many (0 at the end) or why it failed.
using RawRead = std::function<Result<std::size_t>(std::uint8_t* into, std::size_t size)>;
Result<RawRead> raw_reader(const shell::Invoke& inv);

}  // namespace lib

// Early return of the error of an expected value:  OVS_TRY(path, lib::arg_text(inv, "path"));
#define OVS_TRY(name, expr)                                                  \
  auto name##_result_ = (expr);                                              \
  if (!name##_result_) return std::unexpected(std::move(name##_result_).error()); \
  auto name = std::move(*name##_result_)
