// Audio levels and subtitle extraction against real ffmpeg on fixtures made here, and a
// scripted stand-in ffmpeg where a slow or odd decoder is needed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "levels/levels.h"
#include "lib/lib.h"
#include "test_util.h"
#include "tools/tools.h"

namespace {

using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

// Writes v little-endian, lowest byte first, as the RIFF format requires. For example, 16 becomes
// the bytes 10 00 00 00.
void put_u32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}

// Headerless little-endian 16-bit samples. The uint16 cast keeps the two's complement bits, so
// -8192 is written as the bytes 00 E0.
std::string pcm(const std::vector<std::int16_t>& samples) {
  std::string data;
  for (auto v : samples) put_u16(data, static_cast<std::uint16_t>(v));
  return data;
}

// A PCM WAV file: 16-bit mono at 8000 samples per second, exactly the samples given.
std::string wav(const std::vector<std::int16_t>& samples) {
  std::string data = pcm(samples);
  std::string w = "RIFF";
  // The RIFF size counts everything after this field: "WAVE" (4), the fmt chunk (8 + 16) and the
  // data chunk header (8) make 36, plus the sample bytes.
  put_u32(w, static_cast<std::uint32_t>(36 + data.size()));
  w += "WAVEfmt ";
  put_u32(w, 16);
  put_u16(w, 1);  // PCM
  put_u16(w, 1);  // mono
  put_u32(w, 8000);
  // Byte rate is 8000 samples per second times 2 bytes. Block align is 2 bytes per frame, and each
  // sample has 16 bits.
  put_u32(w, 16000);
  put_u16(w, 2);
  put_u16(w, 16);
  w += "data";
  put_u32(w, static_cast<std::uint32_t>(data.size()));
  return w + data;
}

std::vector<std::int16_t> constant(std::size_t n, std::int16_t v) { return std::vector<std::int16_t>(n, v); }
std::vector<std::int16_t> square(std::size_t n) {
  std::vector<std::int16_t> s(n);
  // Period of 40 samples: 0 to 19 are -32767 and 20 to 39 are +32767. Every sample has magnitude
  // 32767, so a block's RMS is 32767/32768 whatever the phase.
  for (std::size_t i = 0; i < n; ++i) s[i] = (i / 20) % 2 ? 32767 : -32767;
  return s;
}
void append(std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b) { a.insert(a.end(), b.begin(), b.end()); }

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Signal 0 delivers nothing. kill only reports whether the pid can still be signalled.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits until a file exists (the stand-in ffmpeg writes one when it starts).
bool wait_for_file(const std::string& path) {
  // Up to 3000 polls 10 ms apart, about 30 s. It requires a non-empty file, so a file the script
  // has created but not yet written is not taken as started.
  for (int i = 0; i < 3000; ++i) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Builds the Invoke a handler receives: the command name and its JSON body.
shell::Invoke call(std::string cmd, shell::json args) {
  shell::Invoke inv;
  inv.command = std::move(cmd);
  inv.body = std::move(args);
  return inv;
}

class Levels : public ::testing::Test {
 protected:
  TempDir dir;
  void TearDown() override { tools::set_tool_dir(""); }
  // Installs a stand-in "ffmpeg" script for this test.
  void fake_ffmpeg(const std::string& script) {
    // The script is written executable into dir/bin, and set_tool_dir makes levels start it
    // instead of the system ffmpeg.
    std::string bin = dir / "bin";
    ::mkdir(bin.c_str(), 0755);
    write_file(bin + "/ffmpeg", "#!/bin/sh\n" + script, true);
    tools::set_tool_dir(bin);
  }
};

// ---------------------------------------------------------------------------
// Values

TEST_F(Levels, OneAndAHalfTenthsGiveTenFullBlocksAndAShortOne) {
  // 1.05 s at 8 kHz: ten blocks of 800 samples and a last block of 400.
  std::string f = dir / "tone.wav";
  ASSERT_EQ(0, sh("ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:sample_rate=8000:duration=1.05 "
                  "-ac 1 -ar 8000 -c:a pcm_s16le '" +
                  f + "'"));
  // 1.05 s at 8000 Hz is 8400 samples: ten blocks of 800 plus one of 400, giving 11 values.
  auto v = levels::compute_levels(f);
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->size(), 11u);
  // A sine of amplitude 1/8 has an RMS of 1/(8*sqrt 2) over whole periods.
  for (float x : *v) EXPECT_NEAR(x, 0.125 / std::sqrt(2.0), 0.01);
}

