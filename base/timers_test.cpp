/*
 * Tests both timer services: FakeTimers runs due timers in order only as advance() moves its
 * clock, including one armed by a callback within the step, while SystemTimers runs each timer
 * once on its own thread and skips cancelled ones.
 */
#include "base/timers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(FakeTimers, RunInDueOrderAsTheClockMoves) {
  FakeTimers t;
  auto start = t.clock()->now();
  std::vector<std::string> ran;
  std::vector<SysTime> at;
  t.after(3s, [&] { ran.push_back("c"); at.push_back(t.clock()->now()); });
  t.after(1s, [&] {
    ran.push_back("a");
    at.push_back(t.clock()->now());
    t.after(1s, [&] { ran.push_back("b"); at.push_back(t.clock()->now()); });  // due within the step
  });
  auto gone = t.after(2s, [&] { ran.push_back("cancelled"); });
  EXPECT_TRUE(t.cancel(gone));
  EXPECT_FALSE(t.cancel(gone));
  // Nothing falls due at 999ms, since the earliest timer is at 1s.
  EXPECT_EQ(t.advance(999ms), 0u);
  // This moves the clock to 3s. The timer at 1s arms one for 2s, and the one at 3s also runs, so
  // three run; the cancelled one at 2s does not.
  EXPECT_EQ(t.advance(2001ms), 3u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(at, (std::vector<SysTime>{start + 1s, start + 2s, start + 3s}));
  EXPECT_EQ(t.clock()->now(), start + 3s);
  EXPECT_EQ(t.waiting(), 0u);
}

TEST(SystemTimers, RunOnceEachAndNotAfterCancelOrClose) {
  SystemTimers t;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ran;
  auto note = [&](int n) {
    std::lock_guard lk(mu);
    ran.push_back(n);
    cv.notify_all();
  };
  auto cancelled = t.after(1h, [&] { note(-1); });
  t.after(0ms, [&] { note(1); });
  t.after(20ms, [&] { note(2); });
  EXPECT_TRUE(t.cancel(cancelled));
  {
    std::unique_lock lk(mu);
    // This waits for the 0ms and 20ms timers on the timers' own thread; the 60s bound only stops a
    // hung run.
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return ran.size() == 2; }));
  }
  t.after(1h, [&] { note(-2); });
  // close() drops the 1h timer still waiting, and after() then returns 0.
  t.close();
  EXPECT_EQ(t.after(0ms, [&] { note(-3); }), 0u);
  std::lock_guard lk(mu);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace base
