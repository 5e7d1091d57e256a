// The push session's fan-out against real peers: one FLV stream from ffmpeg reaches two
// servers at once (nginx-rtmp through the key proxy, and RTMPS through stunnel), and stopping
// ends every relay.
#include "push/session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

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
  auto cmd = platform::make_command(
      "ffmpeg", {"-hide_banner", "-loglevel", "error", "-re", "-i", clip, "-c", "copy", "-f", "flv", "pipe:1"});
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

namespace {

// Waits until cond holds (checked every 25 ms), at most `limit`.
bool wait_until(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return cond();
}

std::optional<push::TargetStatus> status_of(const std::string& id) {
  for (auto& t : push::target_status())
    if (t.id == id) return t;
  return std::nullopt;
}

pid_t relay_pid(const std::string& id) {
  std::lock_guard lk(push::push_state().mu);
  if (!push::push_state().session) return -1;
  for (auto& t : push::push_state().session->targets)
    if (t.id == id && t.relay) return t.relay->pid;
  return -1;
}

// A relay that stops reading is cut off as "slow" and started again; the other target keeps
// its one relay all along. A server that goes away mid-stream gets a new relay once it is back,
// and that relay's stream starts with a key frame.
TEST(PushSession, SlowRelayAndServerRestart) {
  testutil::TempDir dir;
  std::string clip = dir / "clip.flv";
  ASSERT_TRUE(pushrig::make_flv(clip, 40));  // long enough to outlast the cut-off and both restarts
  pushrig::Nginx a, b;
  ASSERT_TRUE(a.start("key_a_5501"));
  ASSERT_TRUE(b.start("key_b_5502"));
  std::vector<std::string> secrets;
  auto ta = push::prepare_target({"a", "rtmp://127.0.0.1:" + std::to_string(a.rtmp_port) + "/live", "key_a_5501"},
                                 secrets, tls_ok());
  auto tb = push::prepare_target({"b", "rtmp://127.0.0.1:" + std::to_string(b.rtmp_port) + "/live", "key_b_5502"},
                                 secrets, tls_ok());
  ASSERT_TRUE(ta && tb);
  auto cmd = platform::make_command("ffmpeg", {"-hide_banner", "-loglevel", "error", "-readrate", "1.5", "-i", clip,
                                               "-c", "copy", "-f", "flv", "pipe:1"});
  cmd.out = platform::Stdio::Pipe;
  auto feeder = platform::spawn(cmd);
  ASSERT_TRUE(feeder);
  push::begin_fanout({*ta, *tb}, secrets, std::move(feeder->out), "test");
  ASSERT_TRUE(wait_until([] {
    auto x = status_of("a"), y = status_of("b");
    return x && y && x->state == "live" && y->state == "live";
  }));

  pid_t stuck = relay_pid("a");
  ASSERT_GT(stuck, 0);
  ::kill(stuck, SIGSTOP);
  EXPECT_TRUE(wait_until([] { return status_of("a") && status_of("a")->err == "slow"; }));
  EXPECT_TRUE(wait_until([&] { return relay_pid("a") > 0 && relay_pid("a") != stuck; }));
  EXPECT_TRUE(wait_until([] { return status_of("a") && status_of("a")->state == "live"; }));
  EXPECT_GE(status_of("a")->restarts, 1u);
  EXPECT_EQ(status_of("b")->restarts, 0u);

  // Server b goes away and comes back.
  pid_t before = relay_pid("b");
  ASSERT_TRUE(b.restart());
  EXPECT_TRUE(wait_until([&] { return relay_pid("b") > 0 && relay_pid("b") != before; }));
  EXPECT_TRUE(wait_until([] { return status_of("b") && status_of("b")->state == "live"; }));
  EXPECT_GE(status_of("b")->restarts, 1u);

  ASSERT_TRUE(platform::wait(*feeder));
  push::stop_fanout();
  std::string first;
  pushrig::run("ffprobe",
               {"-v", "error", "-select_streams", "v", "-read_intervals", "%+#1", "-show_entries", "packet=flags",
                "-of", "csv=p=0", b.recording("key_b_5502")},
               &first);
  EXPECT_TRUE(first.starts_with("K")) << first;
  std::string log = b.access_log();
  std::size_t publishes = 0;
  for (std::size_t at = 0; (at = log.find("name=key_b_5502&", at)) != std::string::npos; ++at) ++publishes;
  EXPECT_GE(publishes, 2u) << log;
}

}  // namespace

namespace {

// A key proxy that keeps failing for a reason that is not passing (a certificate no root of
// ours vouches for) gives the target up as "keyproxy" on its second failure; the user's consent
// through push_allow_direct revives it, now direct.
TEST(PushSession, KeyProxyFailuresAndConsent) {
  testutil::TempDir dir;
  // The direct relay's roots file goes into the runtime folder: a private one here.
  std::filesystem::create_directories(dir / "run");
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  std::string clip = dir / "clip.flv";
  ASSERT_TRUE(pushrig::make_flv(clip, 30));
  pushrig::Nginx nginx;
  ASSERT_TRUE(nginx.start("key_c_8080"));
  pushrig::TestCa ca, other;
  ASSERT_TRUE(ca.make());
  ASSERT_TRUE(other.make("Not The Server's Root"));
  pushrig::Stunnel tunnel;
  ASSERT_TRUE(tunnel.start(ca, nginx.rtmp_port));
  std::vector<std::string> secrets;
  auto t = push::prepare_target({"c", "rtmps://localhost:" + std::to_string(tunnel.port) + "/live", "key_c_8080"},
                                secrets, tls_ok());
  ASSERT_TRUE(t && t->proxy);
  t->proxy->tls_config = *rtmpkey::build_tls_config(std::vector<std::string>{other.ca_der});
  auto cmd = platform::make_command(
      "ffmpeg", {"-hide_banner", "-loglevel", "error", "-re", "-i", clip, "-c", "copy", "-f", "flv", "pipe:1"});
  cmd.out = platform::Stdio::Pipe;
  auto feeder = platform::spawn(cmd);
  ASSERT_TRUE(feeder);
  push::begin_fanout({*t}, secrets, std::move(feeder->out), "test", {.tick = 100ms, .unit = 200ms});

  EXPECT_TRUE(wait_until([] { return status_of("c") && status_of("c")->state == "error"; }));
  auto st = status_of("c");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->err, "keyproxy");
  EXPECT_EQ(st->restarts, 1u);  // the first failure was retried once
  EXPECT_EQ(nginx.access_log().find("key_c_8080"), std::string::npos);

  EXPECT_EQ(answer(call(push::cmd_push_allow_direct, {{"id", "c"}})), "null");
  EXPECT_TRUE(push::direct_allowed(t->proxy->allow_key));
  st = status_of("c");
  EXPECT_NE(st->state, "error");
  EXPECT_EQ(st->err, "");
  // Now direct: the relay's own command line is the direct one, with the roots file.
  std::string line;
  EXPECT_TRUE(wait_until([&] {
    pid_t pid = relay_pid("c");
    line = pid > 0 ? pushrig::cmdline_of(pid) : "";
    return line.find("-tls_verify") != std::string::npos;
  }));
  EXPECT_NE(line.find(dir / "run"), std::string::npos) << line;
  push::stop_fanout();
  (void)platform::kill_tree(*feeder);
}

}  // namespace
