/*
 * Tests lib's argument readers, which take typed values from an Invoke's JSON body and report
 * failures as "invalid args `key` for command `name`: ..." texts, along with raw byte bodies,
 * whole or streamed. Each test builds an Invoke by hand, with a command name and a body, sometimes
 * with a body stream, and compares exact values or error texts. Records such as Sample declare a
 * static fields table. read_args reads the fields in that order and answers the first failure. A
 * Command row built from the same record lists its arguments and runs a handler with the parsed
 * record.
 */
#include <gtest/gtest.h>
#include <cstring>

#include "lib/lib.h"

using shell::json;

namespace {

shell::Invoke call(std::string cmd, json args) {
  shell::Invoke inv;
  inv.command = std::move(cmd);
  inv.body = std::move(args);
  return inv;
}

TEST(Args, ReadersAndTheirTexts) {
  struct Case {
    json args;
    std::string kind;    // text, bool, u32, u64, number
    std::string expect;  // "ok:<dump>" or the error text
  };
  // Floating point is refused for u32 even when integral, as 1.0 shows. number accepts the integer
  // 2 and answers the double 2.0.
  const std::vector<Case> cases = {
      {{{"k", "abc"}}, "text", "ok:\"abc\""},
      {json::object(), "text", "invalid args `k` for command `c`: command c missing required key k"},
      {{{"k", nullptr}}, "text", "invalid args `k` for command `c`: invalid type: null, expected a string"},
      {{{"k", 5}}, "text", "invalid args `k` for command `c`: invalid type: integer `5`, expected a string"},
      {{{"k", true}}, "bool", "ok:true"},
      {{{"k", "yes"}}, "bool", "invalid args `k` for command `c`: invalid type: string \"yes\", expected a boolean"},
      {{{"k", 4294967295u}}, "u32", "ok:4294967295"},
      {{{"k", 4294967296u}},
       "u32",
       "invalid args `k` for command `c`: invalid value: integer `4294967296`, expected u32"},
      {{{"k", -1}}, "u32", "invalid args `k` for command `c`: invalid value: integer `-1`, expected u32"},
      {{{"k", 1.5}}, "u32", "invalid args `k` for command `c`: invalid type: floating point `1.5`, expected u32"},
      {{{"k", 1.0}}, "u32", "invalid args `k` for command `c`: invalid type: floating point `1.0`, expected u32"},
      {{{"k", json::array()}}, "u32", "invalid args `k` for command `c`: invalid type: sequence, expected u32"},
      {{{"k", 18446744073709551615ull}}, "u64", "ok:18446744073709551615"},
      {{{"k", 2}}, "number", "ok:2.0"},
      {{{"k", 2.5}}, "number", "ok:2.5"},
      {{{"k", json::object()}}, "number", "invalid args `k` for command `c`: invalid type: map, expected f64"},
  };
  for (const auto& c : cases) {
    auto inv = call("c", c.args);
    std::string got;
    // put takes any reader's expected result. On success it dumps the value through json, so a
    // double prints as "2.0".
    auto put = [&](auto r) {
      if (r) got = "ok:" + json(*r).dump();
      else got = r.error();
    };
    if (c.kind == "text") put(lib::arg_text(inv, "k"));
    if (c.kind == "bool") put(lib::arg_bool(inv, "k"));
    if (c.kind == "u32") put(lib::arg_u32(inv, "k"));
    if (c.kind == "u64") put(lib::arg_u64(inv, "k"));
    if (c.kind == "number") put(lib::arg_number(inv, "k"));
    EXPECT_EQ(got, c.expect) << c.args.dump();
  }
}

TEST(Args, OptionalAbsentOrNullIsNotGiven) {
  auto inv = call("c", {{"a", nullptr}, {"b", 7}});
  // An absent key and a null key both read as a successful nullopt. A value of the wrong type
  // still fails.
  EXPECT_EQ(lib::opt_u32(inv, "a").value(), std::nullopt);
  EXPECT_EQ(lib::opt_u32(inv, "missing").value(), std::nullopt);
  EXPECT_EQ(lib::opt_u32(inv, "b").value(), 7u);
  EXPECT_EQ(lib::opt_bool(inv, "b").error(),
            "invalid args `b` for command `c`: invalid type: integer `7`, expected a boolean");
}

TEST(Args, BytesPayloadWhereKeysExpected) {
  shell::Invoke inv;
  inv.command = "probe";
  // A byte-vector body makes every keyed reader fail with the bytes-payload text, while raw_body
  // accepts it. A JSON body is the reverse.
  inv.body = std::vector<std::uint8_t>{1, 2, 3};
  EXPECT_EQ(lib::arg_text(inv, "path").error(),
            "invalid args `path` for command `probe`: command probe expected a value for key path but the IPC "
            "call used a bytes payload");
  EXPECT_TRUE(lib::raw_body(inv).has_value());
  auto json_call = call("save_bytes", json::object());
  EXPECT_EQ(lib::raw_body(json_call).error(), "expected raw bytes");
  EXPECT_EQ(lib::raw_reader(json_call).error(), "expected raw bytes");
}

// The page's raw bodies come as a stream: read in pieces, or whole on demand.
struct Pieces final : shell::BodyStream {
  std::vector<std::string> pieces;
  std::size_t next = 0;
  std::expected<std::size_t, std::string> read(std::uint8_t* into, std::size_t size) override {
    if (next == pieces.size()) return 0;
    const std::string& p = pieces[next++];
    if (p == "!") return std::unexpected(std::string("stream broke"));
    // The caller's buffer must be large enough for any piece handed out.
    EXPECT_LE(p.size(), size);
    std::memcpy(into, p.data(), p.size());
    return p.size();
  }
};

TEST(Args, StreamedRawBodies) {
  auto streamed = [](std::vector<std::string> pieces) {
    shell::Invoke inv;
    inv.command = "save_bytes";
    // The byte vector is empty, so all the data comes from body_stream.
    inv.body = std::vector<std::uint8_t>{};
    auto s = std::make_shared<Pieces>();
    s->pieces = std::move(pieces);
    inv.body_stream = s;
    return inv;
  };
  auto whole = streamed({"ab", "cde", "f"});
  auto body = lib::raw_body(whole);
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(std::string((*body)->begin(), (*body)->end()), "abcdef");
  // Reading the body whole consumes the stream, and body_stream is left empty.
  EXPECT_FALSE(whole.body_stream);
  auto broken = streamed({"ab", "!"});
  // The stream's own error text is passed through unchanged.
  EXPECT_EQ(lib::raw_body(broken).error(), "stream broke");

  // A reader gives the pieces as they come, for the stream and for bytes in the call alike.
  auto in_pieces = streamed({"ab", "cde"});
  auto read = lib::raw_reader(in_pieces);
  ASSERT_TRUE(read.has_value());
  std::uint8_t buf[16];
  // The reader answers one piece per call, then 0 once the stream is done.
  EXPECT_EQ((*read)(buf, sizeof buf).value(), 2u);
  EXPECT_EQ((*read)(buf, sizeof buf).value(), 3u);
  EXPECT_EQ((*read)(buf, sizeof buf).value(), 0u);
  shell::Invoke bytes;
  bytes.body = std::vector<std::uint8_t>{1, 2, 3, 4, 5};
  auto from_bytes = lib::raw_reader(bytes);
  ASSERT_TRUE(from_bytes.has_value());
  // Five bytes read three at a time give 3, then 2 (bytes 4 and 5 land in buf[0] and buf[1]), then
  // 0.
  EXPECT_EQ((*from_bytes)(buf, 3).value(), 3u);
  EXPECT_EQ((*from_bytes)(buf, 3).value(), 2u);
  EXPECT_EQ(buf[1], 5);
  EXPECT_EQ((*from_bytes)(buf, 3).value(), 0u);
}

}  // namespace

