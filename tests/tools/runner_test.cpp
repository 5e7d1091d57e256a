// The tool runner and process control, with real sh and sleep children.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "test_util.h"
#include "tools/tools.h"

using namespace std::chrono_literals;
using testutil::TempDir;

namespace {

tools::Command sh(const std::string& script, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-c", script};
  for (auto& e : extra) args.push_back(e);
  return platform::make_command("sh", args);
}

pid_t read_pid(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream f(path);
    long v = 0;
    if (f >> v && v > 0) return static_cast<pid_t>(v);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

class Runner : public ::testing::Test {
 protected:
  void TearDown() override {
    // Nothing a test started may survive it.
    auto left = testutil::wait_no_children(10);
    EXPECT_TRUE(left.empty()) << "children left: " << left.size();
  }
};

TEST_F(Runner, ExitCodeOneWithOnlyStderrIsASuccessfulRun) {
  auto r = tools::run_with_timeout(sh("printf 'bad input' >&2; exit 1"), 30);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "bad input");
  EXPECT_EQ(r->code, 1);
}

TEST_F(Runner, OutputBytesAreKeptUnchanged) {
  auto r = tools::run_with_timeout(sh("printf 'a\\000b\\377\\r\\n'"), 30);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, std::string("a\0b\xff\r\n", 6));
}

TEST_F(Runner, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto r = tools::run_with_timeout(sh("head -c 30000000 /dev/zero & head -c 30000000 /dev/zero >&2; wait"), 120);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out.size(), 30000000u);
  EXPECT_EQ(r->err.size(), 30000000u);
  EXPECT_EQ(r->code, 0);
}

TEST_F(Runner, StartFailuresGiveTheSystemText) {
  auto r = tools::run_with_timeout(platform::make_command("/nonexistent/ffprobe"), 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");

  auto bare = tools::run_with_timeout(platform::make_command("ovs-no-such-program-here"), 5);
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error(), "No such file or directory (os error 2)");

  TempDir d;
  testutil::write_file(d.file("noexec"), "#!/bin/sh\n", false);
  auto noexec = tools::run_with_timeout(platform::make_command(d.file("noexec")), 5);
  ASSERT_FALSE(noexec.has_value());
  EXPECT_EQ(noexec.error(), "Permission denied (os error 13)");

  auto c = sh("true");
  c.cwd = d.file("missing-folder");
  auto nocwd = tools::run_with_timeout(c, 5);
  ASSERT_FALSE(nocwd.has_value());
  EXPECT_EQ(nocwd.error(), "No such file or directory (os error 2)");
}

TEST_F(Runner, SignalDeathReads128PlusSignal) {
  auto r = tools::run_with_timeout(sh("kill -TERM $$"), 10);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->code, 128 + SIGTERM);
}

TEST_F(Runner, ChildGetsDefaultSignalsAndNoInheritedDescriptors) {
  // SIGPIPE is ignored in this process; a child must see it at its default again, and
  // must not see any of our descriptors beyond 0, 1 and 2 (a leaked one here on purpose).
  int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaked, 3);
  auto r = tools::run_with_timeout(sh("grep -E '^SigIgn' /proc/self/status; ls /proc/self/fd"), 10);
  ::close(leaked);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_NE(r->out.find("SigIgn:\t0000000000000000"), std::string::npos) << r->out;
  // ls sees 0, 1, 2 and its own directory descriptor.
  EXPECT_EQ(r->out.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << r->out;
}

TEST_F(Runner, StdinIsTheNullDevice) {
  auto r = tools::run_with_timeout(sh("cat; echo done"), 10);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "done\n");
}

TEST_F(Runner, TimeoutKillsChildAndGrandchildren) {
  TempDir d;
  auto r = tools::run_with_timeout(sh("sleep 300 & echo $! > \"$0\"; sleep 300", {d.file("g")}), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "timeout");
  pid_t g = read_pid(d.file("g"));
  ASSERT_GT(g, 0);
  EXPECT_TRUE(testutil::wait_dead(g));
}

TEST_F(Runner, CancelAnswersSupersededAndKillsTheTree) {
  TempDir d;
  std::atomic<bool> flag{false};
  std::thread flip([&] {
    std::this_thread::sleep_for(300ms);
    flag = true;
  });
  auto r = tools::run_with_timeout(sh("sleep 300 & echo $! > \"$0\"; sleep 300", {d.file("g")}), 60,
                                   [&] { return flag.load(); });
  flip.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "superseded");
  pid_t g = read_pid(d.file("g"));
  ASSERT_GT(g, 0);
  EXPECT_TRUE(testutil::wait_dead(g));
}

