// The GTK-free core of the shell: bridge key, command request decoding, policy text,
// one answer per call.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::string_literals;

#include "shell/shell.h"

using namespace shell;

TEST(Z85, KnownVectorAndRoundTrip) {
  // Z85 turns each 4 input bytes into 5 characters, so these 8 bytes give a 10-character text.
  const std::string hello("\x86\x4F\xD2\x6F\xB5\x59\xF7\x5B", 8);
  EXPECT_EQ(z85_encode(hello).value(), "HelloWorld");
  EXPECT_EQ(z85_decode("HelloWorld").value(), hello);
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(z85_decode(z85_encode(all).value()).value(), all);
  EXPECT_EQ(z85_encode(std::string(4, '\xff')).value(), "%nSc0");
}

TEST(Z85, RefusesBadInput) {
  // Three bytes are not a whole 4-byte group, so encoding fails.
  EXPECT_FALSE(z85_encode("abc"));
  // Four characters are not a whole 5-character group.
  EXPECT_FALSE(z85_decode("Hello"s.substr(0, 4)));
  EXPECT_FALSE(z85_decode("Hell\""));  // not in the alphabet
  EXPECT_FALSE(z85_decode("%nSc1"));   // above 2^32 - 1
  // An embedded NUL byte is outside the alphabet, and the explicit length keeps the string from
  // ending there.
  EXPECT_FALSE(z85_decode(std::string("Hel\0o", 5)));
}

TEST(BridgeKey, TwentyCharactersOfSixteenRandomBytes) {
  std::string a = new_bridge_key(), b = new_bridge_key();
  EXPECT_EQ(a.size(), 20u);
  // Sixteen random bytes make 4 groups, and 4 × 5 = 20 characters.
  EXPECT_EQ(z85_decode(a).value().size(), 16u);
  EXPECT_NE(a, b);
  // None of the four quoting characters may appear in the key.
  for (char c : a) EXPECT_TRUE(c != '"' && c != '\\' && c != '\'' && c != '`') << a;
}

namespace {
// Builds a request whose body is copied into bytes; the method is POST unless a test passes
// another.
IpcRequest req(std::string uri, std::string body, std::vector<std::pair<std::string, std::string>> headers,
               std::string method = "POST") {
  return IpcRequest{std::move(method), std::move(uri), std::move(headers),
                    std::vector<std::uint8_t>(body.begin(), body.end())};
}
// A 20-character key, the same length as a real bridge key.
const std::string K = "0123456789abcdefghij";
}  // namespace

TEST(DecodeIpc, JsonArgumentsHeadersAndCommandName) {
  auto inv = decode_ipc(req("ipc://localhost/win_title", R"({"title":"x"})",
                            {{"X-OVS-Key", K}, {"Content-Type", "application/json"}, {"X-Name", "a%20b"}}),
                        K);
  ASSERT_TRUE(inv) << inv.error().text;
  EXPECT_EQ(inv->command, "win_title");
  EXPECT_FALSE(inv->is_raw());
  EXPECT_EQ(std::get<json>(inv->body), json({{"title", "x"}}));
  // Header names are matched without regard to case ("X-Name" is found as "x-name"), and values
  // are not percent-decoded.
  EXPECT_EQ(inv->header("x-name"), "a%20b");
  EXPECT_EQ(inv->header("content-type"), "application/json");
  EXPECT_FALSE(inv->header("x-ovs-key"));  // the key stays with the shell
}

TEST(DecodeIpc, RawBytesByContentType) {
  std::string body("\x00\x01\xff", 3);
  // The content type is matched without regard to case, and parameters after ';' are ignored.
  for (const char* ct : {"application/octet-stream", "Application/Octet-Stream; charset=binary"}) {
    auto inv = decode_ipc(req("ipc://localhost/save_bytes", body, {{"x-ovs-key", K}, {"content-type", ct}}), K);
    ASSERT_TRUE(inv) << ct;
    ASSERT_TRUE(inv->is_raw());
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(inv->body), (std::vector<std::uint8_t>{0, 1, 255}));
  }
}

