// The push session's fan-out against real peers: one FLV stream from ffmpeg reaches two
// servers at once (nginx-rtmp through the key proxy, and RTMPS through stunnel), and stopping
// ends every relay.
#include "push/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "rig.h"

namespace {

using namespace std::chrono_literals;

template <class R>
shell::Answer call(shell::Answer (*fn)(shell::Invoke&, const R&), const shell::json& args) {
  shell::Invoke inv;
  inv.command = "test";
  inv.body = args;
  return lib::run_with_args(fn, inv);
}

std::string answer(const shell::Answer& a) { return a ? *a : "error: " + a.error(); }

push::TlsSources tls_ok() {
  return {[] { return true; }, [] { return true; }};
}

// Codec names and duration of a recorded file, as ffprobe reads them.
std::string probe(const std::string& path) {
  std::string out;
  pushrig::run("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path}, &out);
  return out;
}
double duration(const std::string& path) {
  std::string out;
  pushrig::run("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}, &out);
  return std::atof(out.c_str());
}

TEST(PushSession, FansOutToTwoServersAndStops) {
  testutil::TempDir dir;
  std::string clip = dir / "clip.flv";
  ASSERT_TRUE(pushrig::make_flv(clip, 6));
  pushrig::Nginx a, b;
  ASSERT_TRUE(a.start("key_a_7f3e"));
  ASSERT_TRUE(b.start("key_b_19c2"));
  pushrig::TestCa ca;
  ASSERT_TRUE(ca.make());
  pushrig::Stunnel tunnel;
  ASSERT_TRUE(tunnel.start(ca, b.rtmp_port));
  auto config = rtmpkey::build_tls_config(std::vector<std::string>{ca.ca_der});
  ASSERT_TRUE(config);

  std::vector<std::string> secrets;
  auto ta = push::prepare_target({"a", "rtmp://127.0.0.1:" + std::to_string(a.rtmp_port) + "/live", "key_a_7f3e"},
                                 secrets, tls_ok());
  auto tb = push::prepare_target({"b", "rtmps://localhost:" + std::to_string(tunnel.port) + "/live", "key_b_19c2"},
                                 secrets, tls_ok());
  ASSERT_TRUE(ta && tb && ta->proxy && tb->proxy);
  tb->proxy->tls_config = *config;

  EXPECT_EQ(answer(call(push::cmd_push_allow_direct, {{"id", "a"}})), "error: not-running");

  // The encoder's output stands in as ffmpeg sending the clip in real time to a pipe.
  auto cmd = platform::make_command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-re", "-i", clip, "-c", "copy",
                                               "-f", "flv", "pipe:1"});
  cmd.out = platform::Stdio::Pipe;
  auto feeder = platform::spawn(cmd);
  ASSERT_TRUE(feeder);
  push::begin_fanout({*ta, *tb}, secrets, std::move(feeder->out), "test");

  EXPECT_EQ(answer(call(push::cmd_push_allow_direct, {{"id", "nobody"}})), "error: no-target");
  EXPECT_EQ(answer(call(push::cmd_push_allow_direct, {{"id", "a"}})), "error: not-asked");

  // Both go live while the clip plays.
  bool both_live = false;
  for (int i = 0; i < 400 && !both_live; ++i) {
    auto st = push::target_status();
    both_live = st.size() == 2 && st[0].state == "live" && st[1].state == "live";
    if (!both_live) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(both_live);
  ASSERT_TRUE(platform::wait(*feeder));
  push::stop_fanout();
  EXPECT_TRUE(push::target_status().empty());
  // No relay is left (the servers are the only children).
  for (pid_t pid : testutil::children_of_self()) {
    std::string comm = testutil::read_file("/proc/" + std::to_string(pid) + "/comm");
    EXPECT_FALSE(comm.starts_with("ffmpeg") && testutil::alive(pid)) << pid;
  }

  for (auto [server, key] : {std::pair<pushrig::Nginx*, std::string>{&a, "key_a_7f3e"},
                             std::pair<pushrig::Nginx*, std::string>{&b, "key_b_19c2"}}) {
    SCOPED_TRACE(key);
    std::string rec = server->recording(key);
    ASSERT_NE(rec, "");
    std::string codecs = probe(rec);
    EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
    EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
    EXPECT_NEAR(duration(rec), 6.0, 1.5);
    EXPECT_NE(server->access_log().find("name=" + key + "&"), std::string::npos);
  }
}

}  // namespace