TEST_F(Runner, DescendantHoldingThePipeDoesNotHoldTheAnswer) {
  // The shell ends at once; its background sleep keeps stdout open. The run answers with
  // what was written, and the lingering descendant is killed with the group.
  TempDir d;
  auto r = tools::run_with_timeout(sh("sleep 300 & echo $! > \"$0\"; echo hi", {d.file("g")}), 120);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "hi\n");
  EXPECT_EQ(r->code, 0);
  pid_t g = read_pid(d.file("g"));
  ASSERT_GT(g, 0);
  EXPECT_TRUE(testutil::wait_dead(g));
}

TEST_F(Runner, EscapedDescendantHoldingThePipeIsWaitedForNoLongerThanTheLimit) {
  // setsid moves the sleep out of the group, so the group kill cannot reach it; the run
  // still answers once the time limit has passed.
  TempDir d;
  testutil::write_file(d.file("escape.sh"), "#!/bin/sh\necho $$ > \"$1\"\nexec sleep 300\n", true);
  auto r = tools::run_with_timeout(sh("setsid \"$0\" \"$1\" & while [ ! -s \"$1\" ]; do sleep 0.01; done; echo hi",
                                      {d.file("escape.sh"), d.file("g")}),
                                   1);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "hi\n");
  pid_t g = read_pid(d.file("g"));
  ASSERT_GT(g, 0);
  ::kill(g, SIGKILL);
  // It was orphaned to us (subreaper): reap it here.
  int st;
  ::waitpid(g, &st, 0);
}

TEST_F(Runner, OrphansOfAnotherSessionAreReaped) {
  // The sleep is forked in a new session that then ends: it is orphaned to this process
  // (a subreaper). When it ends it must not stay as a zombie (TearDown checks).
  TempDir d;
  auto r =
      tools::run_with_timeout(sh("setsid sh -c 'sleep 0.3 & echo $! > \"$0\"' \"$0\" >/dev/null", {d.file("o")}), 10);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_GT(read_pid(d.file("o")), 0);
}

TEST_F(Runner, NoDescriptorOrThreadGrowthOverManyRuns) {
  ASSERT_TRUE(tools::run_with_timeout(sh("true"), 10).has_value());
  auto fds = testutil::count_fds();
  auto threads = testutil::count_threads();
  for (int i = 0; i < 1000; ++i) {
    auto r = tools::run_with_timeout(sh("echo x; echo y >&2"), 10);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->out, "x\n");
  }
  EXPECT_EQ(testutil::count_fds(), fds);
  EXPECT_EQ(testutil::count_threads(), threads);
}

TEST_F(Runner, TrialRun) {
  auto quiet = [](tools::Command c) {
    c.in = c.out = c.err = tools::Stdio::Null;
    return c;
  };
  EXPECT_TRUE(tools::trial_run(quiet(sh("exit 0"))));
  EXPECT_FALSE(tools::trial_run(quiet(sh("exit 3"))));
  EXPECT_FALSE(tools::trial_run(quiet(platform::make_command("/nonexistent/ffmpeg"))));
}

TEST_F(Runner, TrialThatKeepsRunningFailsAfterTenSeconds) {
  TempDir d;
  auto c = sh("echo $$ > \"$0\"; exec sleep 300", {d.file("p")});
  c.out = c.err = tools::Stdio::Null;
  EXPECT_FALSE(tools::trial_run(c));
  pid_t p = read_pid(d.file("p"));
  ASSERT_GT(p, 0);
  EXPECT_FALSE(testutil::alive(p));
}

TEST_F(Runner, KillTreeOfAReapedChildSignalsNothing) {
  auto c = tools::spawn(sh("exit 4"));
  ASSERT_TRUE(c.has_value()) << c.error();
  auto code = platform::wait(*c);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 4);
  EXPECT_TRUE(tools::kill_tree(*c).has_value());
  EXPECT_EQ(c->status, 4);
}

TEST_F(Runner, KillTreeEndsALongRunningChildAndItsGroup) {
  TempDir d;
  auto c = tools::spawn(sh("sleep 300 & echo $! > \"$0\"; sleep 300", {d.file("g")}));
  ASSERT_TRUE(c.has_value()) << c.error();
  pid_t g = read_pid(d.file("g"));
  ASSERT_GT(g, 0);
  EXPECT_TRUE(tools::kill_tree(*c).has_value());
  EXPECT_EQ(c->status, 128 + SIGKILL);
  EXPECT_TRUE(testutil::wait_dead(g));
}

TEST_F(Runner, ChildLetGoUnreapedIsReapedInTheBackground) {
  {
    auto c = tools::spawn(sh("exit 0"));
    ASSERT_TRUE(c.has_value());
  }
  // TearDown checks that it does not stay as a zombie.
}

