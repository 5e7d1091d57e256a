// The job map and its cancel, the search generation, the cast and push stops, the plain
// download cancel and the waiting installer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "../cast/fake_renderer.h"
#include "../winstate/fake_app.h"
#include "asr/asr.h"
#include "llm/llm.h"
#include "push/push.h"

namespace {

using namespace std::chrono_literals;

// An unknown id answers "false" and leaves the job alone; a known id sets its cancel flag and runs
// its kill_tree once, answering "true". `flag` is taken before the job is copied into the map, so
// it shares the atomic with the stored copy and shows what the cancel did to it.
TEST(Jobs, CancelKnownAndUnknownIds) {
  fake::App t;
  auto& jobs = t.app.state<ytdl::Jobs>();
  int killed = 0;
  ytdl::Job job;
  job.kill_tree = [&] { ++killed; };
  auto flag = job.cancel;
  jobs.map["yt1"] = job;
  EXPECT_EQ(fake::call(ytdl::cmd_ytdl_cancel, t.app, {{"id", "yt2"}}).value(), "false");
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(killed, 0);
  EXPECT_EQ(fake::call(ytdl::cmd_ytdl_cancel, t.app, {{"id", "yt1"}}).value(), "true");
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(killed, 1);
  // A number where the id string is expected is rejected as an error rather than answered "false".
  EXPECT_FALSE(fake::call(ytdl::cmd_ytdl_cancel, t.app, {{"id", 1}}).has_value());
}

TEST(Jobs, KillTreeMayTakeTheJobLock) {
  // the job's own kill path removes it from the map: cancel_job must not hold the lock then
  fake::App t;
  auto& jobs = t.app.state<ytdl::Jobs>();
  ytdl::Job job;
  // The map is emptied only if this lambda can take jobs.mu, so an empty map afterwards proves the
  // lock was free when kill_tree ran.
  job.kill_tree = [&jobs] {
    std::lock_guard lk(jobs.mu);
    jobs.map.erase("yt1");
  };
  jobs.map["yt1"] = job;
  EXPECT_TRUE(ytdl::cancel_job(jobs, "yt1"));
  EXPECT_TRUE(jobs.map.empty());
}

// Forks a shell that runs two 60 s sleeps and checks that stop_all ends all of them through
// kill_tree and sets the job's cancel flag.
TEST(Jobs, RealChildProcessTreeIsEnded) {
  fake::App t;
  auto& jobs = t.app.state<ytdl::Jobs>();
  // Both child and parent call setpgid, so the child leads its own process group whichever of them
  // runs first; `-pid` in kill then reaches the shell and both sleeps.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execlp("sh", "sh", "-c", "sleep 60 & sleep 60; wait", (char*)nullptr);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ytdl::Job job;
  job.kill_tree = [pid] { ::kill(-pid, SIGKILL); };
  jobs.map["yt7"] = job;
  ytdl::stop_all(t.app);
  int status = 0;
  // waitpid reaps the shell. WIFSIGNALED shows it died from the signal and did not wait out its 60
  // s sleep.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The local `job` shares its cancel flag with the copy in the map, so stop_all setting that flag
  // is visible here.
  EXPECT_TRUE(job.cancel->load());
}

TEST(SearchGeneration, NeverLowersAndWakesOnlyWhenRaised) {
  // The generation and the wake counter are process-wide, so the test reads the starting values
  // and checks only offsets from them.
  const auto g0 = ytdl::search_gen();
  const auto w0 = ytdl::search_wakes();
  fake::App t;
  EXPECT_EQ(fake::call(ytdl::cmd_ytdl_search_gen, t.app).value(), std::to_string(g0));
  EXPECT_EQ(fake::call(ytdl::cmd_ytdl_search_stop, t.app, {{"gen", g0 + 5}}).value(), "null");
  EXPECT_EQ(ytdl::search_gen(), g0 + 5);
  // One raise, even by 5, counts as a single wake.
  EXPECT_EQ(ytdl::search_wakes(), w0 + 1);
  // search_stop raises only to a strictly larger value and returns whether it did.
  EXPECT_FALSE(ytdl::search_stop(g0 + 3));  // lower: ignored
  EXPECT_FALSE(ytdl::search_stop(g0 + 5));  // equal: ignored
  EXPECT_EQ(ytdl::search_gen(), g0 + 5);
  EXPECT_EQ(ytdl::search_wakes(), w0 + 1);
  // the argument is an unsigned 64-bit number
  for (shell::json bad : {shell::json(-1), shell::json(1.5), shell::json("7"), shell::json(nullptr)}) {
    auto r = fake::call(ytdl::cmd_ytdl_search_stop, t.app, {{"gen", bad}});
    ASSERT_FALSE(r.has_value()) << bad.dump();
    EXPECT_TRUE(r.error().starts_with("invalid args `gen` for command")) << r.error();
  }
}

TEST(SearchGeneration, ConcurrentStopsEndAtTheLargestAndWakeWaiters) {
  const auto base = ytdl::search_gen();
  // The margin keeps base + 8999 and the values below it from overflowing.
  if (base > UINT64_MAX - 100000) GTEST_SKIP() << "generation already at its top";
  const auto w0 = ytdl::search_wakes();
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      // Each waiter blocks until the wake counter moves off w0, for at most 30 s, and counts
      // itself if it did.
      if (ytdl::wait_search_wake(w0, 30s) != w0) ++woken;
    });
  std::atomic<std::uint64_t> raised{0};
  std::vector<std::thread> th;
  // Thread k submits base + (i*8 + k) % 9000 for i = 1..2000. The largest, 8999, comes from k = 7,
  // i = 1124 (1124*8 + 7), so the generation must end exactly there.
  for (int k = 0; k < 8; ++k)
    th.emplace_back([&, k] {
      for (std::uint64_t i = 1; i <= 2000; ++i)
        if (ytdl::search_stop(base + (i * 8 + k) % 9000)) ++raised;
    });
  for (auto& x : th) x.join();
  for (auto& x : waiters) x.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_EQ(ytdl::search_gen(), base + 8999);
  // Every successful raise, across all threads, adds exactly one wake.
  EXPECT_EQ(ytdl::search_wakes() - w0, raised.load());
  // the whole unsigned 64-bit range is answered exactly
  EXPECT_TRUE(ytdl::search_stop(UINT64_MAX));
  fake::App t;
  // The top value comes back as its full decimal digits, with no rounding through a double.
  EXPECT_EQ(fake::call(ytdl::cmd_ytdl_search_gen, t.app).value(), "18446744073709551615");
}

