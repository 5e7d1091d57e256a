// The relay supervisor's failure rules against an RTMP server that refuses stream keys, drops
// published streams, or is not there at all: the third refusal in a row gives the target up
// with the server's (masked) answer; any other end resets that count; restarts wait 2, 4, 8,
// 10, 10 s and fall back to 2 s once a relay has stayed up 20 s; a server that cannot be
// reached never counts against the key proxy. Seconds are shortened to 200 ms here.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "push/session.h"
#include "rig.h"
#include "rtmp_server.h"

namespace {

using namespace std::chrono_literals;
using Answer = pushrig::RtmpServer::Answer;

const push::SupervisorTimings kFast{.tick = 50ms, .unit = 200ms};

bool wait_until(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// What the supervisor keeps of the one target, read under the state lock.
struct Seen {
  bool present = false;
  bool failed = false;
  bool relay = false;
  std::uint32_t restarts = 0;
  std::uint32_t auth_failures = 0;
  std::uint64_t backoff_s = 0;
  pid_t pid = -1;
  std::string error;
};

Seen seen() {
  Seen s;
  std::lock_guard lk(push::push_state().mu);
  auto& session = push::push_state().session;
  if (!session || session->targets.empty()) return s;
  const auto& t = session->targets.front();
  s.present = true;
  s.failed = t.failed;
  s.relay = t.relay.has_value();
  s.restarts = t.restarts;
  s.auth_failures = t.auth_failures;
  s.backoff_s = t.backoff_s;
  s.pid = t.relay ? t.relay->pid : -1;
  s.error = t.error->get();
  return s;
}

// The encoder's output stands in as ffmpeg sending a clip in real time to a pipe.
struct Feeder {
  testutil::TempDir dir;
  std::optional<platform::Child> child;
  bool start() {
    std::string clip = dir / "clip.flv";
    if (!pushrig::make_flv(clip, 60)) return false;
    auto cmd = platform::make_command(
        "ffmpeg", {"-hide_banner", "-loglevel", "error", "-re", "-i", clip, "-c", "copy", "-f", "flv", "pipe:1"});
    cmd.out = platform::Stdio::Pipe;
    auto c = platform::spawn(cmd);
    if (!c) return false;
    child = std::move(*c);
    return true;
  }
  ~Feeder() {
    push::stop_fanout();
    if (child) (void)platform::kill_tree(*child);
  }
};

bool begin(Feeder& feeder, const std::string& server, const std::string& key) {
  std::vector<std::string> secrets;
  auto t = push::prepare_target({"t", server, key}, secrets, {[] { return true; }, [] { return true; }});
  if (!t || !t->proxy) return false;
  push::begin_fanout({*t}, secrets, std::move(feeder.child->out), "test", kFast);
  return true;
}

TEST(PushSupervisor, ThirdKeyRefusalInARowGivesTheTargetUp) {
  const std::string key = "sk_live_4f0c2a9e";
  // A refusal that names the key, as some platforms word it; an end of another kind between
  // refusals starts the count again.
  pushrig::RtmpServer server(
      {Answer::Refuse, Answer::Refuse, Answer::Drop, Answer::Refuse, Answer::Refuse, Answer::Refuse}, Answer::Accept);
  server.refusal = "Publishing " + key + " is not allowed";
  ASSERT_TRUE(server.start());
  Feeder feeder;
  ASSERT_TRUE(feeder.start());
  ASSERT_TRUE(begin(feeder, "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live", key));

  // The count as each relay end is handled: 1, 2, then 0 after the drop, then 1, 2, 3.
  std::vector<std::uint32_t> counts;
  std::uint32_t last_restarts = 0;
  ASSERT_TRUE(wait_until([&] {
    Seen s = seen();
    if (s.restarts != last_restarts) {
      counts.push_back(s.auth_failures);
      last_restarts = s.restarts;
    }
    return s.failed;
  }));
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{1, 2, 0, 1, 2}));

  Seen s = seen();
  EXPECT_EQ(s.auth_failures, 3u);
  EXPECT_EQ(s.restarts, 5u);
  EXPECT_FALSE(s.relay);
  auto st = push::target_status();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].state, "error");
  EXPECT_EQ(st[0].err, "Server error: Publishing " + std::string(push::kMask) + " is not allowed");
  // The real key reached the server each time, through the key proxy.
  EXPECT_EQ(server.published(), std::vector<std::string>(6, key));

  // Given up: later ticks start nothing.
  for (int i = 0; i < 10; ++i) std::this_thread::sleep_for(kFast.tick);
  EXPECT_EQ(seen().restarts, 5u);
  EXPECT_EQ(server.published().size(), 6u);
}

TEST(PushSupervisor, RestartsBackOffAndALongRunResetsTheDelay) {
  pushrig::RtmpServer server({Answer::Drop, Answer::Drop, Answer::Drop, Answer::Drop}, Answer::Accept);
  ASSERT_TRUE(server.start());
  Feeder feeder;
  ASSERT_TRUE(feeder.start());
  ASSERT_TRUE(begin(feeder, "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live", "sk_drop_77aa"));

  // The delay set for the next restart as each dropped relay's end is handled: the restarts
  // wait 2, 4, 8 and 10 s, and the one after that would wait 10 again.
  std::map<std::uint32_t, std::uint64_t> next_delay;  // restarts so far -> backoff after the end
  ASSERT_TRUE(wait_until([&] {
    Seen s = seen();
    if (!s.relay && s.restarts < 4 && !next_delay.contains(s.restarts)) next_delay[s.restarts] = s.backoff_s;
    return s.restarts == 4;
  }));
  EXPECT_EQ(next_delay, (std::map<std::uint32_t, std::uint64_t>{{0, 4}, {1, 8}, {2, 10}, {3, 10}}));
  EXPECT_FALSE(seen().failed);

  // The fifth publish is accepted and stays up: past 20 s the delay falls back to 2.
  ASSERT_TRUE(wait_until([] {
    auto st = push::target_status();
    return !st.empty() && st[0].state == "live";
  }));
  ASSERT_TRUE(wait_until([] { return seen().backoff_s == 2; }));
  EXPECT_EQ(seen().restarts, 4u);
  EXPECT_GT(server.media_messages(), 0u);
  EXPECT_TRUE(server.keyframes_first());

  // It ends now: the next restart comes after 2 s, and the delay after that is 4.
  pid_t pid = seen().pid;
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_until([] { return seen().restarts == 5; }));
  EXPECT_EQ(seen().backoff_s, 4u);
  EXPECT_TRUE(wait_until([&] { return server.published().size() == 6; }));
}

// A server that is not there: the key proxy's "connect:" failure never counts against it, so
// the target keeps retrying (and shows why) instead of asking to go direct.
TEST(PushSupervisor, UnreachableServerIsRetriedNotBlamedOnTheKeyProxy) {
  int port = pushrig::free_port();  // nothing listens here
  Feeder feeder;
  ASSERT_TRUE(feeder.start());
  ASSERT_TRUE(begin(feeder, "rtmp://127.0.0.1:" + std::to_string(port) + "/live", "sk_gone_1234"));
  ASSERT_TRUE(wait_until([] { return seen().restarts >= 3; }));
  Seen s = seen();
  EXPECT_FALSE(s.failed);
  EXPECT_TRUE(wait_until([] { return seen().error.starts_with("connect: "); })) << seen().error;
  auto st = push::target_status();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_NE(st[0].state, "error");
  EXPECT_NE(st[0].err, "keyproxy");
}

}  // namespace
