/*
 * Tests how the push module handles FLV byte streams. FlvReader takes raw bytes in any slicing,
 * skips leading junk, and yields the 13-byte file header and whole tags, which are checked against
 * ffmpeg's output and ffprobe's packet counts. Hand-built tags from tag() then drive the
 * classification of sequence headers and key frames. They also drive FlvHeaders, which notes the
 * latest headers for header_bundle, and Gate, whose wants/sent and bundle_sent calls decide what a
 * relay receives. relay_error is last, reducing ffmpeg's stderr and a proxy message to one masked
 * line, or none.
 */
#include "push/flv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rig.h"

namespace {

// A tag of a kind with the given body bytes (size and trailer filled in).
push::FlvTag tag(std::uint8_t kind, std::string body) {
  // The tag layout is a type byte, a 3-byte big-endian body size, and 7 zero bytes of timestamp
  // and stream id. Then come the body and a 4-byte previous-tag size equal to body plus 11. A
  // 6-byte body gives size bytes 00 00 06 and a trailer of 17.
  std::string b(1, static_cast<char>(kind));
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  b += static_cast<char>(n >> 16);
  b += static_cast<char>(n >> 8);
  b += static_cast<char>(n);
  b += std::string(7, '\0');
  b += body;
  std::uint32_t prev = n + 11;
  for (int i = 3; i >= 0; --i) b += static_cast<char>(prev >> (8 * i));
  push::FlvTag t;
  t.bytes = std::make_shared<const std::string>(b);
  t.kind = kind;
  // Only video tags count as key frames, and only when the body's high nibble is 1 and its second
  // byte is 1. A sequence header has 0 there, so it is never a key frame.
  t.keyframe = kind == 9 && body.size() > 1 && (static_cast<unsigned char>(body[0]) >> 4) == 1 && body[1] == 1;
  return t;
}

// ffmpeg's own FLV, read whole and in odd pieces after junk: the same header and tags, as many
// tags as ffprobe counts packets (plus the script-data tag), key frames where ffprobe sees them,
// and one sequence header of each kind.
TEST(PushFlv, ReadsFfmpegsStream) {
  testutil::TempDir dir;
  std::string path = dir / "clip.flv";
  ASSERT_TRUE(pushrig::make_flv(path, 2));
  std::string bytes = testutil::read_file(path);
  std::string probe;
  ASSERT_EQ(pushrig::run("ffprobe", {"-v", "error", "-show_entries", "packet=codec_type,flags", "-of", "csv=p=0", path},
                         &probe),
            0);
  std::size_t packets = 0, keys = 0;
  // ffprobe prints one CSV line per packet. A video line whose flags contain 'K' is counted as a
  // key frame.
  for (std::size_t at = 0; at < probe.size();) {
    std::size_t eol = probe.find('\n', at);
    std::string line = probe.substr(at, eol - at);
    // A last line with no newline still counts, because at jumps to the end.
    at = eol == std::string::npos ? probe.size() : eol + 1;
    if (line.empty()) continue;
    ++packets;
    if (line.starts_with("video") && line.find('K') != std::string::npos) ++keys;
  }

  // Optional junk is fed first. The file then goes in step-sized slices, and the tags are drained
  // after every feed.
  auto read = [&](std::size_t step, std::string junk) {
    push::FlvReader r;
    if (!junk.empty()) r.feed(junk);
    std::vector<push::FlvTag> tags;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      r.feed(std::string_view(bytes).substr(at, step));
      for (auto& t : r.take_tags()) tags.push_back(std::move(t));
    }
    return std::pair{r.header(), tags};
  };
  auto [header, tags] = read(bytes.size(), "");
  ASSERT_TRUE(header);
  // The file header is 9 bytes plus the 4-byte zero previous-tag size, so 13 bytes.
  EXPECT_EQ(*header, bytes.substr(0, 13));
  EXPECT_EQ(tags.front().kind, 18);
  std::size_t seq = 0, key_tags = 0, media = 0;
  std::string joined = *header;
  for (const auto& t : tags) {
    joined += *t.bytes;
    // Byte 12 is the second body byte, just after the 11-byte tag header. A value of 2 there marks
    // the end of the sequence, which ffprobe does not count as a packet.
    bool end_of_sequence = t.kind == 9 && (*t.bytes)[12] == 2;  // ffmpeg's closing AVC tag, no packet
    if (push::is_sequence_header(t)) ++seq;
    else if (t.kind != 18 && !end_of_sequence) ++media;
    key_tags += t.keyframe;
  }
  // Header plus tags rebuild the file byte for byte, so the reader neither drops nor changes any
  // input.
  EXPECT_EQ(joined, bytes);
  EXPECT_EQ(seq, 2u);
  EXPECT_EQ(media, packets);
  EXPECT_EQ(key_tags, keys);
  EXPECT_GE(keys, 2u);

