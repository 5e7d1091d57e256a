/*
 * Turns the JSON body of a shell call into typed argument values, with the error texts the front
 * end expects. The as_* checks test one JSON value and describe supplies the wording for a
 * mismatch. arg_value finds a key, and required and optional wrap a converter with the missing-key
 * and invalid-args texts. Each read_field overload binds one member type to these so read_args can
 * fill a record field by field. raw_body and raw_reader serve calls that carry bytes instead of
 * JSON.
 */
#include "lib/args.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace lib {

using shell::json;

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  std::string s = "invalid args `";
  s.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return s;
}

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: {
      double d = v.get<double>();
      std::string t = json(d).dump();
      // Guarantees the text reads as a float, e.g. a dump of "3" becomes "3.0"; a non-finite value
      // is left as dumped.
      if (t.find_first_of(".eE") == std::string::npos && std::isfinite(d)) t += ".0";
      return "floating point `" + t + "`";
    }
    case json::value_t::string:
      // The replace error handler substitutes invalid UTF-8 bytes instead of throwing, so any
      // string can be described.
      return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

static std::string type_error(const json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}
static std::string value_error(const json& v, std::string_view expected) {
  return "invalid value: " + describe(v) + ", expected " + std::string(expected);
}

Result<std::string> as_text(const json& v) {
  if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
  return v.get<std::string>();
}

Result<bool> as_bool(const json& v) {
  if (!v.is_boolean()) return std::unexpected(type_error(v, "a boolean"));
  return v.get<bool>();
}

// Takes non-negative integers of either JSON integer kind and range-checks them against U, e.g.
// 4294967296 for u32 gives "invalid value: integer `4294967296`, expected u32". A float such as
// 1.0 is neither kind and gives a type error.
template <class U>
static Result<U> as_unsigned(const json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<U>::max()) return std::unexpected(value_error(v, name));
    return static_cast<U>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // A negative value is refused before the cast, since casting it to uint64 would wrap to a huge
    // number.
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<U>::max())
      return std::unexpected(value_error(v, name));
    return static_cast<U>(n);
  }
  return std::unexpected(type_error(v, name));
}

