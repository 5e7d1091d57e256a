// Registry, Range parsing, MIME types and the conversion command lines.
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>

#include <fstream>
#include <set>
#include <thread>

#include "server/server.h"
#include "tools/tools.h"

namespace {

using server::StreamEntry;
using server::StreamSource;

// Returns everything after the last slash of a registered URL, which is the 32-character token
// that lookup expects. If there is no slash, rfind gives npos and npos + 1 wraps to 0, so the
// whole string comes back.
std::string token_of(const std::string& url) { return url.substr(url.rfind('/') + 1); }

// Draws 1000 tokens and checks that each one is exactly 32 characters from 0-9a-f. It also checks
// that no token repeats across the run.
TEST(Token, Is32LowerHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto t = server::random_token();
    ASSERT_EQ(t.size(), 32u);
    for (char c : t) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << t;
    // insert().second is false when the set already holds the token, so one duplicate among the
    // 1000 fails the test.
    ASSERT_TRUE(seen.insert(t).second);
  }
}

TEST(Registry, UrlShapeAndEntryFields) {
  server::Server s;
  s.port = 4321;
  std::string path = std::string(OVS_BINARY_DIR) + "/registry_fixture.mp4";
  // Creates the fixture so the existence check in register_file passes. The temporary stream is
  // flushed and closed at the end of this statement, before registration runs.
  std::ofstream(path) << "x";
  // The field checks below show where the positional arguments land: -3 becomes start,
  // std::nullopt becomes audio, 720 becomes max_h, 30 becomes fps and false becomes boost.
  auto url = server::register_file(s, path, "remux", -3, std::nullopt, 720, 30, false);
  ASSERT_TRUE(url) << url.error();
  ASSERT_TRUE(url->starts_with("http://127.0.0.1:4321/m/"));
  // The prefix is followed by exactly 32 token characters, so nothing comes after the token: no
  // trailing path and no query.
  ASSERT_EQ(url->size(), std::string("http://127.0.0.1:4321/m/").size() + 32);
  auto e = server::lookup(*s.map, token_of(*url));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->path, path);
  EXPECT_EQ(e->mode, "remux");
  EXPECT_EQ(e->start, 0);  // negative start stored as 0
  EXPECT_FALSE(e->audio);
  // A file registration leaves sources empty, unlike the register_stream entries in
  // RemoteModesAndFields.
  EXPECT_FALSE(e->sources);
  EXPECT_EQ(e->max_h, 720u);
  EXPECT_EQ(e->fps, 30u);
  EXPECT_FALSE(e->boost);

  // Registers the same path again with audio track 2, zero height and fps, and boost on.
  auto url2 = server::register_file(s, path, "remux", 12.5, 2u, 0, 0, true);
  ASSERT_TRUE(url2);
  EXPECT_NE(*url, *url2);  // same file, new token
  auto e2 = server::lookup(*s.map, token_of(*url2));
  EXPECT_EQ(e2->start, 12.5);
  EXPECT_EQ(e2->audio, 2u);
  EXPECT_TRUE(e2->boost);
  // order grows with each insertion; the eviction tests below use it to tell the oldest entries
  // from the newest.
  EXPECT_GT(e2->order, e->order);
}

// A start position reaches ffmpeg's "-ss" only within the media's range: a huge start
// (the page may send any number) is clamped, never a 300-digit argument.
TEST(Registry, StartsAreClampedToTheMediasRange) {
  // Each row holds a requested start, a media duration and the expected clamped value. A duration
  // of 0 or NaN sets no upper bound, so only kMaxStart caps the start. A positive duration caps
  // it, so 75 within 60.5 gives 60.5. A negative or NaN start becomes 0.
  struct Case {
    double start, duration, want;
  } cases[] = {
      {-3, 0, 0},
      {0, 0, 0},
      {12.5, 0, 12.5},
      {1e308, 0, server::kMaxStart},
      {1e308, 60, 60},
      {75, 60.5, 60.5},
      {30, 60, 30},
      {std::nan(""), 0, 0},
      {-1e308, 60, 0},
      {5, std::nan(""), 5},
      {2e9, 0, server::kMaxStart},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server::clamp_start(c.start, c.duration), c.want) << c.start << " in " << c.duration;

  server::Server s;
  s.port = 4321;
  std::string path = std::string(OVS_BINARY_DIR) + "/registry_fixture.mp4";
  std::ofstream(path) << "x";
  // The start here is 1e308. The -ss check below expects the clamped start printed with three
  // decimals, "1000000000.000", not a number hundreds of digits long.
  auto url = server::register_file(s, path, "remux", 1e308, std::nullopt, 0, 0, false);
  ASSERT_TRUE(url) << url.error();
  auto e = server::lookup(*s.map, token_of(*url));
  ASSERT_TRUE(e);
  // Default ConvertCaps are enough because only the argument pair around -ss is inspected.
  auto args = server::ffmpeg_args(*e, server::ConvertCaps{}).args;
  auto ss = std::find(args.begin(), args.end(), "-ss");
  ASSERT_NE(ss, args.end());
  EXPECT_EQ(*(ss + 1), "1000000000.000");
  // register_stream applies the same ceiling, so the stored start equals kMaxStart.
  auto remote = server::register_stream(s, {{"http://127.0.0.1:9/x", {}, true}}, "remux", 1e308, {});
  EXPECT_EQ(server::lookup(*s.map, token_of(remote))->start, server::kMaxStart);
}