  for (auto [step, junk] : {std::pair{std::size_t{1}, std::string()}, std::pair{std::size_t{4097}, std::string()},
                            std::pair{std::size_t{7}, std::string(13, 'x')}}) {
    auto [h2, t2] = read(step, junk);
    ASSERT_TRUE(h2);
    EXPECT_EQ(*h2, *header);
    ASSERT_EQ(t2.size(), tags.size()) << step;
    for (std::size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(*t2[i].bytes, *tags[i].bytes);
  }
  // A header length outside 9..64 is no header.
  push::FlvReader bad;
  // The length field here is 8, below 9, so nothing counts as a header even though enough bytes
  // follow.
  bad.feed(std::string("FLV\x01\x05\x00\x00\x00\x08", 9) + std::string(8, '\0'));
  EXPECT_FALSE(bad.header());
}

// What a relay receives: the header bundle first, sequence headers once, media only from the
// next key frame on (audio before it is dropped), metadata once.
TEST(PushFlv, GateAndHeaderBundle) {
  push::FlvTag meta = tag(18, "\x02meta");
  push::FlvTag avc = tag(9, std::string("\x17\x00\x00\x00\x00\x01", 6));
  push::FlvTag aac = tag(8, std::string("\xAF\x00\x12\x10", 4));
  push::FlvTag inter = tag(9, std::string("\x27\x01\x00\x00\x00", 5));
  push::FlvTag key = tag(9, std::string("\x17\x01\x00\x00\x00", 5));
  push::FlvTag audio = tag(8, std::string("\xAF\x01\x21", 3));
  EXPECT_TRUE(push::is_sequence_header(avc));
  EXPECT_TRUE(push::is_sequence_header(aac));
  EXPECT_FALSE(push::is_sequence_header(key));
  EXPECT_TRUE(key.keyframe);
  EXPECT_FALSE(avc.keyframe);

  push::Gate g;
  std::string got;
  // Only meta, avc, aac, key, audio and inter get through. The audio and inter frames before the
  // first key frame are dropped, and the repeated meta, avc and aac are dropped too.
  for (const auto* t : {&meta, &avc, &audio, &inter, &aac, &key, &audio, &inter, &meta, &avc, &aac}) {
    if (!g.wants(*t)) continue;
    got += *t->bytes;
    g.sent(*t);
  }
  EXPECT_EQ(got, *meta.bytes + *avc.bytes + *aac.bytes + *key.bytes + *audio.bytes + *inter.bytes);

  push::FlvHeaders h;
  h.flv_header = "FLVHEADER";
  // note keeps only the latest tag of each kind, so avc2 replaces avc. The bundle order is
  // flv_header, metadata, video header, audio header.
  for (const auto* t : {&meta, &avc, &aac, &meta, &key}) h.note(*t);
  push::FlvTag avc2 = tag(9, std::string("\x17\x00\x00\x00\x00\x02", 6));
  h.note(avc2);
  EXPECT_EQ(push::header_bundle(h), "FLVHEADER" + *meta.bytes + *avc2.bytes + *aac.bytes);
  push::Gate late;
  // Once the bundle is sent, its headers count as delivered, yet the gate still waits for a key
  // frame before any media.
  late.bundle_sent(h);
  EXPECT_FALSE(late.wants(meta));
  EXPECT_FALSE(late.wants(avc));
  EXPECT_FALSE(late.wants(audio));
  EXPECT_TRUE(late.wants(key));
  push::FlvHeaders no_audio;
  no_audio.video_header = *avc.bytes;
  push::Gate g2;
  g2.bundle_sent(no_audio);
  EXPECT_TRUE(g2.wants(aac));  // an audio header that comes later still reaches it once
}

TEST(PushFlv, RelayErrorChoice) {
  std::vector<std::string> mask = {"sk_secret_1"};
  struct Case {
    std::string stderr_text;
    std::string proxy;
    std::optional<std::string> want;
  } cases[] = {
      {"", "", std::nullopt},
      {"\n  \r\n", "connect: refused", "connect: refused"},
      {"first\nlast line\n", "", "last line"},
      {"[rtmp @ 0x55d] Server error: Stream not found\nrtmp://h/live/sk_secret_1: Input/output error\n", "",
       "Server error: Stream not found"},
      {"[rtmp @ 0x55d] 403 Forbidden\nServer error: x\nother\n", "tls: something", "403 Forbidden"},
      {"rtmp://h/live/sk_secret_1: Input/output error\r\n", "",
       "rtmp://h/live/\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2: Input/output error"},
      {"Broken pipe\n", "tls: certificate verify failed", "tls: certificate verify failed"},
  };
  // An empty stderr and an empty proxy message give no error, and whitespace-only stderr falls
  // back to the proxy message. Otherwise a server-error or "403" line beats the last line, with
  // its "[rtmp @ …]" prefix dropped. "Broken pipe" loses to the proxy's TLS message. Any masked
  // string is replaced with bullets.
  for (const auto& c : cases) EXPECT_EQ(push::relay_error(c.stderr_text, c.proxy, mask), c.want) << c.stderr_text;
}

}  // namespace