TEST(Cast, StopSessionQuickAndFull) {
  cast::Cast c;
  EXPECT_FALSE(cast::has_session(c));
  cast::stop_session(c, true);  // nothing to stop: only the generation moves
  // Each stop_session call adds one to the generation, with or without a session, so three calls
  // end at 3.
  EXPECT_EQ(c.generation.load(), 1u);
  // The TV holds its answer to Stop for 3 s: the quick stop (exit) gives up before it comes,
  // the full one waits for it. Either way the session's media server is shut down.
  casttest::FakeRenderer tv([](const casttest::Call& call, int) {
    // The fake TV answers every action with success and delays only Stop, by 3000 ms.
    return casttest::Reply{casttest::soap_ok(call.action), call.action == "Stop" ? 3000 : 0};
  });
  std::vector<std::shared_ptr<std::atomic<bool>>> server_stops;
  // Each session gets a fresh media-server stop flag, kept so the test can check afterwards that
  // both were set.
  auto session = [&] {
    cast::Session s;
    s.renderer.control_url = tv.url();
    s.server.stop = std::make_shared<std::atomic<bool>>(false);
    server_stops.push_back(s.server.stop);
    return s;
  };
  c.session = session();
  EXPECT_TRUE(cast::has_session(c));
  cast::stop_session(c, true);
  EXPECT_FALSE(cast::has_session(c));
  c.session = session();
  cast::stop_session(c, false);
  tv.settle();
  auto calls = tv.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.action, "Stop");
    EXPECT_NE(call.body.find("<InstanceID>0</InstanceID>"), std::string::npos);
  }
  EXPECT_TRUE(calls[0].abandoned);   // 1.5 s limit
  EXPECT_FALSE(calls[1].abandoned);  // 6 s limit
  for (auto& stop : server_stops) EXPECT_TRUE(stop->load());
  EXPECT_EQ(c.generation.load(), 3u);
}

TEST(Push, StatusAndStop) {
  fake::App t;
  EXPECT_EQ(fake::call(push::cmd_push_status, t.app).value(),
            R"({"on":false,"encoder":"","fps":0.0,"kbps":0,"secs":0,"err":"","targets":[]})");
  int stops = 0;
  auto s = std::make_shared<push::Session>();
  s->status = [] {
    push::PushStatus st;
    st.on = true;
    st.encoder = "libx264";
    st.targets.push_back({"a", "live", 2500, "", 0});
    return st;
  };
  s->stop = [&] { ++stops; };
  // While a push session is installed, status comes from its callback and download::is_busy
  // reports busy.
  push::set_session(s);
  EXPECT_TRUE(push::status().on);
  EXPECT_TRUE(download::is_busy(t.app));
  EXPECT_EQ(fake::call(push::cmd_push_stop, t.app).value(), "null");
  EXPECT_EQ(stops, 1);
  // push_stop runs the session's stop once and clears the session, so status falls back to off.
  EXPECT_FALSE(push::status().on);
  push::stop();  // nothing running: nothing happens
  EXPECT_EQ(stops, 1);
}