// A missing path and a directory both fail with the same "file not found" error. The entry count
// stays 0, so a refused registration inserts nothing.
TEST(Registry, MissingFileOrFolderIsRefusedAndLeavesMapUnchanged) {
  server::Server s;
  EXPECT_EQ(server::register_file(s, "/nonexistent/a.mp4", "direct", 0, {}, 0, 0, false).error(), "file not found");
  EXPECT_EQ(server::register_file(s, OVS_BINARY_DIR, "direct", 0, {}, 0, 0, false).error(), "file not found");
  EXPECT_EQ(server::entry_count(*s.map), 0u);
}

// normalize_local_mode keeps the six exact lowercase mode names. It maps anything else to
// transcode, including a different case, an empty string, an unknown word and a leading space.
TEST(Registry, LocalModeNormalisation) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"direct", "direct"},   {"remux", "remux"},     {"transcode", "transcode"}, {"tonemap", "tonemap"},
               {"safe", "safe"},       {"safehdr", "safehdr"}, {"Direct", "transcode"},    {"", "transcode"},
               {"audio", "transcode"}, {" remux", "transcode"}};
  for (const auto& c : cases) EXPECT_EQ(server::normalize_local_mode(c.in), c.out) << c.in;
}

// In these cases only transcode and safe are kept as given. Every other string becomes remux,
// including the local modes direct, tonemap and safehdr, "Safe" with a capital letter, and the
// empty string.
TEST(Registry, RemoteModesAndFields) {
  server::Server s;
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"transcode", "transcode"}, {"safe", "safe"},     {"remux", "remux"}, {"direct", "remux"},
               {"tonemap", "remux"},       {"safehdr", "remux"}, {"Safe", "remux"},  {"", "remux"}};
  for (const auto& c : cases) {
    std::vector<StreamSource> src = {{"http://a/v", {{"Referer", "x"}}, true}, {"http://a/a", {}, false}};
    // The trailing brace group fills max_h, fps and boost: 1080, 60 and true, as the checks show.
    auto url = server::register_stream(s, src, c.in, 7.25, {1080, 60, true});
    auto e = server::lookup(*s.map, token_of(url));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->mode, c.out) << c.in;
    // A remote entry keeps path empty and audio unset. Its source list, headers included, is
    // stored exactly as passed.
    EXPECT_EQ(e->path, "");
    ASSERT_TRUE(e->sources);
    EXPECT_EQ(*e->sources, src);
    EXPECT_FALSE(e->audio);
    EXPECT_EQ(e->start, 7.25);
    EXPECT_EQ(e->max_h, 1080u);
    EXPECT_EQ(e->fps, 60u);
    EXPECT_TRUE(e->boost);
  }
}

// The table holds at most 512 entries. The 513th registration first drops the oldest quarter,
// which is 128 entries by insertion order, and then inserts, leaving 512 - 128 + 1 = 385.
TEST(Registry, EvictsOldestQuarterBeforeInsertAtFullTable) {
  server::Server s;
  std::vector<std::string> tokens;
  // Empty source lists are enough to fill the table, and every call still returns a fresh token.
  for (int i = 0; i < 511; ++i) tokens.push_back(token_of(server::register_stream(s, {}, "remux", 0, {})));
  EXPECT_EQ(server::entry_count(*s.map), 511u);
  tokens.push_back(token_of(server::register_stream(s, {}, "remux", 0, {})));
  EXPECT_EQ(server::entry_count(*s.map), 512u);  // the 512th goes in without eviction
  tokens.push_back(token_of(server::register_stream(s, {}, "remux", 0, {})));
  EXPECT_EQ(server::entry_count(*s.map), 385u);
  // The first 128 tokens inserted are gone, and every later token, up to the 513th, is still
  // present.
  for (int i = 0; i < 128; ++i) EXPECT_FALSE(server::lookup(*s.map, tokens[i])) << i;
  for (std::size_t i = 128; i < tokens.size(); ++i) EXPECT_TRUE(server::lookup(*s.map, tokens[i])) << i;
}

