#include "push/rewriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtmp_bytes.h"

namespace {

using namespace rtmpbytes;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Placeholders and the real values they stand for (same lengths).
const std::string kPath = "Xq7Lp0aZ9kW2";  // playpath
const std::string kRealPath = "sk-live-4242";
const std::string kApp = "live/Tz81vQ";  // application whose second half is secret
const std::string kRealApp = "live/abc123";
const std::string kTc = "rtmp://127.0.0.1:1935/live/Tz81vQ";
const std::string kRealTc = "rtmp://127.0.0.1:1935/live/abc123";

Pairs pairs() { return {{kPath, kRealPath}, {kApp, kRealApp}, {kTc, kRealTc}}; }

std::string connect_cmd(const std::string& app, const std::string& tc) {
  return str("connect") + num(1) +
         obj({{"app", str(app)}, {"type", str("nonprivate")}, {"flashVer", str("FMLE/3.0")}, {"tcUrl", str(tc)}});
}
std::string command(std::string_view name, const std::string& arg) { return str(name) + num(2) + null() + str(arg); }

// A relay's session up to publish and a little beyond, once with placeholders and once as the
// server must see it.
struct Session {
  std::string sent;
  std::string expected;
};
Session relay_session(std::size_t chunk = 128) {
  Session s;
  for (bool real : {false, true}) {
    const std::string& app = real ? kRealApp : kApp;
    const std::string& tc = real ? kRealTc : kTc;
    const std::string& path = real ? kRealPath : kPath;
    std::string b = handshake();
    b += message(3, 20, connect_cmd(app, tc), 128);
    if (chunk != 128) b += set_chunk_size(static_cast<std::uint32_t>(chunk));
    b += message(3, 20, command("releaseStream", path), chunk);
    b += message(3, 20, command("FCPublish", path), chunk);
    b += message(3, 20, str("createStream") + num(4) + null(), chunk);
    b += message(8, 20, str("publish") + num(5) + null() + str(path) + str("live"), chunk, 0, 1);
    // After publish everything passes as it is, a placeholder included.
    b += message(4, 9, std::string(300, 'v') + kPath, chunk, 40, 1);
    b += message(3, 20, command("FCUnpublish", kPath), chunk);
    (real ? s.expected : s.sent) = b;
  }
  return s;
}

std::string run(const Pairs& p, std::string_view in, std::size_t step = 0) {
  rtmpkey::Rewriter r(p);
  std::string out;
  if (step == 0) {
    r.feed(in, out);
  } else {
    for (std::size_t at = 0; at < in.size(); at += step) r.feed(in.substr(at, step), out);
  }
  r.enter_passthrough(out);
  return out;
}

// The relay's commands reach the server with the real application, tcUrl and playpath, in
// every split of the input; the connect command crosses the 128-byte chunk boundary, so its
// tcUrl is split by a chunk header. After publish nothing is touched.
TEST(KeyRewriter, RelaySessionGetsTheRealValues) {
  for (std::size_t chunk : {std::size_t{128}, std::size_t{4096}, std::size_t{7}}) {
    Session s = relay_session(chunk);
    ASSERT_EQ(s.sent.size(), s.expected.size());
    for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{131}, std::size_t{3100}}) {
      EXPECT_EQ(run(pairs(), s.sent, step), s.expected) << "chunk " << chunk << " step " << step;
    }
    rtmpkey::Rewriter r(pairs());
    std::string out;
    r.feed(s.sent, out);
    EXPECT_TRUE(r.publish_seen());
    EXPECT_TRUE(r.passthrough());
    EXPECT_EQ(out, s.expected);  // nothing held back once publish went by
  }
}

// What must not be replaced, and what makes the rewriter give up (it then passes everything
// as received and still replaces nothing later).
TEST(KeyRewriter, LeavesAloneWhatItMustNot) {
  const std::string h = handshake();
  const std::string good = message(3, 20, command("FCPublish", kPath));
  const std::string good_real = message(3, 20, command("FCPublish", kRealPath));
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"longer string", message(3, 20, command("FCPublish", kPath + "x")), {}},
      {"shorter string", message(3, 20, command("FCPublish", kPath.substr(1))), {}},
      {"object key equal to a placeholder", message(3, 20, str("connect") + num(1) + obj({{kPath, str("x")}})), {}},
      {"AMF3 command not starting with 0", message(3, 17, "\x01" + command("FCPublish", kPath)), {}},
      {"AMF3 command starting with 0", message(3, 17, std::string(1, '\0') + command("FCPublish", kPath)),
       message(3, 17, std::string(1, '\0') + command("FCPublish", kRealPath))},
      {"data message", message(5, 18, command("FCPublish", kPath)), {}},
      {"command over 64 KiB passes, later ones are rewritten",
       message(3, 20, command("FCPublish", kPath) + std::string(65536, 'p')) + good,
       message(3, 20, command("FCPublish", kPath) + std::string(65536, 'p')) + good_real},
      {"a 33rd chunk stream stops rewriting",
       [&] {
         std::string s;
         for (std::uint32_t id = 3; id < 3 + 33; ++id) s += message(id, 8, "a");
         return s + good;
       }(),
       {}},
      {"a new header inside a message stops rewriting",
       message(3, 20, command("FCPublish", kPath) + std::string(200, 'p')).substr(0, 140) + good + good,
       {}},
      {"continuation of a stream that never had a header", basic(3, 9) + good, {}},
  };
  for (auto& c : cases) {
    std::string want = h + (c.out.empty() ? c.in : c.out);
    EXPECT_EQ(run(pairs(), h + c.in), want) << c.what;
    EXPECT_EQ(run(pairs(), h + c.in, 3), want) << c.what << " (in pieces)";
  }
}