namespace {

struct Sample {
  std::string path;
  std::optional<std::string> label;
  std::string title;
  std::optional<std::uint32_t> count;
  double start = 0;
  std::vector<std::string> names;
  // The table's order fixes both the reading order and which failure is reported. Text::Free marks
  // title as free text, which is exempt from the NUL check.
  static constexpr lib::Field<Sample> fields[] = {
      {"path", &Sample::path},   {"label", &Sample::label}, {"title", &Sample::title, lib::Text::Free},
      {"count", &Sample::count}, {"start", &Sample::start}, {"names", &Sample::names}};
};

// The handler answers the parsed path as JSON.
shell::Answer sample_path(shell::Invoke&, const Sample& s) { return shell::ok(json(s.path)); }

const std::string kNulReason = "expected a string without NUL characters";

TEST(Records, ReadInOrderWithTheReadersTexts) {
  const json good = {{"path", "/a.mp4"}, {"title", "t"}, {"start", 1.5}, {"names", {"x", "y"}}};
  struct Case {
    json args;
    std::string expect;  // "ok" or the error text
  };
  const std::string cs = "for command `c`: ";
  const std::vector<Case> cases = {
      {good, "ok"},
      // the first failing field answers, in the declared order
      {json::object(), "invalid args `path` " + cs + "command c missing required key path"},
      {{{"path", 1}, {"title", 2}}, "invalid args `path` " + cs + "invalid type: integer `1`, expected a string"},
      {{{"path", "/a"}, {"label", false}},
       "invalid args `label` " + cs + "invalid type: boolean `false`, expected a string"},
      {{{"path", "/a"}, {"title", "t"}, {"count", -2}, {"start", 0}, {"names", json::array()}},
       "invalid args `count` " + cs + "invalid value: integer `-2`, expected u32"},
      {{{"path", "/a"}, {"title", "t"}, {"start", "1"}},
       "invalid args `start` " + cs + "invalid type: string \"1\", expected f64"},
      {{{"path", "/a"}, {"title", "t"}, {"start", 0}, {"names", "x"}},
       "invalid args `names` " + cs + "invalid type: string \"x\", expected a sequence"},
      {{{"path", "/a"}, {"title", "t"}, {"start", 0}, {"names", {"x", 3}}},
       "invalid args `names` " + cs + "invalid type: integer `3`, expected a string"},
      // a NUL is refused in every name, path or URL text, optional or listed ...
      {{{"path", std::string("/etc/shadow\0.srt", 16)}},
       "invalid args `path` " + cs + "invalid value: string \"/etc/shadow\\u0000.srt\", " + kNulReason},
      {{{"path", "/a"}, {"label", std::string("\0", 1)}},
       "invalid args `label` " + cs + "invalid value: string \"\\u0000\", " + kNulReason},
      {{{"path", "/a"}, {"title", "t"}, {"start", 0}, {"names", {"x", std::string("y\0", 2)}}},
       "invalid args `names` " + cs + "invalid value: string \"y\\u0000\", " + kNulReason},
      // ... but a free text keeps it (its owner cleans control characters)
      {{{"path", "/a"}, {"title", std::string("a\0b", 3)}, {"start", 0}, {"names", json::array()}}, "ok"},
  };
  for (const auto& c : cases) {
    auto r = lib::read_args<Sample>(call("c", c.args));
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expect) << c.args.dump();
  }
  auto r = lib::read_args<Sample>(call("c", good)).value();
  EXPECT_EQ(r.path, "/a.mp4");
  // The absent optional label reads as nullopt, and the other fields keep their given values.
  EXPECT_EQ(r.label, std::nullopt);
  EXPECT_EQ(r.start, 1.5);
  EXPECT_EQ(r.names, (std::vector<std::string>{"x", "y"}));
}

