// Speech recognition end to end: real ffmpeg on an espeak-ng fixture (speech at known
// offsets mixed with silence), the stand-in transcriber speaking whisper's command line,
// and the pure steps (language choice, silences, SRT cleaning, paths) as tables.
#include <gtest/gtest.h>

#include <thread>

#include "../standins/ai_rig.h"
#include "lib/busy.h"
#include "lib/dispatch.h"

namespace rig {
// Gives the rig namespace a dns() that returns no resolver for this test binary.
Dns* dns() { return nullptr; }
}  // namespace rig

namespace {

namespace fs = std::filesystem;
using airig::Events;

// A single 50,000-byte model that the "base" row serves and pins.
const std::string kModel = airig::model_bytes(50'000, 5);

// Runs cmd through the shell and returns std::system's status; callers expect 0 on success.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// 30 s of sound: "hello world" spoken at 5 s and at 20 s, silence elsewhere.
const std::string& speech_fixture() {
  // Static state means the fixture is built at most once per process and shared by every test that
  // uses it.
  static testutil::TempDir dir;
  static std::string path = dir / "talk.m4a";
  if (!fs::exists(path)) {
    std::string words = dir / "words.wav";
    // espeak-ng writes the spoken phrase to a WAV file that the mix step then uses twice.
    EXPECT_EQ(sh("espeak-ng -w '" + words + "' 'hello world, this is a test of speech' 2>/dev/null"), 0);
    // Mixes an endless silent mono source at 22050 Hz with two copies of the phrase, delayed 5000
    // ms and 20000 ms; duration=first follows the silent input, -t 30 cuts the result to 30 s, and
    // normalize=0 keeps the phrase at full level.
    EXPECT_EQ(sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i anullsrc=r=22050:cl=mono -i '" + words +
                 "' -filter_complex '[1]asplit[x][y];[x]adelay=5000[a];[y]adelay=20000[b];"
                 "[0][a][b]amix=inputs=3:duration=first:normalize=0' -t 30 -c:a aac '" +
                 path + "'"),
              0);
  }
  return path;
}

struct Rig {
  airig::DataHome home;
  airig::Host host;
  std::string archive = airig::zip_of({{"Release/whisper-cli", STANDIN_WHISPER}});
  asr::AsrEngine engine;
  testutil::TempDir scratch;
  // Names of the variables set through set(), so the destructor can unset each one and no later
  // test inherits a STANDIN_ setting.
  std::vector<std::string> env;