TEST(DecodeIpc, RefusalsTable) {
  struct Case {
    IpcRequest r;
    int status;
    std::string text_prefix;
  } cases[] = {
      {req("ipc://localhost/x", "{}", {}), 403, "invalid bridge key"},
      {req("ipc://localhost/x", "{}", {{"x-ovs-key", "0123456789abcdefghiJ"}}), 403, "invalid bridge key"},
      {req("ipc://localhost/x", "{}", {{"x-ovs-key", K + "x"}}), 403, "invalid bridge key"},
      {req("ipc://localhost/x", "{}", {{"x-ovs-key", ""}}), 403, "invalid bridge key"},
      {req("ipc://localhost/x", "{}", {{"x-ovs-key", K}}, "GET"), 405, "method not allowed"},
      {req("ipc://localhost/x", "{oops", {{"x-ovs-key", K}}), 400, "invalid JSON arguments"},
      {req("ipc://localhost/", "{}", {{"x-ovs-key", K}}), 404, "invalid command url"},
      {req("ipc://other/x", "{}", {{"x-ovs-key", K}}), 404, "invalid command url"},
      {req("ipc://localhost/a%2", "{}", {{"x-ovs-key", K}}), 400, "invalid command url"},
  };
  for (const auto& c : cases) {
    auto inv = decode_ipc(c.r, K);
    ASSERT_FALSE(inv) << c.r.uri;
    EXPECT_EQ(inv.error().status, c.status) << c.r.uri;
    // rfind(prefix, 0) returns 0 only when the text starts with the prefix, so this checks a
    // prefix and not the whole message.
    EXPECT_EQ(inv.error().text.rfind(c.text_prefix, 0), 0u) << inv.error().text;
  }
  // An empty key on the shell side never matches.
  EXPECT_FALSE(decode_ipc(req("ipc://localhost/x", "{}", {{"x-ovs-key", ""}}), ""));
}

TEST(DecodeIpc, DeeplyNestedArgumentsAreRefusedBeforeParsing) {
  // 200 KB of nesting: refused by depth, without recursion, in arrays, objects and a mix;
  // brackets inside strings do not count.
  const std::string deep_array = std::string(100000, '[') + std::string(100000, ']');
  std::string deep_object;
  for (int i = 0; i < 40000; ++i) deep_object += "{\"a\":";
  deep_object += "0" + std::string(40000, '}');
  const std::string deep_mix = "{\"path\":" + std::string(70000, '[') + "{}" + std::string(70000, ']') + "}";
  for (const std::string* body : std::vector<const std::string*>{&deep_array, &deep_object, &deep_mix}) {
    auto inv = decode_ipc(req("ipc://localhost/probe", *body, {{"x-ovs-key", K}}), K);
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error().status, 400);
    EXPECT_EQ(inv.error().text, "invalid args for command `probe`: nested deeper than 64 levels");
  }
  struct Case {
    std::string text;
    std::size_t depth;
  } cases[] = {
      {"{}", 1},
      {"{\"a\":[1,[2]],\"b\":{}}", 3},
      {"{\"a\":\"[[[[{{{{\"}", 1},
      {"[\"\\\"[[\"]", 1},  // an escaped quote does not end the string
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(json_depth(c.text), c.depth) << c.text;
  // Exactly kMaxArgsDepth levels are accepted, and wrapping them once more is refused.
  const std::string at_limit = std::string(kMaxArgsDepth, '[') + std::string(kMaxArgsDepth, ']');
  EXPECT_TRUE(parse_args("x", at_limit).has_value());
  EXPECT_FALSE(parse_args("x", "[" + at_limit + "]").has_value());
  EXPECT_EQ(parse_args("x", "{oops").error().rfind("invalid JSON arguments: ", 0), 0u);
}

