// The close gate on an injected clock, the busy test, the commands and the exit clean-up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "../cast/fake_renderer.h"
#include "asr/asr.h"
#include "fake_app.h"
#include "lib/lib.h"
#include "llm/llm.h"
#include "push/push.h"

namespace {

using namespace std::chrono_literals;

// A push status with on set, which the busy test counts as running work.
push::PushStatus on_status() {
  push::PushStatus s;
  s.on = true;
  return s;
}

// cfg is declared before t, so XDG_CONFIG_HOME points at the temporary folder before the App
// exists and is restored only after the App is destroyed.
struct GateTest : ::testing::Test {
  fake::ConfigDir cfg;
  fake::App t;
  fake::Window& w = *t.win;
  winstate::Gate& gate = t.app.state<winstate::Gate>();
  // The injected clock starts at 100 s and moves only when a test advances it.
  winstate::Clock::time_point clock = winstate::Clock::time_point(100s);
  std::vector<std::function<void()>> deferred;

  void SetUp() override {
    // With these hooks, the gate reads the test's clock, and its delayed close is queued in
    // deferred instead of running later. run_deferred() decides when the delay has passed.
    gate.now = [this] { return clock; };
    gate.defer = [this](std::function<void()> fn) { deferred.push_back(std::move(fn)); };
  }
  // One close request of "main" through the window-event hook; answers whether it was held.
  bool request_close() {
    auto ev = fake::event(shell::WindowEventKind::CloseRequested);
    winstate::handle_window_event(t.app, t.win, ev);
    return ev.prevent_close->load();
  }
  void run_deferred() {
    // The queue is taken out first, so anything deferred while the steps run waits for the next
    // call.
    auto fns = std::exchange(deferred, {});
    for (auto& f : fns) f();
  }
};

TEST_F(GateTest, FirstRequestIsHeldAndClosesAfterTheDelayWhenUnanswered) {
  EXPECT_TRUE(request_close());
  auto ev = t.take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "close-requested");
  EXPECT_EQ(ev[0].second, "null");
  // answered stays false until the front end acknowledges with cmd_win_close_ack.
  EXPECT_FALSE(gate.answered.load());
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(w.closes, 0);
  run_deferred();
  EXPECT_TRUE(gate.allow_close.load());
  EXPECT_EQ(w.closes, 1);
  // the close the deferred step asked for passes the gate
  EXPECT_FALSE(request_close());
  EXPECT_TRUE(t.take_events().empty());
}

TEST_F(GateTest, RepeatWindowJustUnderAndAtFiveSeconds) {
  struct Case {
    std::chrono::nanoseconds gap;
    bool held;
  };
  // The gap is the time between the held request and the second one. Under 5 s the second request
  // passes, at 5 s or more it is held again, and a negative gap (the clock stepping back) also
  // passes.
  const Case cases[] = {{0ns, false}, {4900ms, false}, {5s - 1ns, false}, {5s, true}, {60s, true}, {-1s, false}};
  for (const auto& c : cases) {
    // A new App for each case, so gate state never carries over. The defer hook drops the delayed
    // close.
    fake::App fresh;
    auto& g = fresh.app.state<winstate::Gate>();
    auto now = winstate::Clock::time_point(1000s);
    g.now = [&] { return now; };
    g.defer = [](std::function<void()>) {};
    auto first = fake::event(shell::WindowEventKind::CloseRequested);
    winstate::handle_window_event(fresh.app, fresh.win, first);
    ASSERT_TRUE(first.prevent_close->load());
    now += c.gap;
    auto second = fake::event(shell::WindowEventKind::CloseRequested);
    winstate::handle_window_event(fresh.app, fresh.win, second);
    EXPECT_EQ(second.prevent_close->load(), c.held) << c.gap.count();
    // Each held request emits close-requested once, so a held second request makes two events.
    EXPECT_EQ(fresh.count("close-requested"), c.held ? 2u : 1u);
  }
}

TEST_F(GateTest, AcknowledgedRequestWaitsForWinClose) {
  EXPECT_TRUE(request_close());
  // The acknowledgement marks the request as answered, so the deferred step leaves the window
  // open.
  ASSERT_TRUE(fake::call(winstate::cmd_win_close_ack, t.app).has_value());
  run_deferred();
  EXPECT_EQ(w.closes, 0);
  EXPECT_FALSE(gate.allow_close.load());
  // the front end decides
  EXPECT_EQ(fake::call(winstate::cmd_win_close, t.app).value(), "null");
  EXPECT_EQ(w.closes, 1);
  EXPECT_TRUE(gate.allow_close.load());
  // An hour later the gate still lets requests pass, because allow_close stays set.
  clock += 1h;
  EXPECT_FALSE(request_close());  // released for good
}

