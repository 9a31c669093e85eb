// The work's three kinds of jobs on FakeTimers: timers and tasks of their own
// go on while every thread of the pool is held, and closing drops what has
// not started and ends what has.
#include "core/env/work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tarnel {
namespace {

using namespace std::chrono_literals;

// What ran, in order, from any thread; wait() gives up after a generous bound.
class Ran {
 public:
  void add(std::string what) {
    std::lock_guard lk(mu_);
    v_.push_back(std::move(what));
    cv_.notify_all();
  }
  bool wait(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return v_.size() >= n; });
  }
  std::vector<std::string> list() {
    std::lock_guard lk(mu_);
    return v_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> v_;
};

TEST(Work, TimersAndOwnTasksDoNotWaitForABusyPool) {
  auto timers = std::make_shared<base::FakeTimers>();
  Work w(timers, 2);
  Ran ran, held;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(w.post([&](const base::Context& ctx) {
      held.add("held");
      ctx.wait();
    }));
  ASSERT_TRUE(held.wait(2));
  ASSERT_TRUE(w.after(20s, [&](const base::Context&) { ran.add("timer"); }));
  ASSERT_TRUE(w.spawn([&](const base::Context&) { ran.add("task"); }));
  EXPECT_EQ(timers->advance(19s), 0u);
  EXPECT_EQ(timers->advance(1s), 1u);
  ASSERT_TRUE(ran.wait(2)) << "ran: " << ran.list().size();
  EXPECT_EQ(held.list().size(), 2u) << "the pool's two threads stay held; the third job waits";

  // Short jobs keep their due order on their lane.
  ASSERT_TRUE(w.after(2s, [&](const base::Context&) { ran.add("b"); }));
  ASSERT_TRUE(w.after(1s, [&](const base::Context&) { ran.add("a"); }));
  EXPECT_EQ(timers->advance(2s), 2u);
  ASSERT_TRUE(ran.wait(4));
  auto l = ran.list();
  EXPECT_EQ(std::vector<std::string>(l.begin() + 2, l.end()), (std::vector<std::string>{"a", "b"}));
}

TEST(Work, CloseDropsWhatWaitsAndEndsWhatRuns) {
  auto timers = std::make_shared<base::FakeTimers>();
  Ran ran;
  {
    Work w(timers, 1);
    Ran started;
    ASSERT_TRUE(w.post([&](const base::Context& ctx) {
      started.add("pool");
      ctx.wait();
      ran.add("pool ended");
    }));
    ASSERT_TRUE(w.spawn([&](const base::Context& ctx) {
      started.add("task");
      ctx.wait();
      ran.add("task ended");
    }));
    ASSERT_TRUE(w.post([&](const base::Context&) { ran.add("queued"); }));
    ASSERT_TRUE(w.after(1s, [&](const base::Context&) { ran.add("timer"); }));
    ASSERT_TRUE(started.wait(2));
    EXPECT_EQ(timers->waiting(), 1u);
    w.close();
    EXPECT_EQ(timers->waiting(), 0u) << "its timers are cancelled";
    EXPECT_FALSE(w.after(0s, [&](const base::Context&) { ran.add("late"); }));
    EXPECT_FALSE(w.post([&](const base::Context&) { ran.add("late"); }));
    EXPECT_FALSE(w.spawn([&](const base::Context&) { ran.add("late"); }));
    auto l = ran.list();
    std::sort(l.begin(), l.end());
    EXPECT_EQ(l, (std::vector<std::string>{"pool ended", "task ended"})) << "close() joined both";
  }
  // A timer armed before the close and run by the service after it does nothing.
  {
    Work w(timers, 1);
    ASSERT_TRUE(w.after(1s, [&](const base::Context&) { ran.add("after close"); }));
    w.close();
  }
  timers->advance(5s);
  EXPECT_EQ(ran.list().size(), 2u);
}

}  // namespace
}  // namespace tarnel