Result<std::uint32_t> as_u32(const json& v) { return as_unsigned<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> as_u64(const json& v) { return as_unsigned<std::uint64_t>(v, "u64"); }

// Integers pass too and are converted to double.
Result<double> as_number(const json& v) {
  if (!v.is_number()) return std::unexpected(type_error(v, "f64"));
  return v.get<double>();
}

Result<const json*> arg_value(const shell::Invoke& inv, std::string_view key) {
  // A bytes call has no keys at all, so every keyed read on it fails with this reason instead of
  // reporting a missing key.
  if (inv.is_raw())
    return std::unexpected(invalid_args(inv.command, key,
                                        "command " + inv.command + " expected a value for key " + std::string(key) +
                                            " but the IPC call used a bytes payload"));
  const json& body = std::get<json>(inv.body);
  // A body that is not an object has no keys, so every key reads as absent.
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  // JSON null and an absent key both answer nullptr, leaving required and optional to decide what
  // that means.
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class T, class F>
static Result<T> required(const shell::Invoke& inv, std::string_view key, F convert) {
  auto v = arg_value(inv, key);
  if (!v) return std::unexpected(v.error());
  // When the value is null, the converter runs on null so the error names its own expected type. A
  // converter that accepts null, as the raw json reader does, still falls through to the
  // missing-key text.
  if (!*v) {
    // A present null is a type error for a required key, an absent key is "missing".
    const bool present_null =
        !inv.is_raw() && std::get<json>(inv.body).is_object() && std::get<json>(inv.body).contains(key);
    if (present_null) {
      auto r = convert(json(nullptr));
      if (!r) return std::unexpected(invalid_args(inv.command, key, r.error()));
    }
    return std::unexpected(
        invalid_args(inv.command, key, "command " + inv.command + " missing required key " + std::string(key)));
  }
  auto r = convert(**v);
  if (!r) return std::unexpected(invalid_args(inv.command, key, r.error()));
  return std::move(*r);
}

template <class T, class F>
static Result<std::optional<T>> optional(const shell::Invoke& inv, std::string_view key, F convert) {
  auto v = arg_value(inv, key);
  if (!v) return std::unexpected(v.error());
  // Absent or null gives an empty optional without running the converter.
  if (!*v) return std::optional<T>{};
  auto r = convert(**v);
  if (!r) return std::unexpected(invalid_args(inv.command, key, r.error()));
  return std::optional<T>{std::move(*r)};
}

Result<std::string> arg_text(const shell::Invoke& inv, std::string_view key) {
  return required<std::string>(inv, key, as_text);
}
Result<bool> arg_bool(const shell::Invoke& inv, std::string_view key) { return required<bool>(inv, key, as_bool); }
Result<std::uint32_t> arg_u32(const shell::Invoke& inv, std::string_view key) {
  return required<std::uint32_t>(inv, key, as_u32);
}
Result<std::uint64_t> arg_u64(const shell::Invoke& inv, std::string_view key) {
  return required<std::uint64_t>(inv, key, as_u64);
}
Result<double> arg_number(const shell::Invoke& inv, std::string_view key) {
  return required<double>(inv, key, as_number);
}

Result<std::optional<std::string>> opt_text(const shell::Invoke& inv, std::string_view key) {
  return optional<std::string>(inv, key, as_text);
}
Result<std::optional<bool>> opt_bool(const shell::Invoke& inv, std::string_view key) {
  return optional<bool>(inv, key, as_bool);
}
Result<std::optional<std::uint32_t>> opt_u32(const shell::Invoke& inv, std::string_view key) {
  return optional<std::uint32_t>(inv, key, as_u32);
}
Result<std::optional<std::uint64_t>> opt_u64(const shell::Invoke& inv, std::string_view key) {
  return optional<std::uint64_t>(inv, key, as_u64);
}
Result<std::optional<double>> opt_number(const shell::Invoke& inv, std::string_view key) {
  return optional<double>(inv, key, as_number);
}

// A text the system calls would cut short is refused whole.
static Result<std::string> as_name(const json& v) {
  auto t = as_text(v);
  if (t && t->find('\0') != std::string::npos)
    return std::unexpected(value_error(v, "a string without NUL characters"));
  return t;
}

// Fails on the first bad item with that item's reason alone; the caller adds the invalid-args
// wrapping.
static Result<std::vector<std::string>> as_text_list(const json& v, Text text) {
  if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto t = text == Text::Name ? as_name(item) : as_text(item);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

template <class T>
static Result<void> fill(Result<T> r, T& out) {
  if (!r) return std::unexpected(std::move(r).error());
  out = std::move(*r);
  return {};
}

// Both readers have the same function-pointer type, so the conditional yields one pointer usable
// as a converter.
static auto text_reader(Text text) { return text == Text::Name ? as_name : as_text; }

Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text text, std::string& out) {
  return fill(required<std::string>(inv, key, text_reader(text)), out);
}
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text text, std::optional<std::string>& out) {
  return fill(optional<std::string>(inv, key, text_reader(text)), out);
}
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text, shell::json& out) {
  // Accepts any value unchanged, but a null or absent key still fails as missing.
  return fill(required<shell::json>(inv, key, [](const json& v) -> Result<json> { return v; }), out);
}
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text, bool& out) {
  return fill(arg_bool(inv, key), out);
}
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text, std::optional<bool>& out) {
  return fill(opt_bool(inv, key), out);
}
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text, std::uint32_t& out) {
  return fill(arg_u32(inv, key), out);
}
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text, std::optional<std::uint32_t>& out) {
  return fill(opt_u32(inv, key), out);
}
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text, std::uint64_t& out) {
  return fill(arg_u64(inv, key), out);
}
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text, std::optional<std::uint64_t>& out) {
  return fill(opt_u64(inv, key), out);
}
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text, double& out) {
  return fill(arg_number(inv, key), out);
}
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text, std::optional<double>& out) {
  return fill(opt_number(inv, key), out);
}
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text text, std::vector<std::string>& out) {
  return fill(required<std::vector<std::string>>(inv, key, [text](const json& v) { return as_text_list(v, text); }),
              out);
}
Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text text,
                        std::optional<std::vector<std::string>>& out) {
  return fill(optional<std::vector<std::string>>(inv, key, [text](const json& v) { return as_text_list(v, text); }),
              out);
}

Result<void> read_field(const shell::Invoke& inv, std::string_view key, Text, std::optional<json>& out) {
  return fill(optional<json>(inv, key, [](const json& v) -> Result<json> { return v; }), out);
}

// For a streamed body, pulls the whole stream into the call's byte vector in 1 MiB chunks and
// leaves the final vector as the body.
Result<const std::vector<std::uint8_t>*> raw_body(shell::Invoke& inv) {
  if (!inv.is_raw()) return std::unexpected(std::string("expected raw bytes"));
  auto& bytes = std::get<std::vector<std::uint8_t>>(inv.body);
  // Moving the stream out means a second call finds no stream and returns the bytes already
  // gathered.
  if (auto stream = std::move(inv.body_stream)) {
    constexpr std::size_t kChunk = 1 << 20;
    for (;;) {
      std::size_t at = bytes.size();
      // Grows first so the read can write in place, then shrinks to what was actually read; on a
      // read error the bytes read so far stay in the body.
      bytes.resize(at + kChunk);
      auto n = stream->read(bytes.data() + at, kChunk);
      bytes.resize(at + (n ? *n : 0));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
    }
  }
  return &bytes;
}

Result<RawRead> raw_reader(const shell::Invoke& inv) {
  if (!inv.is_raw()) return std::unexpected(std::string("expected raw bytes"));
  if (inv.body_stream)
    return RawRead(
        [stream = inv.body_stream](std::uint8_t* into, std::size_t size) { return stream->read(into, size); });
  const auto* bytes = &std::get<std::vector<std::uint8_t>>(inv.body);
  // Reads from the call's own vector through a pointer, so the reader must not outlive `inv`; `at`
  // advances with each read and yields 0 once all bytes are handed out.
  return RawRead([bytes, at = std::size_t{0}](std::uint8_t* into, std::size_t size) mutable -> Result<std::size_t> {
    std::size_t n = std::min(size, bytes->size() - at);
    std::memcpy(into, bytes->data() + at, n);
    at += n;
    return n;
  });
}

}  // namespace lib