TEST_F(GateTest, BusyWorkHoldsTheClose) {
  // each source of busy work keeps the deferred close from closing
  const std::vector<std::function<std::function<void()>()>> sources = {
      [] {
        auto g = std::make_shared<lib::BusyTask>();
        return [g]() mutable { g.reset(); };
      },
      [this] {
        auto& d = t.app.state<download::Downloads>();
        d.map["dl1"] = std::make_shared<std::atomic<bool>>(false);
        return [&d] { d.map.clear(); };
      },
      [this] {
        auto& j = t.app.state<ytdl::Jobs>();
        j.map["yt1"] = ytdl::Job{};
        return [&j] { j.map.clear(); };
      },
      [this] {
        auto& c = t.app.state<cast::Cast>();
        c.session = cast::Session{};
        return [&c] { c.session.reset(); };
      },
      [] {
        auto s = std::make_shared<push::Session>();
        s->status = [] { return on_status(); };
        push::set_session(s);
        return [] { push::set_session(nullptr); };
      },
  };
  for (std::size_t i = 0; i < sources.size(); ++i) {
    auto undo = sources[i]();
    EXPECT_TRUE(download::is_busy(t.app)) << i;
    EXPECT_EQ(fake::call(winstate::cmd_app_busy, t.app).value(), "true") << i;
    // Ten seconds on keeps each iteration's first request outside the 5 s repeat window of the
    // previous iteration, so it is held.
    clock += 10s;
    EXPECT_TRUE(request_close()) << i;
    run_deferred();
    EXPECT_EQ(w.closes, 0) << i;
    // the user insists: a second request within 5 seconds closes
    clock += 2s;
    EXPECT_FALSE(request_close()) << i;
    undo();
  }
  EXPECT_FALSE(download::is_busy(t.app));
  EXPECT_EQ(fake::call(winstate::cmd_app_busy, t.app).value(), "false");
}

TEST_F(GateTest, SeveralPendingDeferredClosesMayCoexist) {
  EXPECT_TRUE(request_close());
  ASSERT_TRUE(fake::call(winstate::cmd_win_close_ack, t.app).has_value());
  clock += 6s;
  // Six seconds after the first held request is past the window, so this request is held too and
  // resets answered.
  EXPECT_TRUE(request_close());  // held anew: answered is false again
  EXPECT_FALSE(gate.answered.load());
  ASSERT_EQ(deferred.size(), 2u);
  // the older thread wakes first and finds the newest request unanswered: it closes
  deferred[0]();
  EXPECT_EQ(w.closes, 1);
  deferred[1]();  // allow_close is already set: nothing more
  EXPECT_EQ(w.closes, 1);
}

// A minimised window is first unminimised and focused, and the event is emitted after that.
TEST_F(GateTest, MinimizedWindowIsRestoredAndFocusedBeforeTheEvent) {
  w.minimized = true;
  EXPECT_TRUE(request_close());
  EXPECT_FALSE(w.minimized);
  auto log = w.take_log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "unminimize");
  EXPECT_EQ(log[1], "focus");
  EXPECT_EQ(t.count("close-requested"), 1u);
}

TEST_F(GateTest, EveryRequestSavesTheGeometry) {
  w.pos = {10, 20};
  EXPECT_TRUE(request_close());
  EXPECT_TRUE(std::filesystem::exists(cfg.file()));
  std::filesystem::remove(cfg.file());
  // This request comes one second after the held one, so it passes, and the geometry is still
  // written first.
  clock += 1s;
  EXPECT_FALSE(request_close());  // passed: saved as well
  EXPECT_TRUE(std::filesystem::exists(cfg.file()));
}

// Only the window labelled "main" is gated. Other windows and other event kinds cause no event and
// no deferred step.
TEST_F(GateTest, OtherWindowsAndOtherEventsPassUntouched) {
  auto other = std::make_shared<fake::Window>();
  other->name = "other";
  auto ev = fake::event(shell::WindowEventKind::CloseRequested);
  winstate::handle_window_event(t.app, other, ev);
  EXPECT_FALSE(ev.prevent_close->load());
  auto resized = fake::event(shell::WindowEventKind::Resized);
  winstate::handle_window_event(t.app, t.win, resized);
  EXPECT_TRUE(t.take_events().empty());
  EXPECT_TRUE(deferred.empty());
}

