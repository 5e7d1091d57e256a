// The live push session: the encoder's command line and progress, the encoder trial and its
// strike-off rule, the commands' refusals, and the whole path against real peers: Matroska
// slices made by ffmpeg go through push_chunk into the encoder ffmpeg and on through the key
// proxy to nginx-rtmp.
#include "push/live.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "rig.h"

namespace {

using namespace std::chrono_literals;

// Wraps the JSON arguments in an Invoke named "test" and runs the command through
// lib::run_with_args, which is why argument errors below read "for command `test`".
template <class R>
shell::Answer call(shell::Answer (*fn)(shell::Invoke&, const R&), const shell::json& args) {
  shell::Invoke inv;
  inv.command = "test";
  inv.body = args;
  return lib::run_with_args(fn, inv);
}

// Sends the bytes as a raw body rather than JSON; push_chunk refuses a JSON body with "expected
// raw bytes".
shell::Answer chunk(std::vector<std::uint8_t> bytes) {
  shell::Invoke inv;
  inv.command = "push_chunk";
  inv.body = std::move(bytes);
  return lib::run_with_args(push::cmd_push_chunk, inv);
}

// Turns an answer into one comparable string: the JSON text on success, otherwise "error: "
// followed by the error text.
std::string answer(const shell::Answer& a) { return a ? *a : "error: " + a.error(); }

// Polls every 25 ms until the limit, then checks once more so a condition that turns true right at
// the deadline still counts; returns whether it held.
bool wait_until(const std::function<bool()>& cond, std::chrono::seconds limit = 40s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return cond();
}

// Joins with single spaces and no leading or trailing space, so {"a","b"} gives "a b".
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Each case traces the clamps and the derived values. Height 2000 becomes 1080, 721 becomes 720
// and 100 becomes 360. Fps 5 becomes 15 and 61 becomes 60. Rate 20000 becomes 9000 and 10 becomes
// 1000. Bufsize is twice the rate (4500k gives 9000k) and -g is twice the fps (30 gives 60, 25
// gives 50).
TEST(PushEncoder, CommandLineClampsAndPicksOptions) {
  struct Case {
    std::string encoder;
    std::uint32_t height, fps, kbps;
    std::string picture, rate, pix;
  };
  const Case cases[] = {
      {"libx264", 720, 30, 4500, "scale=-2:720,fps=30",
       "-b:v 4500k -maxrate 4500k -bufsize 9000k -g 60 -bf 0 -pix_fmt yuv420p", "yuv420p"},
      {"libx264", 2000, 5, 20000, "scale=-2:1080,fps=15",
       "-b:v 9000k -maxrate 9000k -bufsize 18000k -g 30 -bf 0 -pix_fmt yuv420p", "yuv420p"},
      {"h264_qsv", 721, 61, 10, "scale=-2:720,fps=60",
       "-b:v 1000k -maxrate 1000k -bufsize 2000k -g 120 -bf 0 -pix_fmt nv12", "nv12"},
      {"h264_nvenc", 100, 25, 3000, "scale=-2:360,fps=25",
       "-b:v 3000k -maxrate 3000k -bufsize 6000k -g 50 -bf 0 -pix_fmt yuv420p", "yuv420p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoder + " " + std::to_string(c.height));
    // The encoder's own options sit between "-c:v name" and the rate flags; with no options, no
    // extra space is added.
    std::string line = join(push::encoder_args(c.encoder, c.height, c.fps, c.kbps));
    std::string opts = join(push::encoder_options(c.encoder));
    EXPECT_EQ(line,
              "-hide_banner -loglevel error -nostats -stats_period 1 -progress pipe:2 -fflags +genpts "
              "-thread_queue_size 512 -f matroska -i pipe:0 -map 0:v:0 -map 0:a:0? -vf " +
                  c.picture + " -c:v " + c.encoder + (opts.empty() ? "" : " " + opts) + " " + c.rate +
                  " -c:a aac -b:a 160k -ar 48000 -ac 2 -flvflags no_duration_filesize -f flv pipe:1");
    EXPECT_EQ(push::encoder_pixel_format(c.encoder), c.pix);
  }
  EXPECT_EQ(join(push::encoder_options("libx264")), "-preset veryfast -tune zerolatency");
  EXPECT_EQ(join(push::encoder_options("h264_nvenc")), "-preset p4 -tune ll -rc cbr");
  EXPECT_EQ(join(push::encoder_options("mpeg4")), "");
}

// The steps run in order on one record, so each expectation depends on the lines before it. "N/A"
// and unparsable values keep the previous number, a negative bitrate gives 0, and 1e12 saturates
// at the uint32 maximum. Recognised keys such as frame and progress leave the record unchanged. A
// line with no known key becomes the error, with each secret replaced by four bullets.
TEST(PushEncoder, ProgressLines) {
  push::SessionRecord s;
  s.secrets = {"sk_live_1234", "rtmp://example.com/live/sk_live_1234"};
  struct Step {
    std::string line;
    float fps;
    std::uint32_t kbps;
    std::string error;
  };
  const Step steps[] = {
      {"fps=29.97", 29.97f, 0, ""},
      {"bitrate= 4521.3kbits/s", 29.97f, 4521, ""},
      {"bitrate=N/A", 29.97f, 4521, ""},
      {"fps=abc", 29.97f, 4521, ""},
      {"bitrate=-5kbits/s", 29.97f, 0, ""},
      {"bitrate=1e12kbits/s", 29.97f, 4294967295u, ""},
      {"frame=120", 29.97f, 4294967295u, ""},
      {"stream_0_0_q=23.0", 29.97f, 4294967295u, ""},
      {"out_time_us=4000000", 29.97f, 4294967295u, ""},
      {"progress=continue", 29.97f, 4294967295u, ""},
      {"", 29.97f, 4294967295u, ""},
      {"Error opening output rtmp://example.com/live/sk_live_1234", 29.97f, 4294967295u,
       "Error opening output \xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"},
      {"unknown_key=sk_live_1234", 29.97f, 4294967295u, "unknown_key=\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"},
  };
  // No reset between steps; the record carries over.
  for (const auto& st : steps) {
    SCOPED_TRACE(st.line);
    push::apply_progress_line(s, st.line);
    EXPECT_EQ(s.fps, st.fps);
    EXPECT_EQ(s.kbps, st.kbps);
    EXPECT_EQ(s.error, st.error);
  }
}

TEST(PushEncoder, TrialChoosesAndNeverStrikesTheLastWorkingEncoder) {
  // "h264_nosuch" is no encoder of ffmpeg's: its trial fails at once.
  push::reset_encoder_choice({"h264_nosuch", "libx264"});
  // h264_nosuch fails its trial at once, so the next candidate is chosen.
  EXPECT_EQ(push::choose_encoder().value_or("none"), "libx264");
  EXPECT_EQ(push::encoder_choice().chosen.value_or(""), "libx264");
  // With no other candidate that works, the strike leaves libx264 chosen and the failed list
  // empty.
  push::strike_encoder("libx264");  // the only encoder that works stays chosen
  EXPECT_EQ(push::encoder_choice().chosen.value_or(""), "libx264");
  EXPECT_TRUE(push::encoder_choice().failed.empty());

  // With an untried candidate left, an early failure strikes the encoder; the trial then finds
  // nothing better and gives it its place back.
  push::reset_encoder_choice({"libx264", "h264_nosuch"});
  // Here h264_nosuch is still untried when libx264 is struck, so the strike takes effect.
  EXPECT_EQ(push::choose_encoder().value_or("none"), "libx264");
  push::strike_encoder("libx264");
  // The strike clears the choice and records the encoder as failed.
  EXPECT_FALSE(push::encoder_choice().chosen);
  EXPECT_EQ(push::encoder_choice().failed, std::vector<std::string>{"libx264"});
  // The new trial finds nothing better, picks libx264 again and empties the failed list.
  EXPECT_EQ(push::choose_encoder().value_or("none"), "libx264");
  EXPECT_TRUE(push::encoder_choice().failed.empty());

  push::reset_encoder_choice({"h264_nosuch"});
  // With no working candidate the trial fails with "no-encoder" and leaves nothing chosen.
  auto none = push::choose_encoder();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no-encoder");
  EXPECT_FALSE(push::encoder_choice().chosen);
  // The encoder choice is process-wide, so it is reset to keep it from reaching later tests.
  push::reset_encoder_choice();
}

TEST(PushCommands, RefusalsWithoutASession) {
  // With no session, status reports everything off with zero numbers and an empty target list.
  EXPECT_EQ(answer(call(push::cmd_push_status, shell::json::object())),
            R"({"on":false,"encoder":"","fps":0.0,"kbps":0,"secs":0,"err":"","targets":[]})");
  // Stopping when nothing runs is not an error.
  EXPECT_EQ(answer(call(push::cmd_push_stop, shell::json::object())), "null");
  EXPECT_EQ(answer(chunk({1, 2, 3})), "error: not-running");
  EXPECT_EQ(answer(call(push::cmd_push_chunk, {{"bytes", "x"}})), "error: expected raw bytes");
  // Without a session, a chunk one byte over kMaxChunkBytes is still refused as "too large", so
  // the size check comes before the running check.
  EXPECT_EQ(answer(chunk(std::vector<std::uint8_t>(push::kMaxChunkBytes + 1))), "error: too large");

  auto t = [](std::string id) { return shell::json{{"id", id}, {"server", "rtmp://127.0.0.1/live"}, {"key", "k1"}}; };
  struct Case {
    shell::json targets;
    std::string want;
  };
  // Per-target refusals name the offending id after a colon. A target may be an object or an array
  // of three texts; a key with a blank in it ("a b") is refused as key:b.
  const Case cases[] = {
      {shell::json::array(), "error: no-targets"},
      {{t("a"), t("b"), t("c"), t("d"), t("e")}, "error: too-many"},
      {{t("a"), {{"id", "b"}, {"server", "http://127.0.0.1/live"}, {"key", "k"}}}, "error: server:b"},
      // The key proxy cannot carry a user name in the address: the key would reach a command line.
      {{t("a"), {{"id", "b"}, {"server", "rtmp://user@127.0.0.1/live"}, {"key", "k1"}}}, "error: keyproxy:b"},
      {{shell::json::array({"a", "rtmp://127.0.0.1/live", "k1"}),
        shell::json::array({"b", "rtmp://127.0.0.1/live", "a b"})},
       "error: key:b"},
      {{{{"id", "a"}, {"server", "rtmp://127.0.0.1/live"}}},
       "error: invalid args `targets` for command `test`: missing field `key`"},
      {{{{"id", "a"}, {"server", "rtmp://127.0.0.1/live"}, {"key", 5}}},
       "error: invalid args `targets` for command `test`: invalid type: integer `5`, expected a string for `key`"},
      {shell::json::array({shell::json::array({"a", "rtmp://127.0.0.1/live"})}),
       "error: invalid args `targets` for command `test`: invalid length or type of a target, expected three texts"},
      {"a", "error: invalid args `targets` for command `test`: invalid type: string \"a\", expected a list of targets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.targets.dump());
    EXPECT_EQ(
        answer(call(push::cmd_push_start, {{"targets", c.targets}, {"height", 720}, {"fps", 30}, {"kbps", 3000}})),
        c.want);
  }
  // None of the refused starts left a session behind.
  EXPECT_FALSE(push::status().on);
}

// ffmpeg children of this process still alive.
std::vector<pid_t> live_ffmpeg_children() {
  // Reads /proc/<pid>/comm and matches by prefix, since comm ends in a newline; processes that are
  // already dead are left out.
  std::vector<pid_t> out;
  for (pid_t pid : testutil::children_of_self()) {
    std::string comm = testutil::read_file("/proc/" + std::to_string(pid) + "/comm");
    if (comm.starts_with("ffmpeg") && testutil::alive(pid)) out.push_back(pid);
  }
  return out;
}

TEST(PushLive, RecordedSlicesReachTheServerThroughTheKeyProxy) {
  testutil::TempDir dir;
  std::string webm = dir / "feed.webm";
  // What the page's recorder hands over: VP8 and Opus in WebM, 10 s.
  ASSERT_EQ(pushrig::run("ffmpeg", {"-hide_banner", "-loglevel", "error",     "-y",
                                    "-f",           "lavfi",     "-i",        "testsrc=size=256x144:rate=30",
                                    "-f",           "lavfi",     "-i",        "sine=frequency=440",
                                    "-t",           "10",        "-c:v",      "libvpx",
                                    "-deadline",    "realtime",  "-cpu-used", "16",
                                    "-b:v",         "400k",      "-c:a",      "libopus",
                                    "-f",           "webm",      webm}),
            0);
  // Loads the whole WebM file into memory so it can be cut into slices.
  std::ifstream f(webm, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 10000u);

  const std::string key = "live_5d1e_secret";
  pushrig::Nginx server;
  ASSERT_TRUE(server.start(key));
  // Putting the failing encoder first forces the start to run its trial and settle on libx264.
  push::reset_encoder_choice({"h264_nosuch", "libx264"});
  shell::json targets = {
      {{"id", "main"}, {"server", "rtmp://127.0.0.1:" + std::to_string(server.rtmp_port) + "/live"}, {"key", key}}};
  auto started = call(push::cmd_push_start, {{"targets", targets}, {"height", 240}, {"fps", 30}, {"kbps", 1500}});
  // A successful start answers with the chosen encoder as a JSON string.
  ASSERT_EQ(answer(started), "\"libx264\"");

  // A bad destination in a new start is refused before anything is touched.
  shell::json bad = targets;
  // Adds an ftp target, which the second start must refuse.
  bad.push_back({{"id", "second"}, {"server", "ftp://127.0.0.1/live"}, {"key", "k"}});
  EXPECT_EQ(answer(call(push::cmd_push_start, {{"targets", bad}, {"height", 240}, {"fps", 30}, {"kbps", 1500}})),
            "error: server:second");
  // The refused start left the running session untouched.
  EXPECT_TRUE(push::status().on);

  // The slices arrive as the recorder makes them: 50 of them, one every 200 ms.
  std::size_t n = 50, step = (bytes.size() + n - 1) / n;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    std::vector<std::uint8_t> slice(bytes.begin() + static_cast<long>(at),
                                    bytes.begin() + static_cast<long>(std::min(bytes.size(), at + step)));
    ASSERT_EQ(answer(chunk(std::move(slice))), "null");
    // No command line of any child carries the key.
    for (pid_t pid : testutil::children_of_self())
      EXPECT_EQ(pushrig::cmdline_of(pid).find(key), std::string::npos) << pushrig::cmdline_of(pid);
    // At 200 ms apart, 50 slices take about 10 s, the length of the clip.
    std::this_thread::sleep_for(200ms);
  }

  shell::ordered_json st;
  // Parsed as ordered_json so the key order can be checked below; waits until the only target is
  // live and fps and kbps are both positive.
  EXPECT_TRUE(wait_until([&] {
    auto a = call(push::cmd_push_status, shell::json::object());
    if (!a) return false;
    st = shell::ordered_json::parse(*a);
    return st["targets"].size() == 1 && st["targets"][0]["state"] == "live" && st["fps"].is_number() &&
           st["fps"].get<double>() > 0 && st["kbps"].get<std::uint32_t>() > 0;
  })) << st.dump();
  EXPECT_EQ(st["on"], true);
  EXPECT_EQ(st["encoder"], "libx264");
  EXPECT_EQ(st["err"], "");
  // At least 4 s of the 10-second feed must have been counted as sent.
  EXPECT_GE(st["secs"].get<std::uint32_t>(), 4u);
  std::vector<std::string> keys;
  for (auto& [k, v] : st.items()) keys.push_back(k);
  // The status object's key order is part of its answer.
  EXPECT_EQ(join(keys), "on encoder fps kbps secs err targets");
  keys.clear();
  for (auto& [k, v] : st["targets"][0].items()) keys.push_back(k);
  EXPECT_EQ(join(keys), "id state kbps err restarts");

  EXPECT_EQ(answer(call(push::cmd_push_stop, shell::json::object())), "null");
  EXPECT_FALSE(push::status().on);
  // Stop ends the encoder and every other ffmpeg child before it answers.
  EXPECT_TRUE(live_ffmpeg_children().empty());
  EXPECT_EQ(answer(chunk({1, 2, 3})), "error: not-running");

  std::string rec = server.recording(key);
  ASSERT_NE(rec, "");
  std::string codecs;
  pushrig::run("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", rec}, &codecs);
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
  EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
  std::string dur;
  pushrig::run("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", rec}, &dur);
  // The recording should last about as long as the 10-second clip, within one second either way.
  EXPECT_NEAR(std::atof(dur.c_str()), 10.0, 1.0);
  EXPECT_NE(server.access_log().find("name=" + key + "&"), std::string::npos);
  push::reset_encoder_choice();
}