  Rig() {
    host.put("/rel/w.zip", archive);
    host.put("/m/ggml-base.bin", kModel);
    engine.release_host = host.url();
    engine.build = {"/rel/w.zip", "whisper-bin-x64.zip", 40u << 20, "b4938", platform::sha256_hex(archive)};
    engine.model_base = host.url() + "/m";
    engine.models = {{"small", "ggml-small-q5_1.bin", 1, std::string(64, '0')},
                     {"base", "ggml-base.bin", kModel.size(), platform::sha256_hex(kModel)}};
    engine.download = airig::quick_download();
    set("STANDIN_LOG", scratch / "whisper.log");
    // Clears the process-wide cancel flag, since an earlier test may have left it raised.
    asr::CANCEL = false;
  }
  ~Rig() {
    for (const auto& n : env) ::unsetenv(n.c_str());
  }
  void set(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
    env.emplace_back(name);
  }
  std::string dir() const { return home.tools() + "/whisper"; }
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::istringstream in(testutil::read_file(scratch / "whisper.log"));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
};

// Keeps only the run stages, as "stage pct" strings, and leaves out the engine and model stages,
// which depend on what was already installed.
std::vector<std::string> stages(Events& ev) {
  std::vector<std::string> out;
  for (const auto& e : ev.of("asr-progress")) {
    auto j = shell::json::parse(e);
    if (j["stage"] != "engine" && j["stage"] != "model")
      out.push_back(j["stage"].get<std::string>() + " " + std::to_string(j["pct"].get<int>()));
  }
  return out;
}

TEST(AsrRun, SpeechBecomesCuesAndSilenceIsDropped) {
  Rig r;
  Events ev;
  // "auto" sends the job through language detection before transcription.
  auto got = asr::run(ev.app, speech_fixture(), "base", "auto", r.engine);
  ASSERT_TRUE(got) << got.error();
  // Two spoken stretches; the cue the transcriber invented in the long silence is gone.
  EXPECT_EQ(got->find("Thank you."), std::string::npos) << *got;
  // The first cue starts at 5 s and the second at 20 s, matching where the phrase was placed in
  // the fixture.
  EXPECT_TRUE(got->starts_with("1\n00:00:05")) << *got;
  EXPECT_NE(got->find("\n\n2\n00:00:20"), std::string::npos) << *got;
  EXPECT_EQ(got->find("\n\n3\n"), std::string::npos) << *got;
  EXPECT_TRUE(got->ends_with("speech\n\n"));
  // The result has no carriage returns even if the transcriber writes CRLF.
  EXPECT_EQ(got->find('\r'), std::string::npos);

  // The full sequence of stages and percentages is fixed here, so adding or reordering a progress
  // event breaks this check.
  EXPECT_EQ(stages(ev), (std::vector<std::string>{"audio 0", "ai 0", "ai 0", "ai 40", "ai 80", "ai 100", "done 100"}));
  // A 30 s file is detected from one sample; the transcriber gets its language, relative
  // paths, and runs in its own folder.
  auto runs = r.runs();
  // Exactly two invocations take place: one detection run on a single sample, then the
  // transcription.
  ASSERT_EQ(runs.size(), 2u);
  std::string cwd = "cwd=" + r.dir() + "/bin/Release ";
  // Paths are relative to the transcriber's own folder (../../ leads back to the whisper folder),
  // and -dl asks for detection only.
  EXPECT_TRUE(runs[0].starts_with(cwd + "-m ../../ggml-base.bin -f ../../work/sample0.wav -dl -t ")) << runs[0];
  // The transcription run gets the detected language as -l en and writes SRT output through -of.
  EXPECT_TRUE(runs[1].starts_with(cwd + "-m ../../ggml-base.bin -f ../../work/audio.wav -l en -t ")) << runs[1];
  EXPECT_TRUE(runs[1].ends_with(" -pp -osrt -of ../../work/out")) << runs[1];
  // Work files are gone, the folder stays; nothing runs, nothing is counted busy.
  EXPECT_TRUE(fs::is_directory(r.dir() + "/work"));
  // The work folder is kept but emptied after the job.
  EXPECT_TRUE(fs::is_empty(r.dir() + "/work"));
  EXPECT_EQ(lib::busy_tasks(), 0u);
  // No child process may outlive the job; the helper waits up to 5 and returns any processes still
  // left.
  EXPECT_TRUE(testutil::wait_no_children(5).empty());

  // A given language skips detection.
  auto again = asr::run(ev.app, speech_fixture(), "base", "EN-us", r.engine);
  ASSERT_TRUE(again);
  EXPECT_EQ(r.runs().size(), 3u);
  EXPECT_NE(r.runs()[2].find(" -l en "), std::string::npos);
}

TEST(AsrRun, Failures) {
  Rig r;
  Events ev;
  testutil::TempDir dir;
  std::string silent_video = dir / "video.mp4";
  // A one-second video with no audio stream (-an) should produce the "no audio" error.
  ASSERT_EQ(sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=d=1:s=64x48 -an '" + silent_video + "'"), 0);
  std::string broken = dir / "broken.mp3";
  // A file with a media extension but unreadable contents should fail in the audio step, not in
  // the path checks.
  testutil::write_file(broken, "not sound at all");

  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {dir / "missing.mp4", "no file"},
      {silent_video, "no audio"},
      {broken, "audio failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = asr::run(ev.app, c.path, "base", "en", r.engine);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
  r.set("STANDIN_EXIT", "5");
  auto got = asr::run(ev.app, speech_fixture(), "base", "en", r.engine);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "whisper exit 5");
  EXPECT_TRUE(fs::is_empty(r.dir() + "/work"));
  EXPECT_EQ(lib::busy_tasks(), 0u);
}

// Uses no rig and no engine: both bad paths must be rejected by the command's argument checks
// before any install or audio work.
TEST(AsrRun, CommandChecksComeFirst) {
  airig::DataHome home;
  Events ev;
  struct Case {
    const char* path;
    const char* error;
  };
  const Case cases[] = {{"/tmp/notes.txt", "not a media file"}, {"//server/share/a.mp4", "network path"}};
  for (const auto& c : cases) {
    shell::Invoke inv;
    inv.command = "asr_run";
    inv.body = shell::json{{"path", c.path}, {"model", "small"}, {"lang", "auto"}};
    inv.app = ev.app;
    // run_with_args dispatches the invoke with its JSON body to the command, which is how the
    // front end calls it.
    auto got = lib::run_with_args(asr::cmd_asr_run, inv);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(AsrRun, CancelEndsTheTranscriberAndASecondJobIsBusy) {
  Rig r;
  Events ev;
  // STANDIN_HANG keeps the transcriber running until it is cancelled.
  r.set("STANDIN_HANG", "1");
  std::expected<std::string, std::string> first;
  std::thread job([&] { first = asr::run(ev.app, speech_fixture(), "base", "en", r.engine); });
  // Wait for the transcriber's first percent.
  for (;;) {
    auto s = stages(ev);
    if (std::find(s.begin(), s.end(), "ai 0") != s.end() && s.size() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A second job started while the first runs is refused as "busy" and does not add to the busy
  // count.
  auto second = asr::run(ev.app, speech_fixture(), "base", "en", r.engine);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "busy");
  EXPECT_EQ(lib::busy_tasks(), 1u);
  asr::cancel();
  job.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "cancelled");
  // Cancelling ends the transcriber's process, clears the work files and releases the busy count.
  EXPECT_TRUE(testutil::wait_no_children(5).empty());
  EXPECT_TRUE(fs::is_empty(r.dir() + "/work"));
  EXPECT_EQ(lib::busy_tasks(), 0u);
}

TEST(AsrSteps, LanguageCodes) {
  // Region suffixes with - or _ are dropped and case is folded; "hi", the empty string and "auto"
  // all map to auto, so not every two-letter code is kept.
  const std::pair<const char*, const char*> cases[] = {{"EN-us", "en"}, {"en_GB", "en"},  {"ko", "ko"}, {"hi", "auto"},
                                                       {"", "auto"},    {"auto", "auto"}, {"NL", "nl"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(asr::normalise_language(in), want) << in;
}

TEST(AsrSteps, DetectionSamplesAndChoice) {
  // The offsets are fixed values; the third can be below the second, as 12 < 16 for a 46 s file.
  EXPECT_EQ(asr::sample_offsets(100), (std::vector<std::uint64_t>{20, 50, 56}));
  EXPECT_EQ(asr::sample_offsets(46), (std::vector<std::uint64_t>{9, 16, 12}));
  using S = std::vector<std::pair<std::string, float>>;
  // When two languages have equal scores, ko is picked here.
  EXPECT_EQ(asr::pick_language(S{{"en", 0.6f}, {"ko", 0.6f}}), "ko");
  // Two en samples at 0.4 beat one ko at 0.7, so repeated detections outweigh a single higher
  // score.
  EXPECT_EQ(asr::pick_language(S{{"en", 0.4f}, {"ko", 0.7f}, {"en", 0.4f}}), "en");
  EXPECT_EQ(asr::pick_language(S{}), std::nullopt);

  struct Case {
    const char* text;
    std::optional<std::pair<std::string, float>> want;
  };
  // The code must be two or three letters ("e" and "engl" fail), and a missing or unreadable
  // probability becomes 0.5.
  const Case cases[] = {
      {"whisper_full: auto-detected language: en (p = 0.970000)\n", std::pair<std::string, float>{"en", 0.97f}},
      {"auto-detected language:   ja\n", std::pair<std::string, float>{"ja", 0.5f}},
      {"auto-detected language: haw (p = x)", std::pair<std::string, float>{"haw", 0.5f}},
      {"auto-detected language: e (p = 0.9)", std::nullopt},
      {"auto-detected language: engl (p = 0.9)", std::nullopt},
      {"nothing here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asr::parse_detection(c.text), c.want) << c.text;
}

TEST(AsrSteps, SilencesAndCleaning) {
  // A negative start is clamped to 0, an end with no open start is ignored, and a start with no
  // end stays open to the end.
  auto s = asr::parse_silences(
      "[silencedetect @ 0x1] silence_start: -0.02\n[silencedetect @ 0x1] silence_end: 4.5 | silence_duration: 4.5\n"
      "silence_end: 6 | stray end\nsilence_start: 9.5\nsilence_end: 12.5 | silence_duration: 3\nsilence_start: 28\n");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].start, 0);
  EXPECT_EQ(s[0].end, 4.5);
  EXPECT_EQ(s[1].start, 9.5);
  EXPECT_EQ(s[2].end, std::numeric_limits<double>::max());

  // CRLF and LF blocks are mixed; the cases are one cue wholly inside the 9.5–12.5 silence, one
  // cue with a second line, one cue with no text, one using '.' in the time, and one block with no
  // time line.
  std::string srt =
      "1\r\n00:00:10,000 --> 00:00:12,000\r\nin silence\r\n\r\n"
      "7\n00:00:12,000 --> 00:00:13,000\nhalf in silence\nsecond line\n\n"
      "x\n00:00:20,000 --> 00:00:21,000\n\n"
      "bad\n00:00:20.000 --> 00:00:21,000\nno comma\n\n"
      "no time line\n\n";
  // Cues are renumbered from 1; the cue inside silence, the dotted time and the block with no time
  // are dropped, while the 12–13 s cue (only half in silence) and the empty-text cue stay.
  EXPECT_EQ(asr::clean_srt(srt, s),
            "1\n00:00:12,000 --> 00:00:13,000\nhalf in silence\nsecond line\n\n2\n00:00:20,000 --> 00:00:21,000\n\n\n");
  // 70 % inside silence is kept, 80 % is dropped.
  std::vector<asr::Silence> seven{{0, 7}};
  EXPECT_NE(asr::clean_srt("1\n00:00:00,000 --> 00:00:10,000\nx\n", seven), "");
  std::vector<asr::Silence> eight{{0, 8}};
  EXPECT_EQ(asr::clean_srt("1\n00:00:00,000 --> 00:00:10,000\nx\n", eight), "");
  // 1 h 2 min 3.5 s gives 3723.5; surrounding spaces are allowed, but a time with only two fields
  // is rejected.
  EXPECT_EQ(asr::parse_srt_time(" 01:02:03,500 "), 3723.5);
  EXPECT_EQ(asr::parse_srt_time("01:02,500"), std::nullopt);
}

TEST(AsrSteps, RelativePaths) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  };
  // Shared prefixes turn into ../ steps, an equal path gives ".", and paths on different roots or
  // with a relative side come back unchanged.
  const Case cases[] = {
      {"/a/b/bin/Release", "/a/b/work/x.wav", "../../work/x.wav"},
      {"/a/b", "/a/b", "."},
      {"/a/b", "/a/b/c", "c"},
      {"/a", "/z/y", "/z/y"},
      {"rel", "/a/b", "/a/b"},
      {"/a/b", "c", "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(asr::relative_path(c.base, c.path), c.want) << c.base << " " << c.path;
  // The transcriber's thread count is kept between 2 and 8 whatever the machine has.
  unsigned t = asr::transcriber_threads();
  EXPECT_GE(t, 2u);
  EXPECT_LE(t, 8u);
}

}  // namespace