TEST_F(GateTest, WinCloseWithoutWindowStillReleasesTheGate) {
  t.drop_window();
  auto r = fake::call(winstate::cmd_win_close, t.app);
  // Without a window the command returns the error "no window", but allow_close is set anyway, so
  // a later close is not held.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no window");
  EXPECT_TRUE(gate.allow_close.load());
  // a failing close request is reported
  fake::App u;
  // The fake window's close fails, and its error text comes back unchanged.
  u.win->failing = {"close"};
  auto r2 = fake::call(winstate::cmd_win_close, u.app);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error(), "close failed");
}

TEST_F(GateTest, BurstOfCloseRequests) {
  int held = 0;
  // Requests come at 100.1 s through 110.0 s. The one at 100.1 s is held, and the one at 105.1 s
  // is exactly 5 s after it and is also held. The last request at 110.0 s is only 4.9 s after
  // that, so it passes.
  for (int i = 0; i < 100; ++i) {
    clock += 100ms;
    held += request_close() ? 1 : 0;
  }
  // 10 seconds of requests every 100 ms: the gap is measured from the held request, so the
  // first one and the one 5 seconds later are held; the others pass
  EXPECT_EQ(held, 2);
  EXPECT_EQ(t.count("close-requested"), 2u);
}

// Uses the real clock and the gate's own deferred thread.
TEST(GateRealTime, HeldCloseIsReleasedByItsOwnThread) {
  fake::ConfigDir cfg;
  fake::App t;
  auto ev = fake::event(shell::WindowEventKind::CloseRequested);
  winstate::handle_window_event(t.app, t.win, ev);
  ASSERT_TRUE(ev.prevent_close->load());
  // Polls up to 300 times at 50 ms, about 15 s, for the close. The window's mutex is taken because
  // that thread writes closes.
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lk(t.win->mu);
      if (t.win->closes > 0) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::lock_guard lk(t.win->mu);
  EXPECT_EQ(t.win->closes, 1);
}

// ---- busy test under contention ----