pid_t encoder_pid() {
  // The session and its encoder can change on other threads, so they are read under the state
  // mutex; -1 means no session or no encoder.
  std::lock_guard lk(push::push_state().mu);
  auto& s = push::push_state().session;
  return s && s->encoder ? s->encoder->pid : -1;
}

TEST(PushLive, StalledEncoderIsSlowAndADeadOneFailsTheSession) {
  pushrig::Nginx server;
  ASSERT_TRUE(server.start("stall_key_0042"));
  push::reset_encoder_choice({"h264_nosuch", "libx264"});
  shell::json targets = {{{"id", "main"},
                          {"server", "rtmp://127.0.0.1:" + std::to_string(server.rtmp_port) + "/live"},
                          {"key", "stall_key_0042"}}};
  ASSERT_EQ(answer(call(push::cmd_push_start, {{"targets", targets}, {"height", 360}, {"fps", 30}, {"kbps", 1500}})),
            "\"libx264\"");
  pid_t enc = encoder_pid();
  ASSERT_GT(enc, 0);
  // SIGSTOP freezes the encoder without ending it, so its input stops draining.
  ASSERT_EQ(::kill(enc, SIGSTOP), 0);

  // The stopped encoder fills its input pipe, then the 40 slots; the next slice waits, then "slow".
  std::string last;
  // Sends 256 KiB slices, up to 100 of them, until one answer is not "null".
  for (int i = 0; i < 100; ++i) {
    last = answer(chunk(std::vector<std::uint8_t>(256 * 1024, 0x42)));
    if (last != "null") break;
  }
  EXPECT_EQ(last, "error: slow");

  // An encoder that dies fails the session: status and push_chunk tell, the push stays on.
  ASSERT_EQ(::kill(enc, SIGKILL), 0);
  shell::json st;
  EXPECT_TRUE(wait_until([&] {
    st = shell::json::parse(*call(push::cmd_push_status, shell::json::object()));
    return st["err"] != "";
  })) << st.dump();
  EXPECT_EQ(st["on"], true);
  // push_chunk repeats the session's error text instead of "not-running".
  EXPECT_EQ(answer(chunk({1, 2, 3})), "error: " + st["err"].get<std::string>());
  // The only encoder that works is not struck off by its early end.
  std::this_thread::sleep_for(1200ms);  // two supervisor rounds
  EXPECT_EQ(push::encoder_choice().chosen.value_or(""), "libx264");

  EXPECT_EQ(answer(call(push::cmd_push_stop, shell::json::object())), "null");
  EXPECT_FALSE(push::status().on);
  EXPECT_TRUE(live_ffmpeg_children().empty());
  push::reset_encoder_choice();
}