TEST(DecodeIpc, EmptyBodyIsNullAndNamesArePercentDecoded) {
  auto inv = decode_ipc(req("ipc://localhost/plugin%3Adialog%7Copen?x=1", "", {{"x-ovs-key", K}}), K);
  ASSERT_TRUE(inv);
  // Percent escapes are decoded (%3A to ':', %7C to '|'), and the query "?x=1" is not part of the
  // name.
  EXPECT_EQ(inv->command, "plugin:dialog|open");
  // An empty body decodes as JSON null, not as an empty object.
  EXPECT_TRUE(std::get<json>(inv->body).is_null());
}

TEST(Csp, HashesGoIntoScriptSrcInOrder) {
  const std::string csp =
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
      "frame-ancestors 'none'";
  // Hashes are appended at the end of script-src, after its existing sources; the first list (G)
  // comes before the second (P1, P2).
  EXPECT_EQ(compose_csp(csp, {"'sha256-G'"}, {"'sha256-P1'", "'sha256-P2'"}),
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-G' 'sha256-P1' 'sha256-P2'; "
            "style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
  EXPECT_EQ(compose_csp(csp, {}, {}), csp);
  EXPECT_EQ(compose_csp("default-src 'self'; script-src 'self'", {"'sha256-G'"}, {}),
            "default-src 'self'; script-src 'self' 'sha256-G'");
  // With no script-src, a new one holding only the hashes is appended after "; ".
  EXPECT_EQ(compose_csp("default-src 'self'", {}, {"'sha256-P'"}), "default-src 'self'; script-src 'sha256-P'");
  // A directive whose name only starts like script-src is not it.
  EXPECT_EQ(compose_csp("script-src-elem 'self'; script-src 'none'", {"'h'"}, {}),
            "script-src-elem 'self'; script-src 'none' 'h'");
}

TEST(Csp, ScriptHashIsBase64Sha256) {
  // The hash is the base64 SHA-256 digest of the script text, wrapped as a quoted 'sha256-…'
  // source.
  EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

// Every call is answered exactly once, whichever of several racing threads answers, and
// a call whose answer channel is dropped unanswered gets "internal error".
TEST(Resolver, ExactlyOnceUnderAThousandConcurrentAnswers) {
  constexpr int kCalls = 1000;
  // The counters are declared outside the block, so they outlive the resolvers, whose destruction
  // still calls the callbacks.
  std::vector<std::atomic<int>> hits(kCalls);
  std::vector<std::atomic<int>> internal(kCalls);
  std::vector<std::thread> threads;
  {
    // Every resolver is created before any thread starts, so reallocation by emplace_back never
    // moves one that a thread is using.
    std::vector<Resolver> rs;
    for (int i = 0; i < kCalls; ++i)
      rs.emplace_back([&, i](Answer a) {
        hits[i]++;
        // Thread rejections read "from N", so only a resolver dropped unanswered yields "internal
        // error".
        if (!a && a.error() == "internal error") internal[i]++;
      });
    // Eight threads race through every call from different starting points, each trying
    // to answer it (a value or an error); every tenth call is never answered.
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&rs, t] {
        for (int k = 0; k < kCalls; ++k) {
          // Each thread starts 125 calls further on; with t = 3, k = 0 gives i = 375, and the loop
          // wraps through all 1000 calls.
          int i = (k + t * (kCalls / 8)) % kCalls;
          if (i % 10 == 9) continue;
          // Odd threads resolve with their number and even threads reject, so each answered call
          // receives both kinds of answer.
          if (t % 2) rs[i].resolve(json(t));
          else rs[i].reject("from " + std::to_string(t));
        }
      });
    // Every thread is joined before the block closes, because rs is destroyed there and that
    // destruction answers the calls left unanswered.
    for (auto& t : threads) t.join();
  }
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(hits[i].load(), 1) << i;
    // Calls with i % 10 == 9 were skipped by every thread, so their single answer must come from
    // the resolver's destruction.
    EXPECT_EQ(internal[i].load(), i % 10 == 9 ? 1 : 0) << i;
  }
}