// One value per 800-sample block (0.1 s), the RMS of samples scaled by 1/32768. A constant block's
// RMS is its magnitude, so 16384 gives exactly 0.5 and -8192 gives exactly 0.25.
TEST_F(Levels, ValuesAreTheRmsOfEachBlock) {
  std::vector<std::int16_t> s;
  append(s, constant(800, 0));      // digital silence
  append(s, square(800));           // full-scale square wave
  append(s, constant(800, 16384));  // half scale: exactly 0.5
  append(s, constant(800, -8192));  // a quarter, negative
  // A trailing block of only 100 samples still yields its own value rather than being dropped.
  append(s, constant(100, 32767));  // a short last block
  std::string f = dir / "blocks.wav";
  write_file(f, wav(s));
  auto v = levels::compute_levels(f);
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->size(), 5u);
  EXPECT_EQ((*v)[0], 0.0f);
  EXPECT_NEAR((*v)[1], 32767.0 / 32768.0, 1e-6);
  EXPECT_EQ((*v)[2], 0.5f);
  EXPECT_EQ((*v)[3], 0.25f);
  EXPECT_NEAR((*v)[4], 32767.0 / 32768.0, 1e-6);
}

TEST_F(Levels, BlocksAreFilledAcrossPartialPipeReads) {
  // The decoder hands out its output in pieces of 700 bytes with pauses, so that most
  // blocks arrive in three reads.
  std::vector<std::int16_t> s;
  // A 1600-byte block spans offsets that cross the 700 and 1400 boundaries, so it is assembled
  // from three reads.
  append(s, constant(800, 16384));
  append(s, constant(800, 8192));
  append(s, constant(800, 4096));
  append(s, constant(300, 16384));
  std::string raw = dir / "raw.s16";
  write_file(raw, pcm(s));
  // Seven 700-byte pieces carry 4900 bytes, or 2450 samples. That makes three full blocks plus a
  // last block of 50 samples at 16384, which is still 0.5.
  fake_ffmpeg("i=0\nwhile [ $i -lt 7 ]; do dd if='" + raw +
              "' bs=700 skip=$i count=1 status=none; sleep 0.05; i=$((i+1)); done\n");
  std::string media = dir / "a.wav";
  write_file(media, "x");
  auto v = levels::compute_levels(media);
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->size(), 4u);
  EXPECT_EQ((*v)[0], 0.5f);
  EXPECT_EQ((*v)[1], 0.25f);
  EXPECT_EQ((*v)[2], 0.125f);
  EXPECT_EQ((*v)[3], 0.5f);
}

TEST_F(Levels, StopsAtSixHoursOfValuesAndEndsTheDecoder) {
  // A decoder that never ends: the limit ends the run and the decoder goes with it.
  std::string pidfile = dir / "pid";
  // exec makes the recorded pid the decoder itself, so the check below tests the process that was
  // reading /dev/zero.
  fake_ffmpeg("echo $$ > '" + pidfile + "'\nexec cat /dev/zero\n");
  std::string media = dir / "endless.mkv";
  write_file(media, "x");
  auto v = levels::compute_levels(media);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->size(), levels::kMaxValues);
  pid_t pid = std::stoi(read_file(pidfile));
  EXPECT_FALSE(alive(pid));
}