TEST_F(Runner, GuardProxyEnvironment) {
  ::setenv("http_proxy", "http://evil:1", 1);
  ::setenv("HTTPS_PROXY", "http://evil:2", 1);
  ::setenv("no_proxy", "*", 1);
  ::setenv("Http_Proxy", "http://evil:3", 1);
  auto show = [](tools::Command c) {
    auto r = tools::run_with_timeout(std::move(c), 10);
    return r ? r->out : r.error();
  };
  auto env_cmd = platform::make_command("env");

  auto absent = env_cmd;
  tools::use_guard_proxy(absent, std::nullopt);
  std::string out = show(absent);
  for (const char* name :
       {"http_proxy=", "HTTP_PROXY=", "https_proxy=", "HTTPS_PROXY=", "no_proxy=", "NO_PROXY=", "Http_Proxy="})
    EXPECT_EQ(out.find(name), std::string::npos) << name;
  EXPECT_NE(out.find("PATH="), std::string::npos);

  auto guarded = env_cmd;
  tools::use_guard_proxy(guarded, net::ProxyEndpoint{"http://127.0.0.1:41234", "0123456789abcdef0123456789abcdef"});
  out = show(guarded);
  EXPECT_NE(out.find("\nhttp_proxy=http://qn:0123456789abcdef0123456789abcdef@127.0.0.1:41234\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("https_proxy="), std::string::npos);
  EXPECT_EQ(out.find("HTTPS_PROXY="), std::string::npos);
  EXPECT_EQ(out.find("no_proxy="), std::string::npos);
  for (const char* v : {"http_proxy", "HTTPS_PROXY", "no_proxy", "Http_Proxy"}) ::unsetenv(v);
}

TEST_F(Runner, ToolPath) {
  TempDir d;
  EXPECT_EQ(tools::tool_path("ffmpeg"), "ffmpeg");  // nothing beside the test program
  tools::set_tool_dir(d.path);
  EXPECT_EQ(tools::tool_path("ffmpeg"), "ffmpeg");  // the folder is empty
  ASSERT_EQ(::symlink("/usr/bin/ffmpeg", d.file("ffmpeg").c_str()), 0);
  EXPECT_EQ(tools::tool_path("ffmpeg"), "ffmpeg");  // a link does not count
  testutil::write_file(d.file("ffprobe"), "#!/bin/sh\n", true);
  EXPECT_EQ(tools::tool_path("ffprobe"), d.file("ffprobe"));
  tools::set_tool_dir("");
  EXPECT_EQ(tools::tool_path("ffprobe"), "ffprobe");
}

TEST_F(Runner, SystemToolPath) {
  std::string shp = tools::system_tool_path("sh.exe");
  EXPECT_TRUE(shp.ends_with("/sh")) << shp;
  EXPECT_EQ(shp[0], '/');
  EXPECT_EQ(tools::system_tool_path("ovs-missing.exe"), "/usr/bin/ovs-missing");
  EXPECT_TRUE(tools::system_tool_path("tar").ends_with("/bsdtar"));
}

struct HelperCase {
  const char* mode;
  bool grandchild_dies;
};

class JobAtExit : public Runner, public ::testing::WithParamInterface<HelperCase> {};

TEST_P(JobAtExit, ChildrenDieWithTheProgram) {
  TempDir d;
  std::string pidfile = d.file("pids");
  auto helper = platform::make_command(SPAWN_HELPER, {GetParam().mode, pidfile});
  helper.out = helper.err = tools::Stdio::Null;
  auto h = tools::spawn(helper);
  ASSERT_TRUE(h.has_value()) << h.error();
  ASSERT_TRUE(platform::wait(*h).has_value());
  pid_t child = read_pid(pidfile);
  pid_t grand = read_pid(pidfile + ".grand");
  ASSERT_GT(child, 0);
  ASSERT_GT(grand, 0);
  EXPECT_TRUE(testutil::wait_dead(child));
  if (GetParam().grandchild_dies) {
    EXPECT_TRUE(testutil::wait_dead(grand));
  }
  // Whatever was orphaned to us is reaped here.
  for (pid_t p : {child, grand}) {
    if (testutil::alive(p)) ::kill(p, SIGKILL);
    int st;
    ::waitpid(p, &st, 0);
  }
}

// A normal exit (through atexit, or the program's own exit without it) and SIGTERM end the
// whole group; SIGKILL of the program leaves only the parent-death signal, which reaches
// the direct child.
INSTANTIATE_TEST_SUITE_P(Modes, JobAtExit,
                         ::testing::Values(HelperCase{"exit", true}, HelperCase{"exit_now", true},
                                           HelperCase{"term", true}, HelperCase{"kill", false}));

}  // namespace