TEST(PushLive, StopDuringAStartWaitsAndStopsTheNewSession) {
  pushrig::Nginx server;
  ASSERT_TRUE(server.start("wait_key_7731"));
  push::reset_encoder_choice({"h264_nosuch", "libx264"});  // the start runs its trial
  shell::json targets = {{{"id", "main"},
                          {"server", "rtmp://127.0.0.1:" + std::to_string(server.rtmp_port) + "/live"},
                          {"key", "wait_key_7731"}}};
  std::string started;
  std::thread starter([&] {
    started = answer(call(push::cmd_push_start, {{"targets", targets}, {"height", 360}, {"fps", 30}, {"kbps", 1500}}));
  });
  // Once the start holds the operation lock, stop.
  ASSERT_TRUE(wait_until([] {
    if (!push::op_lock().try_lock()) return true;
    push::op_lock().unlock();
    return false;
  }));
  // Stop waits for the start to finish, then stops the session the start just made.
  EXPECT_EQ(answer(call(push::cmd_push_stop, shell::json::object())), "null");
  starter.join();
  // The start still reports its encoder even though the session is already gone.
  EXPECT_EQ(started, "\"libx264\"");
  EXPECT_FALSE(push::status().on);
  EXPECT_TRUE(live_ffmpeg_children().empty());
  push::reset_encoder_choice();
}

}  // namespace