// 7200 s at ten blocks per second gives 72000 values. The last one, index 71999, is silence.
TEST_F(Levels, TwoHoursOfSoundGive72000Values) {
  std::string f = dir / "long.flac";
  ASSERT_EQ(0, sh("ffmpeg -nostdin -loglevel error -f lavfi -i anullsrc=r=8000:cl=mono -t 7200 -c:a flac '" + f + "'"));
  auto v = levels::compute_levels(f);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->size(), 72000u);
  EXPECT_EQ((*v)[71999], 0.0f);
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(Levels, FileWithoutSoundGivesNoAudio) {
  // A video-only file, so there is no audio stream to decode.
  std::string f = dir / "silent.mkv";
  ASSERT_EQ(0, sh("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=duration=0.5:size=64x48:rate=10 "
                  "-c:v mpeg4 '" +
                  f + "'"));
  auto v = levels::compute_levels(f);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "no audio");
}

TEST_F(Levels, MissingOrFolderGivesNoFile) {
  std::string folder = dir / "folder.mp4";
  ::mkdir(folder.c_str(), 0755);
  // A folder named like media and a path that does not exist both answer "no file".
  for (const std::string& p : {folder, dir / "missing.mp4"}) {
    auto v = levels::compute_levels(p);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), "no file") << p;
  }
}

TEST_F(Levels, StartFailureGivesTheSystemText) {
  std::string bin = dir / "bin";
  ::mkdir(bin.c_str(), 0755);
  // The file is written with executable set to false, so starting it fails with EACCES. The error
  // is the system text followed by "(os error 13)".
  write_file(bin + "/ffmpeg", "not a program", false);  // present but not executable
  tools::set_tool_dir(bin);
  std::string media = dir / "a.mp3";
  write_file(media, "x");
  auto v = levels::compute_levels(media);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "Permission denied (os error 13)");
}

// Runs a computation on a thread of its own; get() waits for it and answers its result.
template <class T>
class InBackground {
 public:
  // result_ is declared before thread_, so the optional is already constructed when the thread
  // begins writing into it.
  template <class F>
  explicit InBackground(F fn) : thread_([this, fn] { store(fn); }) {}
  // Joins when get() was never reached, for example after a failed ASSERT. Destroying a joinable
  // std::thread would call std::terminate.
  ~InBackground() {
    if (thread_.joinable()) thread_.join();
  }
  // get may be called only once, since it joins the thread.
  T get() {
    thread_.join();
    return take();
  }

 private:
  // Kept out of line: inlined into the thread's entry, GCC 12 reports a false
  // -Wfree-nonheap-object on the moved-from result.
  template <class F>
  [[gnu::noinline]] void store(const F& fn) {
    result_.emplace(fn());
  }
  // Only valid after the join, when store has filled result_.
  T take() { return std::move(*result_); }

  std::optional<T> result_;
  std::thread thread_;
};

TEST_F(Levels, CancelStopsEveryRunningComputationAndItsDecoder) {
  std::string pidfile = dir / "pid";
  // Slow: one block every 100 ms, for far longer than the test.
  fake_ffmpeg("echo $$ > '" + pidfile + "'\nwhile true; do head -c 1600 /dev/zero; sleep 0.1; done\n");
  std::string media = dir / "slow.mp4";
  write_file(media, "x");
  // A running computation counts as one busy task, and it must stop counting once it has been
  // stopped.
  std::uint64_t busy_before = lib::busy_tasks();
  InBackground<decltype(levels::compute_levels(media))> run([&] { return levels::compute_levels(media); });
  // Waiting for the pid file means the cancel arrives while the decoder is already running.
  ASSERT_TRUE(wait_for_file(pidfile));
  EXPECT_EQ(lib::busy_tasks(), busy_before + 1);
  auto inv = call("audio_levels_cancel", nullptr);
  // Cancelling stops every running computation. The command answers the JSON text null.
  auto answer = lib::run_with_args(levels::cmd_audio_levels_cancel, inv);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "null");
  auto v = run.get();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "stopped");
  EXPECT_FALSE(alive(std::stoi(read_file(pidfile))));
  EXPECT_EQ(lib::busy_tasks(), busy_before);

  // A later computation is not affected by the earlier cancel.
  std::string f = dir / "after.wav";
  write_file(f, wav(constant(800, 16384)));
  tools::set_tool_dir("");
  auto later = levels::compute_levels(f);
  ASSERT_TRUE(later) << later.error();
  // 800 samples of 16384 give one block of 0.5, which shows the earlier cancel does not carry over
  // to new runs.
  EXPECT_EQ(*later, std::vector<float>{0.5f});
}