// Set Chunk Size is followed (0 counts as 1), extended timestamps carry 4 more bytes on every
// continuation header, and an audio message interleaved with a held command keeps its place.
TEST(KeyRewriter, FollowsTheChunkLayer) {
  const std::string h = handshake();
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"chunk size 0 is 1", set_chunk_size(0) + message(3, 20, command("FCPublish", kPath), 1),
       set_chunk_size(0) + message(3, 20, command("FCPublish", kRealPath), 1)},
      {"chunk size with its top bit set",
       set_chunk_size(0x80000000u | 300) + message(3, 20, command("FCPublish", kPath), 300),
       set_chunk_size(0x80000000u | 300) + message(3, 20, command("FCPublish", kRealPath), 300)},
      {"extended timestamps", message(3, 20, std::string(150, '\x05') + command("FCPublish", kPath), 128, 0x01000000),
       message(3, 20, std::string(150, '\x05') + command("FCPublish", kRealPath), 128, 0x01000000)},
      {"three-byte basic header", message(400, 20, command("FCPublish", kPath)),
       message(400, 20, command("FCPublish", kRealPath))},
  };
  for (auto& c : cases) {
    EXPECT_EQ(run(pairs(), h + c.in), h + c.out) << c.what;
    EXPECT_EQ(run(pairs(), h + c.in, 1), h + c.out) << c.what << " (byte by byte)";
  }

  // Interleaving: the first chunk of a held command, then a whole audio message on another
  // chunk stream, then the rest of the command. Order on the wire stays as sent.
  std::string body = std::string(100, '\x05') + command("FCPublish", kPath);
  std::string real_body = std::string(100, '\x05') + command("FCPublish", kRealPath);
  std::string cmd = message(3, 20, body), real_cmd = message(3, 20, real_body);
  std::size_t first = 12 + 128;  // header and first chunk
  std::string audio = message(4, 8, std::string(50, 'a'));
  std::string in = h + cmd.substr(0, first) + audio + cmd.substr(first);
  std::string want = h + real_cmd.substr(0, first) + audio + real_cmd.substr(first);
  EXPECT_EQ(run(pairs(), in), want);
  EXPECT_EQ(run(pairs(), in, 2), want);
}

TEST(KeyRewriter, WalksAmf0) {
  std::vector<rtmpkey::AmfString> s;
  std::string body =
      str("connect") + num(1) +
      obj({{"app", str("a")}, {"nested", obj({{"deep", str("bb")}})}, {"arr", "\x0a" + be(2, 4) + str("c") + null()}}) +
      "\x0c" + be(3, 4) + "ddd" + "\x0b" + std::string(10, '\0') + "\x08" + be(1, 4) + std::string("\x00\x01k", 3) +
      str("e") + std::string("\x00\x00\x09", 3) + "\x07junk" + str("never");
  EXPECT_TRUE(rtmpkey::walk_amf0(body, 0, s));
  std::vector<std::string> got;
  for (auto v : s) got.push_back(body.substr(v.offset, v.length));
  EXPECT_EQ(got, (std::vector<std::string>{"connect", "a", "bb", "c", "ddd", "e"}));

  // Nesting deeper than 8 fails that value; what came before it counts.
  std::string deep = str("x");
  std::string inner = str("too deep");
  for (int i = 0; i < 10; ++i) inner = "\x0a" + be(1, 4) + inner;
  s.clear();
  EXPECT_TRUE(rtmpkey::walk_amf0(deep + inner, 0, s));
  EXPECT_EQ(s.size(), 1u);
  s.clear();
  EXPECT_FALSE(rtmpkey::walk_amf0(num(1) + str("y"), 0, s));
  EXPECT_EQ(s.size(), 1u);
}

}  // namespace
