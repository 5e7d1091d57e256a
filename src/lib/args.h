// Reading command arguments by key, with the texts the front end matches.
//
// Each command declares its arguments once, as a record with a static field list:
//
//   struct MediaUrlArgs {
//     std::string path;
//     double start = 0;
//     std::optional<std::uint32_t> audio;
//     static constexpr lib::Field<MediaUrlArgs> fields[] = {
//         {"path", &MediaUrlArgs::path}, {"start", &MediaUrlArgs::start}, {"audio", &MediaUrlArgs::audio}};
//   };
//
// read_args<MediaUrlArgs>(inv) reads the fields in their order; a std::optional member is an
// optional key (absent or null: not given), any other member a required one. The first
// failing field answers the call ("invalid args `key` for command `cmd`: <reason>").
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/shell.h"

namespace lib {

template <class T>
using Result = std::expected<T, std::string>;

// "invalid args `key` for command `cmd`: <reason>"
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

// The raw JSON value of a key (not copied: it lives as long as the call), or nullptr when
// the key is absent or null. A raw-bytes call fails with the bytes-payload reason.
Result<const shell::json*> arg_value(const shell::Invoke& inv, std::string_view key);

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

// ---------------------------------------------------------------------------
// Argument records

// What a text argument may hold. Name: a path, file name, URL, identifier or keyword,
// which the system calls would cut at a NUL, so a NUL is refused ("invalid value: ...,
// expected a string without NUL characters"). Free: text its command only shows or
// cleans of control characters itself (a window title, a search query).
enum class Text { Name, Free };

// One declared argument: its key and the member it fills.
template <class R>
struct Field {
  using Member = std::variant<std::string R::*, std::optional<std::string> R::*, bool R::*, std::optional<bool> R::*,
                              std::uint32_t R::*, std::optional<std::uint32_t> R::*, std::uint64_t R::*,
                              std::optional<std::uint64_t> R::*, double R::*, std::optional<double> R::*,
                              std::vector<std::string> R::*, std::optional<std::vector<std::string>> R::*,
                              shell::json R::*, std::optional<shell::json> R::*>;
  std::string_view key;
  Member member;
  Text text = Text::Name;
};

// The record of a command that takes no keyed arguments.
struct NoArgs {
  static constexpr std::array<Field<NoArgs>, 0> fields{};
};

// Records several commands share.
struct PathArgs {
  std::string path;
  static constexpr Field<PathArgs> fields[] = {{"path", &PathArgs::path}};
};
struct OnArgs {
  bool on = false;
  static constexpr Field<OnArgs> fields[] = {{"on", &OnArgs::on}};
};
struct IdArgs {
  std::string id;
  static constexpr Field<IdArgs> fields[] = {{"id", &IdArgs::id}};
};

// A declared argument as the contract with the page sees it: the key, its JSON type
// ("string", "boolean", "u32", "u64", "f64", "string[]", "json") and whether it may be left out.
struct ArgInfo {
  std::string_view key;
  std::string_view type;
  bool optional = false;
};

// One field's reader per member type: reads `key` of the call into `out`.
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text text, std::string& out);
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text text, std::optional<std::string>& out);
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text text, bool& out);
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text text, std::optional<bool>& out);
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text text, std::uint32_t& out);
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text text, std::optional<std::uint32_t>& out);
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text text, std::uint64_t& out);
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text text, std::optional<std::uint64_t>& out);
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text text, double& out);
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text text, std::optional<double>& out);
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text text, std::vector<std::string>& out);
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text text,
                        std::optional<std::vector<std::string>>& out);
// Any JSON value, present and not null; its command reads it further itself.
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text text, shell::json& out);

// A nested value its command reads itself (an options object): any JSON value; null or
// absent is not given.
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text text, std::optional<shell::json>& out);

// The JSON type name and optionality of one member type.
template <class V>
struct ArgType;
template <class V>
struct ArgType<std::optional<V>> {
  static constexpr std::string_view name = ArgType<V>::name;
  static constexpr bool optional = true;
};
struct RequiredArg {
  static constexpr bool optional = false;
};
template <>
struct ArgType<std::string> : RequiredArg {
  static constexpr std::string_view name = "string";
};
template <>
struct ArgType<bool> : RequiredArg {
  static constexpr std::string_view name = "boolean";
};
template <>
struct ArgType<std::uint32_t> : RequiredArg {
  static constexpr std::string_view name = "u32";
};
template <>
struct ArgType<std::uint64_t> : RequiredArg {
  static constexpr std::string_view name = "u64";
};
template <>
struct ArgType<double> : RequiredArg {
  static constexpr std::string_view name = "f64";
};
template <>
struct ArgType<std::vector<std::string>> : RequiredArg {
  static constexpr std::string_view name = "string[]";
};
template <>
struct ArgType<shell::json> : RequiredArg {
  static constexpr std::string_view name = "json";
};

// Reads a command's argument record from the call.
template <class R>
Result<R> read_args(const shell::Invoke& inv) {
  R r{};
  for (const auto& f : R::fields) {
    auto got = std::visit([&](auto m) { return read_field(inv, f.key, f.text, r.*m); }, f.member);
    if (!got) return std::unexpected(std::move(got).error());
  }
  return r;
}

// Reads the record a handler takes from the call and runs the handler on it (the table's
// rows do this; tests call handlers this way).
template <class R>
shell::Answer run_with_args(shell::Answer (*fn)(shell::Invoke&, const R&), shell::Invoke& inv) {
  auto a = read_args<R>(inv);
  if (!a) return std::unexpected(std::move(a).error());
  return fn(inv, *a);
}

// The declared arguments of a record, in their order.
template <class R>
std::vector<ArgInfo> describe_args() {
  std::vector<ArgInfo> out;
  for (const auto& f : R::fields)
    std::visit(
        [&](auto m) {
          using V = std::remove_cvref_t<decltype(std::declval<R&>().*m)>;
          out.push_back({f.key, ArgType<V>::name, ArgType<V>::optional});
        },
        f.member);
  return out;
}

}  // namespace lib

// Early return of the error of an expected value:  OVS_TRY(w, lib::main_window(inv.app));
#define OVS_TRY(name, expr)                                                       \
  auto name##_result_ = (expr);                                                   \
  if (!name##_result_) return std::unexpected(std::move(name##_result_).error()); \
  auto name = std::move(*name##_result_)
