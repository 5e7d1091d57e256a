/*
 * Runs lib::dispatch over a fixed command table and checks how each call is answered. Collector
 * builds each Invoke with a resolver that stores the answer under a mutex and wakes any waiter. It
 * also counts every resolver call outside the lock, so a test can wait for a number of answers and
 * still notice a call answered twice. Sync commands answer before dispatch returns, while async
 * ones may answer later.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "lib/lib.h"

namespace {

shell::Answer echo(shell::Invoke& inv) {
  OVS_TRY(v, lib::arg_u32(inv, "v"));
  return shell::ok(shell::json(v));
}
shell::Answer throws(shell::Invoke&) { throw std::runtime_error("boom"); }
shell::Answer slow(shell::Invoke&) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return shell::ok_null();
}

// Both echo rows share one handler, so the two rows differ only in Mode; the throwing pair does
// the same for exceptions.
constexpr lib::Command kTable[] = {
    {"echo", lib::Mode::Sync, echo},      {"echo_async", lib::Mode::Async, echo},
    {"throws", lib::Mode::Async, throws}, {"throws_sync", lib::Mode::Sync, throws},
    {"slow", lib::Mode::Async, slow},
};

struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<shell::Answer> answers;
  std::atomic<int> calls{0};

  shell::Invoke make(std::string cmd, shell::json args) {
    shell::Invoke inv;
    inv.command = std::move(cmd);
    inv.body = std::move(args);
    inv.resolver = shell::Resolver([this](shell::Answer a) {
      calls++;
      std::lock_guard lk(mu);
      answers.push_back(std::move(a));
      cv.notify_all();
    });
    return inv;
  }
  void wait_for(std::size_t n) {
    std::unique_lock lk(mu);
    // The 60-second cap keeps a lost answer from hanging the run, so the size checks that follow
    // fail instead.
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return answers.size() >= n; });
  }
};

TEST(Dispatch, ExactNamesOnly) {
  Collector c;
  auto inv = c.make("Echo", {{"v", 1}});
  EXPECT_FALSE(lib::dispatch(kTable, inv));
  auto inv2 = c.make("echo ", {{"v", 1}});
  EXPECT_FALSE(lib::dispatch(kTable, inv2));
  EXPECT_EQ(shell::not_found_text("Echo"), "Command Echo not found");
}

TEST(Dispatch, SyncAsyncAndFaults) {
  Collector c;
  auto a = c.make("echo", {{"v", 7}});
  ASSERT_TRUE(lib::dispatch(kTable, a));
  auto b = c.make("throws", shell::json::object());
  ASSERT_TRUE(lib::dispatch(kTable, b));
  auto d = c.make("throws_sync", shell::json::object());
  ASSERT_TRUE(lib::dispatch(kTable, d));
  auto e = c.make("echo_async", {{"v", "x"}});
  ASSERT_TRUE(lib::dispatch(kTable, e));
  c.wait_for(4);
  ASSERT_EQ(c.answers.size(), 4u);
  // The sync echo answers inside dispatch before any async command is queued, so it comes first;
  // the other three may arrive in any order.
  EXPECT_EQ(c.answers[0].value(), "7");
  int internal = 0, invalid = 0;
  for (auto& ans : c.answers) {
    if (!ans && ans.error() == "internal error") ++internal;
    if (!ans && ans.error().starts_with("invalid args `v` for command `echo_async`")) ++invalid;
  }
  EXPECT_EQ(internal, 2);
  EXPECT_EQ(invalid, 1);
}

TEST(Dispatch, ThousandConcurrentCallsEachAnsweredOnce) {
  Collector c;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        auto inv = c.make(i % 2 ? "echo_async" : "slow", {{"v", t * 1000 + i}});
        lib::dispatch(kTable, inv);
      }
    });
  for (auto& s : senders) s.join();
  // Half the calls sleep 300 ms; run one after another, those 500 calls would take 150 s and
  // overrun the 60-second wait.
  c.wait_for(1000);
  // Long tasks do not hold the short ones back: all 1,000 answered, each exactly once.
  EXPECT_EQ(c.answers.size(), 1000u);
  EXPECT_EQ(c.calls.load(), 1000);
}

TEST(Resolver, DroppedUnansweredCallAnswersInternalError) {
  Collector c;
  { auto inv = c.make("nothing", shell::json::object()); }
  ASSERT_EQ(c.answers.size(), 1u);
  EXPECT_EQ(c.answers[0].error(), "internal error");
  auto inv = c.make("x", shell::json::object());
  // Only the first answer counts: the reject after resolve adds nothing, so the total stays at
  // two.
  inv.resolver.resolve(shell::json(1));
  inv.resolver.reject("late");
  EXPECT_EQ(c.answers.size(), 2u);
}

}  // namespace