TEST(Records, NoArgsTakesAnyCallAndRowsDescribeTheirRecord) {
  shell::Invoke raw;
  raw.command = "save_bytes";
  raw.body = std::vector<std::uint8_t>{1, 2};
  // NoArgs accepts any call, whether the body is bytes or null.
  EXPECT_TRUE(lib::read_args<lib::NoArgs>(raw).has_value());
  EXPECT_TRUE(lib::read_args<lib::NoArgs>(call("c", nullptr)).has_value());

  // A keyed record on a bytes call fails on its first key.
  raw.command = "probe";
  // PathArgs fails on its path key with the same bytes-payload text the plain readers give.
  EXPECT_EQ(lib::read_args<lib::PathArgs>(raw).error(),
            "invalid args `path` for command `probe`: command probe expected a value for key path but the IPC call "
            "used a bytes payload");

  // The row is built at compile time from Sample's fields table. Each argument shows key:type,
  // with "?" marking an optional one.
  constexpr lib::Command row = lib::command<Sample, sample_path>("sample", lib::Mode::Async);
  std::vector<std::string> seen;
  for (const auto& a : row.args())
    seen.push_back(std::string(a.key) + ":" + std::string(a.type) + (a.optional ? "?" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"path:string", "label:string?", "title:string", "count:u32?", "start:f64",
                                            "names:string[]"}));
  auto inv = call("sample", {{"path", "/x"}, {"title", ""}, {"start", 0}, {"names", json::array()}});
  // run parses the record and answers the handler's result as JSON text.
  EXPECT_EQ(row.run(inv).value(), "\"/x\"");
  EXPECT_EQ(lib::mode_name(row.mode), "async");
}

}  // namespace