TEST(Busy, AnswersWhileOtherThreadsChurnTheLocks) {
  // Four threads keep changing each busy source under that source's own lock while the busy
  // command is called 2000 times. Every answer must still be "true" or "false".
  fake::App t;
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  churn.emplace_back([&] {
    auto& d = t.app.state<download::Downloads>();
    for (int i = 0; !stop; ++i) {
      std::lock_guard lk(d.mu);
      if (i % 2) d.map["dl"] = std::make_shared<std::atomic<bool>>(false);
      else d.map.clear();
    }
  });
  churn.emplace_back([&] {
    auto& j = t.app.state<ytdl::Jobs>();
    for (int i = 0; !stop; ++i) {
      std::lock_guard lk(j.mu);
      if (i % 2) j.map["yt"] = ytdl::Job{};
      else j.map.clear();
    }
  });
  // A BusyTask is created and destroyed on each turn, so the count keeps rising and falling.
  churn.emplace_back([&] {
    while (!stop) lib::BusyTask g;
  });
  churn.emplace_back([&] {
    auto& c = t.app.state<cast::Cast>();
    while (!stop) {
      std::lock_guard lk(c.session_mu);
      c.session.reset();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto r = fake::call(winstate::cmd_app_busy, t.app);
    ASSERT_TRUE(r.value() == "true" || r.value() == "false");
  }
  stop = true;
  for (auto& th : churn) th.join();
  // After the joins, the maps may still hold the last entry a thread added. Clearing them lets the
  // final checks see no work.
  t.app.state<download::Downloads>().map.clear();
  t.app.state<ytdl::Jobs>().map.clear();
  EXPECT_EQ(lib::busy_tasks(), 0u);
  EXPECT_FALSE(download::is_busy(t.app));
}

// Each BusyTask adds one to the count while it lives. The destructors run during unwinding, so the
// count falls back to zero after the throw.
TEST(Busy, GuardCountsOnEveryWayOut) {
  EXPECT_EQ(lib::busy_tasks(), 0u);
  try {
    lib::BusyTask a;
    lib::BusyTask b;
    EXPECT_EQ(lib::busy_tasks(), 2u);
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(lib::busy_tasks(), 0u);
}

// ---- exit clean-up ----

TEST(ExitCleanup, StopsChildWorkInOrderThenStartsTheInstaller) {
  fake::ConfigDir cfg;
  fake::App t;
  std::mutex mu;
  std::vector<std::string> order;
  auto rec = [&](std::string s) {
    std::lock_guard lk(mu);
    order.push_back(std::move(s));
  };
  // Each job holds a cancel flag and a kill callback that records its name, so the order of the
  // clean-up is visible.
  auto& jobs = t.app.state<ytdl::Jobs>();
  auto flag1 = std::make_shared<std::atomic<bool>>(false);
  jobs.map["yt1"] = ytdl::Job{flag1, [&] { rec("job yt1"); }};
  jobs.map["yt2"] = ytdl::Job{std::make_shared<std::atomic<bool>>(false), [&] { rec("job yt2"); }};
  // The asr and llm killers only record that they were called.
  asr::set_child_killer([&] { rec("asr"); });
  llm::set_server_killer([&] { rec("llm"); });
  // The TV holds its answer to Stop for 3 s: at exit the stop gives up before it comes.
  casttest::FakeRenderer tv([&](const casttest::Call& call, int) {
    rec("cast " + call.action);
    return casttest::Reply{casttest::soap_ok(call.action), 3000};
  });
  t.app.state<cast::Cast>().session.emplace();
  t.app.state<cast::Cast>().session->renderer.control_url = tv.url();
  auto push_session = std::make_shared<push::Session>();
  push_session->status = [] { return on_status(); };
  push_session->stop = [&] { rec("push"); };
  push::set_session(push_session);
  // a verified installer waits: signed with the test key for its version and file name
  auto installer = cfg.dir / update::installer_name("0.1.81");
  std::ofstream(installer) << "#!/bin/sh\n";
  // Signs the installer with minisign and the test key. The trusted comment holds the version and
  // the file name, and the assertion needs minisign to be runnable.
  const std::string sign = "minisign -S -s '" OVS_UPDATE_TEST_KEYS "/test.key' -m '" + installer.string() +
                           "' -t \"$(printf 'version:0.1.81\\tfile:" + installer.filename().string() +
                           "')\" >/dev/null";
  ASSERT_EQ(std::system(sign.c_str()), 0);
  auto& pending = t.app.state<update::Pending>();
  pending.path = installer;
  // The recorded hash must match the file on disk for the installer to count as verified.
  pending.sha256 = *update::file_sha256(installer);
  pending.version = "0.1.81";
  // Records the installer command line instead of starting a process.
  pending.launch = [&](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
    std::string line = "installer";
    for (auto& a : argv) line += " " + a;
    rec(line);
    return {};
  };

  // The Destroyed event of the main window runs the exit clean-up on this thread.
  auto ev = fake::event(shell::WindowEventKind::Destroyed);
  winstate::handle_window_event(t.app, t.win, ev);

  std::vector<std::string> expected{"job yt1", "job yt2", "asr", "llm", "cast Stop", "push"};
#ifdef OVS_UPDATE_TEST_KEY  // builds that pin the release key refuse the test-signed installer
  expected.push_back("installer " + installer.string() + " --quiet --nox11 -- --update");
#endif
  EXPECT_EQ(order, expected);
  // The first job's cancel flag is set as well as its kill callback being called.
  EXPECT_TRUE(flag1->load());
  EXPECT_TRUE(asr::CANCEL.load());
  EXPECT_TRUE(llm::CANCEL.load());
  EXPECT_FALSE(t.app.state<cast::Cast>().session.has_value());
  tv.settle();
  ASSERT_EQ(tv.calls().size(), 1u);
  EXPECT_TRUE(tv.calls()[0].abandoned);  // the quick limit (1.5 s) passed first
  EXPECT_FALSE(push::status().on);
  EXPECT_FALSE(pending.path.has_value());
  // These killers and flags are process-wide, so the test resets them for later tests.
  asr::set_child_killer(nullptr);
  llm::set_server_killer(nullptr);
  asr::CANCEL = false;
  llm::CANCEL = false;

  // nothing running and no installer: the clean-up still completes quietly
  fake::App idle;
  auto ev2 = fake::event(shell::WindowEventKind::Destroyed);
  winstate::handle_window_event(idle.app, idle.win, ev2);
  EXPECT_EQ(idle.app.state<cast::Cast>().generation.load(), 1u);
}

TEST(WebProcessCrash, LeavesWallAndMiniMode) {
  fake::App t;
  auto& w = *t.win;
  // Mini mode is switched on, and the wall's saved maximised state is set, which marks the wall as
  // on.
  ASSERT_TRUE(miniwin::set_mini(t.app, w, true, std::nullopt, std::nullopt));
  t.app.state<wall::Wall>().was_maximized = false;
  // After a web process crash, both modes are left and the window's decorations are on again.
  winstate::on_web_process_crash(t.app);
  EXPECT_FALSE(miniwin::is_active(t.app));
  EXPECT_FALSE(wall::is_on(t.app));
  EXPECT_TRUE(w.decorated);
}

}  // namespace