TEST_F(Levels, CancelWhileTheDecoderIsSilent) {
  // A decoder that produces nothing at all must not hold the cancel back.
  std::string pidfile = dir / "pid";
  fake_ffmpeg("echo $$ > '" + pidfile + "'\nexec sleep 600\n");
  std::string media = dir / "stall.mp4";
  write_file(media, "x");
  InBackground<decltype(levels::compute_levels(media))> run([&] { return levels::compute_levels(media); });
  ASSERT_TRUE(wait_for_file(pidfile));
  // Bumping LEVELS_GENERATION directly is enough to stop the run. The decoder writes nothing, so
  // the stop cannot depend on data arriving.
  levels::LEVELS_GENERATION.fetch_add(1);
  auto v = run.get();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "stopped");
}

// ---------------------------------------------------------------------------
// JSON of the values

TEST(LevelsJson, ShortestFloatText) {
  EXPECT_EQ(levels::levels_json({}), "[]");
  EXPECT_EQ(levels::levels_json({0.0f, 0.1f, 0.5f, 1.0f}), "[0,0.1,0.5,1]");
  // Every value reads back as the same 32-bit float.
  std::vector<float> v{0.99996948f, 3.0517578e-05f, 0.0883883f, 1.0f / 3.0f};
  auto j = shell::json::parse(levels::levels_json(v));
  ASSERT_EQ(j.size(), v.size());
  // Parsed through double and narrowed back to float, each value must compare exactly equal.
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(static_cast<float>(j[i].get<double>()), v[i]);
  EXPECT_EQ(levels::levels_json({0.1f}).size(), 5u);  // "[0.1]", not 0.10000000149011612
}

// ---------------------------------------------------------------------------
// Commands

TEST_F(Levels, CommandChecksThePathFirst) {
  std::string text = dir / "notes.txt";
  write_file(text, "hello");
  // Each path is tried on both commands. extract_subtitle reports a missing file as "file not
  // found" where audio_levels says "no file".
  struct Case {
    shell::json args;
    std::string error;
  } cases[] = {
      {{{"path", text}}, "not a media file"},
      {{{"path", dir / "noext"}}, "not a media file"},
      {{{"path", "\\\\server\\share\\a.mp4"}}, "network path"},
      {{{"path", dir / "folder.mp4"}}, "no file"},
  };
  ::mkdir((dir / "folder.mp4").c_str(), 0755);
  for (auto& c : cases) {
    auto inv = call("audio_levels", c.args);
    auto a = lib::run_with_args(levels::cmd_audio_levels, inv);
    ASSERT_FALSE(a) << c.args.dump();
    EXPECT_EQ(a.error(), c.error) << c.args.dump();
    auto inv2 = call("extract_subtitle", {{"path", c.args["path"]}, {"index", 0}});
    auto b = lib::run_with_args(levels::cmd_extract_subtitle, inv2);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), c.error == "no file" ? "file not found" : c.error);
  }
  // A body without the path key fails too.
  auto missing = call("audio_levels", shell::json::object());
  EXPECT_FALSE(lib::run_with_args(levels::cmd_audio_levels, missing));
}

TEST_F(Levels, CommandAnswersTheValuesAsJson) {
  std::string f = dir / "half.wav";
  // 1000 samples make a full block of 800 and a short block of 200, both 0.5.
  write_file(f, wav(constant(1000, 16384)));
  auto inv = call("audio_levels", {{"path", f}});
  auto a = lib::run_with_args(levels::cmd_audio_levels, inv);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, "[0.5,0.5]");
}

// ---------------------------------------------------------------------------
// Subtitle extraction

class Extraction : public Levels {};

