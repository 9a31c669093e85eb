/*
 * Tests for TaskGroup: close cancels the context and joins every task, the group ends when its
 * parent ends and when it is destroyed, 300 short tasks are run with two racing closes, and close
 * is called from inside a task.
 */
#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace base {
namespace {

TEST(TaskGroup, CloseCancelsAndJoinsEveryTask) {
  std::atomic<int> finished{0};
  TaskGroup g;
  for (int i = 0; i < 8; ++i) {
    // Each task blocks until the context ends, so all eight are still running at the count.
    ASSERT_TRUE(g.spawn([&](const Context& ctx) {
      ctx.wait();
      ++finished;
    }));
  }
  EXPECT_EQ(g.running(), 8u);
  g.close();
  EXPECT_EQ(finished.load(), 8);
  EXPECT_EQ(g.running(), 0u);
  EXPECT_TRUE(g.context().done());
  bool ran = false;
  EXPECT_FALSE(g.spawn([&](const Context&) { ran = true; }));
  g.close();  // idempotent
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, EndsWithItsParentAndOnDestruction) {
  auto [parent, cancel] = with_cancel(Context::background());
  std::atomic<bool> saw_end{false};
  {
    TaskGroup g(parent);
    // The promise ensures the task is running before the parent is cancelled.
    std::promise<void> started;
    g.spawn([&](const Context& ctx) {
      started.set_value();
      ctx.wait();
      saw_end = true;
    });
    started.get_future().wait();
    cancel();
  }  // the destructor joins
  EXPECT_TRUE(saw_end.load());
}

TEST(TaskGroup, ManyShortTasksAndConcurrentClose) {
  std::atomic<int> n{0};
  TaskGroup g;
  for (int i = 0; i < 300; ++i) g.spawn([&](const Context&) { ++n; });
  // Both closes return only after every task is joined, so all 300 increments are seen.
  std::thread other([&] { g.close(); });
  g.close();
  other.join();
  EXPECT_EQ(n.load(), 300);
}

TEST(TaskGroup, CloseFromInsideATask) {
  auto g = std::make_unique<TaskGroup>();
  std::promise<void> closed;
  std::atomic<bool> other_done{false};
  g->spawn([&](const Context& ctx) {
    ctx.wait();
    other_done = true;
  });
  g->spawn([&](const Context&) {
    // This close cancels the other task's context and waits for it, then detaches this thread, so
    // other_done is set before closed.
    g->close();
    closed.set_value();
  });
  closed.get_future().wait();
  EXPECT_TRUE(other_done.load());
  // The group is already closed and joined, so the destructor's close returns at once.
  g.reset();
}

}  // namespace
}  // namespace base