TEST(AsrLlm, CancelSetsTheFlagAndEndsTheChild) {
  fake::App t;
  int asr_kills = 0, llm_kills = 0;
  asr::CANCEL = false;
  // Cancel sets the flag even with no child to kill.
  EXPECT_EQ(fake::call(asr::cmd_asr_cancel, t.app).value(), "null");  // nothing running
  EXPECT_TRUE(asr::CANCEL.load());
  asr::set_child_killer([&] { ++asr_kills; });
  llm::set_server_killer([&] { ++llm_kills; });
  asr::cancel();
  EXPECT_EQ(fake::call(llm::cmd_llm_cancel, t.app).value(), "null");
  EXPECT_EQ(asr_kills, 1);
  EXPECT_EQ(llm_kills, 1);
  EXPECT_TRUE(llm::CANCEL.load());
  // The killers and flags are globals; they are reset so later tests start with none installed.
  asr::set_child_killer(nullptr);
  llm::set_server_killer(nullptr);
  asr::CANCEL = false;
  llm::CANCEL = false;
}

TEST(Downloads, CancelSetsTheFlagOfARunningDownload) {
  fake::App t;
  auto& d = t.app.state<download::Downloads>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  d.map["dl1"] = flag;
  // Unlike the ytdl cancel, an unknown id answers "null", not "false".
  EXPECT_EQ(fake::call(download::cmd_download_cancel, t.app, {{"id", "dl9"}}).value(), "null");
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(fake::call(download::cmd_download_cancel, t.app, {{"id", "dl1"}}).value(), "null");
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(fake::call(download::cmd_download_cancel, t.app).has_value());  // id missing
}

struct InstallerTest : ::testing::Test {
  fake::ConfigDir dir;
  fake::App t;
  update::Pending& p = t.app.state<update::Pending>();
  // Without OVS_UPDATE_TEST_KEY every installer test is skipped.
  void SetUp() override {
#ifndef OVS_UPDATE_TEST_KEY
    GTEST_SKIP() << "this build pins the release key; the test preset trusts the test key";
#endif
  }
  // Signs the installer with the test key for its version and file name and makes it pending.
  void verified(const std::filesystem::path& file, const std::string& version) {
    // The trusted comment is "version:<v>", a tab from printf, then "file:<name>". It binds the
    // signature to this version and file name.
    const std::string sign = "minisign -S -s '" OVS_UPDATE_TEST_KEYS "/test.key' -m '" + file.string() +
                             "' -t \"$(printf 'version:" + version + "\\tfile:" + file.filename().string() +
                             "')\" >/dev/null";
    ASSERT_EQ(std::system(sign.c_str()), 0);
    p.path = file;
    // The pending entry records the file's SHA-256 at signing time next to its path and version.
    p.sha256 = *update::file_sha256(file);
    p.version = version;
  }
};

TEST_F(InstallerTest, NoneMissingFailedAndStarted) {
  EXPECT_EQ(update::install_update(t.app, false).error(), "no update");
  p.path = dir.dir / "gone.run";
  // A pending path whose file is gone fails and clears the pending entry.
  EXPECT_EQ(update::install_update(t.app, false).error(), "update missing");
  EXPECT_FALSE(p.path.has_value());  // stays empty

  const auto file = dir.dir / update::installer_name("0.2");
  std::ofstream(file) << "#!/bin/sh\n";
  verified(file, "0.2");
  // A launcher stub that fails: its message is returned unchanged and the pending path is put
  // back.
  p.launch = [](const std::vector<std::string>&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Permission denied (os error 13)"));
  };
  EXPECT_EQ(update::install_update(t.app, true).error(), "Permission denied (os error 13)");
  EXPECT_EQ(p.path, file);  // put back for a later try

  std::vector<std::string> got;
  p.launch = [&](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
    got = argv;
    return {};
  };
  EXPECT_TRUE(update::install_update(t.app, true));
  // The true argument adds "--restart" after "--update"; RealDetachedStart passes false and gets
  // no "--restart".
  EXPECT_EQ(got, (std::vector<std::string>{file.string(), "--quiet", "--nox11", "--", "--update", "--restart"}));
  EXPECT_FALSE(p.path.has_value());
}

TEST_F(InstallerTest, RealDetachedStart) {
  const auto marker = dir.dir / "ran";
  const auto file = dir.dir / update::installer_name("0.2");
  {
    std::ofstream f(file);
    // The script writes its arguments to a temporary file and then renames it. The marker appears
    // only when complete, so the polling below never reads half a line.
    f << "#!/bin/sh\necho \"$@\" > '" << marker.string() << ".tmp' && mv '" << marker.string() << ".tmp' '"
      << marker.string() << "'\n";
  }
  // owner_all includes execute, so the installer can be started directly.
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  verified(file, "0.2");
  ASSERT_TRUE(update::install_update(t.app, false));
  // Polls every 50 ms for up to 200 rounds, about 10 s, since the start is detached and returns
  // before the script runs.
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(50ms);
  std::ifstream in(marker);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "--quiet --nox11 -- --update");
}

}  // namespace