TEST_F(Extraction, SubRipOfAnEmbeddedStream) {
  std::string srt = dir / "in.srt";
  write_file(srt,
             "1\n00:00:00,500 --> 00:00:01,500\nHello there\n\n"
             "2\n00:00:02,000 --> 00:00:03,000\n字幕のテスト\n\n");
  std::string mkv = dir / "movie.mkv";
  // The mkv holds the audio as stream 0 and the SRT as stream 1, which the call below selects with
  // index 1.
  ASSERT_EQ(0, sh("ffmpeg -nostdin -loglevel error -f lavfi -t 4 -i anullsrc=r=8000:cl=mono -i '" + srt +
                  "' -map 0 -map 1 -c:a pcm_s16le -c:s srt -t 4 '" + mkv + "'"));
  auto inv = call("extract_subtitle", {{"path", mkv}, {"index", 1}});
  auto a = lib::run_with_args(levels::cmd_extract_subtitle, inv);
  ASSERT_TRUE(a) << a.error();
  std::string text = shell::json::parse(*a).get<std::string>();
  EXPECT_NE(text.find("00:00:00,500 --> 00:00:01,500"), std::string::npos) << text;
  EXPECT_NE(text.find("Hello there"), std::string::npos);
  EXPECT_NE(text.find("字幕のテスト"), std::string::npos);

  // An index that names no stream: ffmpeg's own complaint, at most 300 characters.
  auto bad = levels::extract_subtitle_srt(mkv, 7);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
  EXPECT_LE(bad.error().size(), 300u);
  // No other extraction ran, so the failure is ffmpeg's own complaint and not a supersede.
  EXPECT_NE(bad.error(), "superseded");
}

TEST_F(Extraction, MissingFile) {
  auto r = levels::extract_subtitle_srt(dir / "gone.mkv", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "file not found");
}

TEST_F(Extraction, ANewerExtractionSupersedesTheOlder) {
  // The stand-in is slow for a file named slow.mkv and answers at once otherwise.
  std::string marker = dir / "started";
  // The script matches its whole argument list. A slow.mkv run writes the marker and sleeps, and
  // any other run prints a fixed SRT at once.
  fake_ffmpeg("case \"$*\" in *slow.mkv*) echo 1 > '" + marker +
              "'; exec sleep 600;; esac\nprintf '1\\n00:00:01,000 --> 00:00:02,000\\nfast\\n\\n'\n");
  std::string slow = dir / "slow.mkv", fast = dir / "fast.mkv";
  write_file(slow, "x");
  write_file(fast, "x");
  auto first = std::async(std::launch::async, [&] { return levels::extract_subtitle_srt(slow, 2); });
  ASSERT_TRUE(wait_for_file(marker));
  // Starting this extraction while the first is still waiting makes the first answer "superseded".
  // This one completes normally.
  auto second = levels::extract_subtitle_srt(fast, 2);
  auto older = first.get();
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error(), "superseded");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "1\n00:00:01,000 --> 00:00:02,000\nfast\n\n");
}

TEST_F(Extraction, OutputAndErrorsAreDecodedLossily) {
  fake_ffmpeg(
      "case \"$*\" in *bad.mkv*) printf 'caf\\351 ' >&2; i=0; while [ $i -lt 100 ]; do printf 'abcdef' >&2; "
      "i=$((i+1)); done; exit 1;; esac\nprintf 'ok \\377\\376 end'\n");
  std::string good = dir / "good.mkv", bad = dir / "bad.mkv";
  write_file(good, "x");
  write_file(bad, "x");
  auto r = levels::extract_subtitle_srt(good, 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
  auto e = levels::extract_subtitle_srt(bad, 0);
  ASSERT_FALSE(e);
  // 300 characters: "caf", U+FFFD, a blank and 295 letters.
  EXPECT_EQ(e.error().substr(0, 7), "caf\xEF\xBF\xBD ");
  // The limit counts characters: "caf" (3), U+FFFD (3 bytes), a blank (1) and 295 letters make 302
  // bytes for 300 characters.
  EXPECT_EQ(e.error().size(), 300u + 2);
}

TEST_F(Extraction, EmptyOutputIsAnEmptyText) {
  fake_ffmpeg("exit 0\n");
  std::string f = dir / "empty.mkv";
  write_file(f, "x");
  auto inv = call("extract_subtitle", {{"path", f}, {"index", 0}});
  auto a = lib::run_with_args(levels::cmd_extract_subtitle, inv);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, "\"\"");
}

}  // namespace