// Eight writers register 400 streams each, 3200 in total, which forces many evictions. Meanwhile
// eight readers poll the count and look up random tokens. The test checks that the table never
// holds more than 512 entries and that the survivors have unbroken insertion numbers.
TEST(Registry, ConcurrentRegistrationsAndLookupsAcrossEvictions) {
  server::Server s;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers, readers;
  std::mutex mu;
  std::vector<std::string> all;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([&] {
      std::vector<std::string> mine;
      // Each writer collects its tokens locally and appends them under mu only once, so the shared
      // vector is never touched by two threads at the same time.
      for (int i = 0; i < 400; ++i) mine.push_back(token_of(server::register_stream(s, {}, "safe", 0, {})));
      std::lock_guard lk(mu);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  std::atomic<std::size_t> max_seen{0};
  for (int r = 0; r < 8; ++r)
    readers.emplace_back([&] {
      while (!done.load()) {
        std::size_t n = server::entry_count(*s.map);
        if (n > max_seen.load()) max_seen = n;
        (void)server::lookup(*s.map, server::random_token());
      }
    });
  for (auto& t : writers) t.join();
  // Readers spin until done, so done is set only after every writer has joined.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_LE(max_seen.load(), 512u);
  // All 3200 returned tokens are distinct, even though most of their entries were evicted.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 3200u);
  // What is left are the newest entries, by insertion number.
  std::vector<std::uint64_t> orders;
  {
    // Reads the entries directly while holding the map's own mutex.
    std::lock_guard lk(s.map->mu);
    for (auto& [t, e] : s.map->entries) orders.push_back(e.order);
  }
  std::sort(orders.begin(), orders.end());
  EXPECT_EQ(std::set<std::uint64_t>(orders.begin(), orders.end()).size(), orders.size());
  // Together with the uniqueness check, this means the sorted orders have no gap. For example,
  // orders 10 to 14 give 14 - 10 + 1 = 5, which equals the 5 entries.
  EXPECT_EQ(orders.back() - orders.front() + 1, orders.size());
}

// ---------------------------------------------------------------------------

TEST(ParseRange, Table) {
  using R = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  // Each row holds a Range header value (nullopt when the header is absent), a file size, and the
  // expected inclusive first and last byte, or nullopt when the range cannot be satisfied. "-500"
  // of 1000 bytes gives 500 to 999. A suffix longer than the file, or an end past it, clamps to
  // 999. A start at or past the size fails. A value without an exact lowercase "bytes=" gives the
  // whole file.
  struct Case {
    std::optional<std::string> value;
    std::uint64_t size;
    R want;
  } cases[] = {
      {std::nullopt, 1000, R{{0, 999}}},
      {"bytes=0-", 1000, R{{0, 999}}},
      {"bytes=0-99", 1000, R{{0, 99}}},
      {"bytes=-500", 1000, R{{500, 999}}},
      {"bytes=-5000", 1000, R{{0, 999}}},
      {"bytes=1000-", 1000, std::nullopt},
      {"bytes=5000-6000", 1000, std::nullopt},
      {"bytes=5-2", 1000, std::nullopt},
      {"bytes=0-99,200-299", 1000, R{{0, 99}}},
      {"bytes=0-99999999", 1000, R{{0, 999}}},
      {"bytes=-0", 1000, std::nullopt},
      {"bytes=-", 1000, std::nullopt},
      {"bytes=", 1000, std::nullopt},
      {"bytes=abc", 1000, std::nullopt},
      {"bytes=5", 1000, std::nullopt},
      {"bytes=+5-", 1000, R{{5, 999}}},
      {"bytes=+5-+9", 1000, R{{5, 9}}},
      {"bytes=++5-", 1000, std::nullopt},
      {"bytes=+-5", 1000, std::nullopt},
      {"bytes=-+5", 1000, R{{995, 999}}},
      {"bytes=5a-9", 1000, std::nullopt},
      {"bytes=0x5-9", 1000, std::nullopt},
      {"bytes=18446744073709551615-", 1000, std::nullopt},
      {"bytes=18446744073709551616-", 1000, std::nullopt},   // overflow
      {"bytes=0-18446744073709551616", 1000, std::nullopt},  // overflow
      {"bytes=0-18446744073709551615", 1000, R{{0, 999}}},
      {"bytes=-18446744073709551616", 1000, std::nullopt},
      {" bytes=0-99", 1000, R{{0, 99}}},  // trimmed before the unit test
      {"bytes= 0 - 99 ", 1000, R{{0, 99}}},
      {"bytes = 0-99", 1000, R{{0, 999}}},  // not "bytes=": whole file
      {"Bytes=0-99", 1000, R{{0, 999}}},
      {"items=0-5", 1000, R{{0, 999}}},
      {"bytes", 1000, R{{0, 999}}},
      {"", 1000, R{{0, 999}}},
      {"bytes=0-99, -5", 1000, R{{0, 99}}},
      {"bytes=,0-5", 1000, std::nullopt},
      {"bytes=999-999", 1000, R{{999, 999}}},
      // an empty file never has a range
      {std::nullopt, 0, std::nullopt},
      {"bytes=0-", 0, std::nullopt},
      {"bytes=-5", 0, std::nullopt},
      {"items=0-5", 0, std::nullopt},
      {"bytes=0-0", 1, R{{0, 0}}},
  };
  // From the rows: only the first element of a comma list counts, and an empty first element
  // fails. One leading + per number is accepted, but ++ and hex are not. A start of 2^64 overflows
  // and fails, while an end of 2^64-1 clamps. Size 0 never yields a range.
  for (const auto& c : cases) {
    // Views the stored string as a string_view and keeps absent as nullopt, so the no-header rows
    // reach parse_range as a missing header.
    auto got = server::parse_range(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt, c.size);
    EXPECT_EQ(got, c.want) << (c.value ? *c.value : "<none>") << " size " << c.size;
  }
}

// mime_for_path chooses by the text after the last dot, ignoring case (FLAC, M4V). An unknown or
// empty extension gives application/octet-stream. A dot in a directory name does not count, and in
// "x.tar.webm" only the final extension matters.
TEST(MimeForPath, Table) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {{"/a/b.webm", "video/webm"},
               {"x.FLAC", "audio/flac"},
               {"x.opus", "audio/ogg"},
               {"x.mp4", "video/mp4"},
               {"x.M4V", "video/mp4"},
               {"x.mov", "video/mp4"},
               {"x.mkv", "video/x-matroska"},
               {"x.mp3", "audio/mpeg"},
               {"x.m4a", "audio/mp4"},
               {"x.wav", "audio/wav"},
               {"x.ogg", "audio/ogg"},
               {"x.oga", "audio/ogg"},
               {"x.aac", "audio/aac"},
               {"x.avi", "application/octet-stream"},
               {"mp4", "video/mp4"},  // no dot: the whole path is the extension
               {"/dir.mp4/file", "application/octet-stream"},
               {"x.tar.webm", "video/webm"},
               {"x.", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(server::mime_for_path(c.path), c.type) << c.path;
}

// ---------------------------------------------------------------------------
// Command lines

const std::vector<std::string> kMp4Out = {"-c:a",
                                          "aac",
                                          "-b:a",
                                          "320k",
                                          "-af",
                                          "aformat=channel_layouts=mono|stereo|5.1",
                                          "-f",
                                          "mp4",
                                          "-movflags",
                                          "frag_keyframe+empty_moov+default_base_moof",
                                          "-frag_duration",
                                          "100000",
                                          "-"};
// These are the expected output tails. mp4 output carries 320k AAC audio with fragmented-MP4 flags
// so it can stream to stdout ("-"). webm output carries 160k stereo Opus. Each expected command
// ends with one of them.
const std::vector<std::string> kWebmOut = {
    "-c:a", "libopus", "-b:a", "160k", "-ac", "2", "-f", "webm", "-cluster_time_limit", "1000", "-"};

// Concatenates argument lists in order, so each expected command is built from the shared head, a
// case-specific middle and an output tail.
std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// max_width 3840 shows up as the 3840 in every expected scale filter, and cores 2 as the second
// argument to video_encoder_args.
server::ConvertCaps caps(std::string h264 = "libx264", bool zscale = true) {
  server::ConvertCaps c;
  c.h264_encoder = std::move(h264);
  c.has_zscale = zscale;
  c.max_width = 3840;
  c.cores = 2;
  return c;
}

// The path contains a space and must reach ffmpeg as the single argument "file:/media/a b.mkv",
// with no quoting.
StreamEntry local(std::string mode, double start = 0) {
  StreamEntry e;
  e.path = "/media/a b.mkv";
  e.mode = std::move(mode);
  e.start = start;
  return e;
}

// Every expected command line begins with these four arguments.
const std::vector<std::string> kHead = {"-hide_banner", "-loglevel", "error", "-nostdin"};

// In remux, the seek comes before -i, audio track 2 is mapped as 0:a:2?, and the video is copied,
// with no -vf and no -hwaccel. The trailing ? lets ffmpeg continue when that stream is absent.
TEST(Convert, LocalRemuxWithSeekAndAudioTrack) {
  auto e = local("remux", 12.5);
  e.audio = 2;
  auto got = server::ffmpeg_args(e, caps());
  auto want = cat({kHead,
                   {"-ss", "12.500", "-protocol_whitelist", "file,crypto,data", "-i", "file:/media/a b.mkv", "-map",
                    "0:V:0?", "-map", "0:a:2?", "-sn", "-dn", "-map_metadata", "-1", "-c:v", "copy"},
                   kMp4Out});
  EXPECT_EQ(got.args, want);
  EXPECT_EQ(got.content_type, "video/mp4");
}

// -ss is emitted only when the start is above 0.05 s: 0.04 and 0.05 get none, while 0.06 gets
// "0.060". Three decimals are printed with rounding, so 3661.23456 becomes "3661.235".
TEST(Convert, SeekOnlyAboveFiftyMilliseconds) {
  auto has_ss = [](const std::vector<std::string>& a) { return std::find(a.begin(), a.end(), "-ss") != a.end(); };
  EXPECT_FALSE(has_ss(server::ffmpeg_args(local("remux", 0.04), caps()).args));
  EXPECT_FALSE(has_ss(server::ffmpeg_args(local("remux", 0.05), caps()).args));
  auto a = server::ffmpeg_args(local("remux", 0.06), caps()).args;
  ASSERT_TRUE(has_ss(a));
  EXPECT_EQ(*(std::find(a.begin(), a.end(), "-ss") + 1), "0.060");
  a = server::ffmpeg_args(local("remux", 3661.23456), caps()).args;
  EXPECT_EQ(*(std::find(a.begin(), a.end(), "-ss") + 1), "3661.235");
}

// Boost adds -thread_queue_size and -probesize before -i. max_h 720 caps the shorter side: a
// landscape frame is limited to 3840 wide and 720 high, and a portrait frame the other way round.
// The fps limiter puts the select before the scale, and -fps_mode vfr follows it.
TEST(Convert, LocalTranscodeBoostFpsAndHeight) {
  auto e = local("transcode");
  e.boost = true;
  e.fps = 30;
  e.max_h = 720;
  auto got = server::ffmpeg_args(e, caps());
  std::string filter =
      "select='isnan(prev_selected_t)+gte(t-prev_selected_t,0.0300'),"
      "scale=w='if(gte(iw,ih),min(3840,iw),min(720,iw))':h='if(gte(iw,ih),min(720,ih),min(3840,ih))'"
      ":force_original_aspect_ratio=decrease:force_divisible_by=2:flags=fast_bilinear";
  auto want = cat({kHead,
                   {"-hwaccel",
                    "auto",
                    "-thread_queue_size",
                    "1024",
                    "-probesize",
                    "20000000",
                    "-protocol_whitelist",
                    "file,crypto,data",
                    "-i",
                    "file:/media/a b.mkv",
                    "-map",
                    "0:V:0?",
                    "-map",
                    "0:a:0?",
                    "-sn",
                    "-dn",
                    "-map_metadata",
                    "-1",
                    "-vf",
                    filter,
                    "-fps_mode",
                    "vfr"},
                   tools::video_encoder_args("libx264", 2),
                   {"-g", "60"},
                   kMp4Out});
  EXPECT_EQ(got.args, want);
  EXPECT_EQ(got.content_type, "video/mp4");
}

// With libvpx as the H.264 encoder, the output switches to webm with the Opus tail, and -hwaccel
// is absent. With no height or fps set, only the free width scale remains, where -2 keeps the
// aspect ratio at an even height.
TEST(Convert, TranscodeWithVp8FallbackIsWebmWithoutHwaccel) {
  auto got = server::ffmpeg_args(local("transcode"), caps("libvpx"));
  auto want = cat({kHead,
                   {"-protocol_whitelist", "file,crypto,data", "-i", "file:/media/a b.mkv", "-map", "0:V:0?", "-map",
                    "0:a:0?", "-sn", "-dn", "-map_metadata", "-1", "-vf", "scale='min(3840,iw)':-2:flags=bicubic"},
                   tools::video_encoder_args("libvpx", 2),
                   {"-g", "60"},
                   kWebmOut});
  EXPECT_EQ(got.args, want);
  EXPECT_EQ(got.content_type, "video/webm");
}

// With an AV1 encoder present, transcode stays libx264 at max_width 3840 and switches to it at
// 7680. Once the encoder is reset it falls back to libx264. In these cases the safe modes give
// libvpx, and remux and direct give copy.
TEST(Convert, Av1OnlyAboveUhdWidth) {
  auto c = caps();
  c.av1_encoder = "av1_nvenc";
  EXPECT_EQ(server::video_codec_for_mode("transcode", c), "libx264");
  c.max_width = 7680;
  EXPECT_EQ(server::video_codec_for_mode("transcode", c), "av1_nvenc");
  EXPECT_EQ(server::video_codec_for_mode("safe", c), "libvpx");
  EXPECT_EQ(server::video_codec_for_mode("safehdr", c), "libvpx");
  EXPECT_EQ(server::video_codec_for_mode("remux", c), "copy");
  EXPECT_EQ(server::video_codec_for_mode("direct", c), "copy");
  c.av1_encoder.reset();
  EXPECT_EQ(server::video_codec_for_mode("transcode", c), "libx264");
}

// Expected tone-mapping chain: linearise, convert to float RGB, convert to BT.709 primaries, apply
// the hable tonemap, return to BT.709 limited range, then convert to yuv420p.
const std::string kTone =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,"
    "format=yuv420p";

// The rows show the arguments as tone-map, zscale available, maximum height and maximum width.
// With a height cap, scaling runs before the tone chain; without one, the tone chain runs first.
// Without zscale, only format=yuv420p is appended.
TEST(Convert, Filters) {
  std::string scale1080 =
      "scale=w='if(gte(iw,ih),min(3840,iw),min(1080,iw))':h='if(gte(iw,ih),min(1080,ih),min(3840,ih))'"
      ":force_original_aspect_ratio=decrease:force_divisible_by=2:flags=fast_bilinear";
  std::string free = "scale='min(3840,iw)':-2:flags=bicubic";
  EXPECT_EQ(server::scale_filter(false, false, 0, 3840), free);
  EXPECT_EQ(server::scale_filter(false, true, 1080, 3840), scale1080);
  EXPECT_EQ(server::scale_filter(true, true, 1080, 3840), scale1080 + "," + kTone);
  EXPECT_EQ(server::scale_filter(true, true, 0, 3840), kTone + "," + free);
  EXPECT_EQ(server::scale_filter(true, false, 1080, 3840), scale1080 + ",format=yuv420p");
  EXPECT_EQ(server::scale_filter(true, false, 0, 3840), free + ",format=yuv420p");
  // height clamped to 360..8640
  EXPECT_NE(server::scale_filter(false, false, 100, 3840).find("min(360,iw)"), std::string::npos);
  // A height of 100 is raised to 360, and 10000 is lowered to 8640.
  EXPECT_NE(server::scale_filter(false, false, 10000, 3840).find("min(8640,ih)"), std::string::npos);
  EXPECT_NE(server::scale_filter(false, false, 2160, 7680).find("min(7680,iw)"), std::string::npos);

  // safe: width 1920, height at most 1080
  EXPECT_EQ(server::safe_scale_filter(false, true, 2160, 3840),
            "scale=w='if(gte(iw,ih),min(1920,iw),min(1080,iw))':h='if(gte(iw,ih),min(1080,ih),min(1920,ih))'"
            ":force_original_aspect_ratio=decrease:force_divisible_by=2:flags=fast_bilinear");
  EXPECT_EQ(server::safe_scale_filter(false, true, 0, 3840), "scale='min(1920,iw)':-2:flags=bicubic");
  EXPECT_EQ(server::safe_scale_filter(true, true, 0, 3840), kTone + ",scale='min(1920,iw)':-2:flags=bicubic");
  EXPECT_EQ(server::safe_scale_filter(true, false, 0, 3840), "scale='min(1920,iw)':-2:flags=bicubic,format=yuv420p");
  EXPECT_NE(server::safe_scale_filter(false, true, 480, 3840).find("min(480,ih)"), std::string::npos);

  // frame-rate limiter: 24..119 only
  EXPECT_EQ(server::fps_limit_filter(23, "F"), "F");
  EXPECT_EQ(server::fps_limit_filter(120, "F"), "F");
  EXPECT_EQ(server::fps_limit_filter(0, "F"), "F");
  // The select keeps frames at least 0.9/fps seconds apart, to four decimals. At 24 fps that is
  // 0.9/24 = 0.0375, at 119 fps 0.00756 rounds to 0.0076, and at 30 fps it gives the 0.0300 seen
  // earlier.
  EXPECT_EQ(server::fps_limit_filter(24, "F"), "select='isnan(prev_selected_t)+gte(t-prev_selected_t,0.0375'),F");
  EXPECT_EQ(server::fps_limit_filter(119, "F"), "select='isnan(prev_selected_t)+gte(t-prev_selected_t,0.0076'),F");
}

// tonemap with max_h 1080 uses scale_filter with tone-mapping and zscale, keeps -hwaccel and
// outputs mp4. safehdr with a requested 2160 is built from the 1080-capped safe filter under the
// 60 fps limiter and encoded with libvpx to webm.
TEST(Convert, TonemapAndSafeModes) {
  auto e = local("tonemap");
  e.max_h = 1080;
  auto got = server::ffmpeg_args(e, caps());
  auto vf = std::find(got.args.begin(), got.args.end(), "-vf");
  ASSERT_NE(vf, got.args.end());
  EXPECT_EQ(*(vf + 1), server::scale_filter(true, true, 1080, 3840));
  EXPECT_NE(std::find(got.args.begin(), got.args.end(), "-hwaccel"), got.args.end());
  EXPECT_EQ(got.content_type, "video/mp4");

  auto s = local("safehdr");
  s.max_h = 2160;
  s.fps = 60;
  got = server::ffmpeg_args(s, caps());
  auto want =
      cat({kHead,
           {"-protocol_whitelist", "file,crypto,data", "-i", "file:/media/a b.mkv", "-map", "0:V:0?", "-map", "0:a:0?",
            "-sn", "-dn", "-map_metadata", "-1", "-vf",
            server::fps_limit_filter(60, server::safe_scale_filter(true, true, 1080, 3840)), "-fps_mode", "vfr"},
           tools::video_encoder_args("libvpx", 2),
           {"-g", "60"},
           kWebmOut});
  EXPECT_EQ(got.args, want);
  EXPECT_EQ(got.content_type, "video/webm");

  // plain safe never tone-maps
  got = server::ffmpeg_args(local("safe"), caps());
  vf = std::find(got.args.begin(), got.args.end(), "-vf");
  // Plain safe with no height gets only the free 1920 width scale.
  EXPECT_EQ(*(vf + 1), "scale='min(1920,iw)':-2:flags=bicubic");
}

// A remote entry gets one -i per source, up to two, with video from input 0 and audio from input
// 1. Each input repeats the reconnect, timeout and seek options, and with boost the queue and
// probe sizes. The first input's whitelist lacks https and tls, while the second's includes them.
// Headers containing CR or LF are dropped, so the second source passes no -headers at all.
TEST(Convert, RemoteSourcesHeadersAndMapping) {
  StreamEntry e;
  e.mode = "transcode";
  e.start = 5;
  e.boost = true;
  e.sources = std::vector<StreamSource>{
      {"http://127.0.0.1:9/g/pw/https/v.example/v", {{"Referer", "https://x/"}, {"X-Bad", "a\r\nHost: evil"}}, true},
      {"https://a.example/a", {{"Bad\nName", "v"}}, false},
      {"https://third.example/ignored", {}, false}};
  auto got = server::ffmpeg_args(e, caps());
  auto want = cat({kHead,
                   {"-protocol_whitelist",
                    "http,tcp,hls,crypto,data",
                    "-reconnect",
                    "1",
                    "-reconnect_streamed",
                    "1",
                    "-reconnect_delay_max",
                    "5",
                    "-rw_timeout",
                    "20000000",
                    "-headers",
                    "Referer: https://x/\r\n",
                    "-ss",
                    "5.000",
                    "-thread_queue_size",
                    "1024",
                    "-probesize",
                    "20000000",
                    "-i",
                    "http://127.0.0.1:9/g/pw/https/v.example/v",
                    "-protocol_whitelist",
                    "http,https,tls,tcp,crypto,hls,data",
                    "-reconnect",
                    "1",
                    "-reconnect_streamed",
                    "1",
                    "-reconnect_delay_max",
                    "5",
                    "-rw_timeout",
                    "20000000",
                    "-ss",
                    "5.000",
                    "-thread_queue_size",
                    "1024",
                    "-probesize",
                    "20000000",
                    "-i",
                    "https://a.example/a",
                    "-map",
                    "0:V:0?",
                    "-map",
                    "1:a:0?",
                    "-sn",
                    "-dn",
                    "-map_metadata",
                    "-1",
                    "-vf",
                    "scale='min(3840,iw)':-2:flags=bicubic"},
                   tools::video_encoder_args("libx264", 2),
                   {"-g", "60"},
                   kMp4Out});
  EXPECT_EQ(got.args, want);  // no -hwaccel for remote entries, third source ignored

  // A single remux source with no headers, no start and no boost gets only the base input options,
  // audio from input 0 and copied video.
  StreamEntry one;
  one.mode = "remux";
  one.sources = std::vector<StreamSource>{{"http://127.0.0.1:9/g/pw/http/h/x", {}, true}};
  got = server::ffmpeg_args(one, caps());
  EXPECT_EQ(got.args, cat({kHead,
                           {"-protocol_whitelist",
                            "http,tcp,hls,crypto,data",
                            "-reconnect",
                            "1",
                            "-reconnect_streamed",
                            "1",
                            "-reconnect_delay_max",
                            "5",
                            "-rw_timeout",
                            "20000000",
                            "-i",
                            "http://127.0.0.1:9/g/pw/http/h/x",
                            "-map",
                            "0:V:0?",
                            "-map",
                            "0:a:0?",
                            "-sn",
                            "-dn",
                            "-map_metadata",
                            "-1",
                            "-c:v",
                            "copy"},
                           kMp4Out}));
}

// header_is_safe rejects a CR or LF in either the name or the value.
TEST(Convert, HeaderSafety) {
  EXPECT_TRUE(server::header_is_safe({"Referer", "https://x/"}));
  EXPECT_FALSE(server::header_is_safe({"A", "b\r"}));
  EXPECT_FALSE(server::header_is_safe({"A", "b\nc"}));
  EXPECT_FALSE(server::header_is_safe({"A\r", "b"}));
}

// A local entry gives leave. Two sources both flagged true give guard. A true and a false source
// give clear. A single false source gives leave.
TEST(Convert, ProxyEnvironment) {
  StreamEntry e = local("remux");
  EXPECT_EQ(server::proxy_env_for(e), server::ProxyEnv::leave);
  e.sources = std::vector<StreamSource>{{"u", {}, true}, {"v", {}, true}};
  EXPECT_EQ(server::proxy_env_for(e), server::ProxyEnv::guard);
  e.sources = std::vector<StreamSource>{{"u", {}, true}, {"v", {}, false}};
  EXPECT_EQ(server::proxy_env_for(e), server::ProxyEnv::clear);
  e.sources = std::vector<StreamSource>{{"u", {}, false}};
  EXPECT_EQ(server::proxy_env_for(e), server::ProxyEnv::leave);
}

// No input gives 512 MiB. 1 GiB gives 256 MiB, 8 GiB gives 1 GiB and 64 GiB gives 2 GiB.
// read_ahead_budget, which takes no argument, is only checked to fall within 256 MiB to 2 GiB.
TEST(ReadAhead, Budget) {
  EXPECT_EQ(server::read_ahead_budget_from(std::nullopt), 512ull << 20);
  EXPECT_EQ(server::read_ahead_budget_from(1ull << 30), 256ull << 20);
  EXPECT_EQ(server::read_ahead_budget_from(8ull << 30), 1ull << 30);
  EXPECT_EQ(server::read_ahead_budget_from(64ull << 30), 2ull << 30);
  auto b = server::read_ahead_budget();
  EXPECT_GE(b, 256ull << 20);
  EXPECT_LE(b, 2ull << 30);
}

TEST(Origins, EchoOnlyTheShellOrigins) {
  EXPECT_EQ(server::allow_origin_for(std::nullopt), "http://ovs.localhost");
  EXPECT_EQ(server::allow_origin_for("ovs://localhost"), "ovs://localhost");
  EXPECT_EQ(server::allow_origin_for("https://ovs.localhost"), "https://ovs.localhost");
  EXPECT_EQ(server::allow_origin_for("http://ovs.localhost"), "http://ovs.localhost");
  EXPECT_EQ(server::allow_origin_for("https://evil.example"), "http://ovs.localhost");
  EXPECT_EQ(server::allow_origin_for("ovs://localhost/"), "http://ovs.localhost");
  EXPECT_EQ(server::allow_origin_for("OVS://localhost"), "http://ovs.localhost");
}

}  // namespace
