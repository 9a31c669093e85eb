/*
 * Tests for BoundedQueue, a fixed-capacity FIFO queue. try_push refuses an item when the queue is
 * full, while push and pop block until there is room or an item, or until their context is
 * cancelled, reaches its deadline or the queue is closed. A closed queue still hands out the items
 * it holds, and an item already in the queue is returned even when the context has ended.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace base {
namespace {

// With capacity 2, items 1 and 2 fill the queue and 3 is refused; popping 1 frees a slot, so 4 is
// taken, and the pops give 1, 2, 4.
TEST(BoundedQueue, FifoAndTryPushDropsWhenFull) {
  BoundedQueue<int> q(2);
  auto bg = Context::background();
  EXPECT_TRUE(q.try_push(1));
  EXPECT_TRUE(q.push(bg, 2).ok());
  EXPECT_FALSE(q.try_push(3));
  EXPECT_EQ(*q.pop(bg), 1);
  EXPECT_TRUE(q.try_push(4));
  EXPECT_EQ(*q.pop(bg), 2);
  EXPECT_EQ(*q.pop(bg), 4);
  EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueue, WakeUpQueueOfCapacityOne) {
  BoundedQueue<char> wake(1);
  for (int i = 0; i < 5; ++i) wake.try_push('x');  // many signals collapse into one
  EXPECT_EQ(wake.size(), 1u);
  // An item is already queued, so the pop on the other thread returns at once.
  std::thread t([&] { EXPECT_TRUE(wake.pop(Context::background()).ok()); });
  t.join();
  EXPECT_EQ(wake.size(), 0u);
}

TEST(BoundedQueue, BlockedCallsWakeOnRoomCancelAndClose) {
  BoundedQueue<std::string> q(1);
  auto bg = Context::background();
  ASSERT_TRUE(q.push(bg, "a").ok());
  std::thread producer([&] { EXPECT_TRUE(q.push(bg, "b").ok()); });  // waits for room
  EXPECT_EQ(*q.pop(bg), "a");
  // The join comes after the pop because the producer can only finish once "a" has left the full
  // queue.
  producer.join();
  EXPECT_EQ(*q.pop(bg), "b");

  auto [ctx, cancel] = with_cancel(bg);
  // The cancel may land before or during the pop's wait; either way the pop on the empty queue
  // fails with errCanceled.
  std::thread canceller([c = cancel] { c(); });
  auto r = q.pop(ctx);  // empty: ends with the context
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), errCanceled));

  auto [tctx, tcancel] = with_timeout(bg, std::chrono::milliseconds(1));
  ASSERT_TRUE(q.push(bg, "c").ok());
  // "c" fills the capacity of one, so this push waits until the 1 ms deadline passes.
  Error pe = q.push(tctx, "d");  // full: ends with the deadline
  EXPECT_TRUE(is(pe, errDeadlineExceeded));
  tcancel();
  EXPECT_EQ(*q.pop(bg), "c");

  // Close from another thread wakes the pop that is waiting on the empty queue.
  std::thread closer([&] { q.close(); });
  auto closed = q.pop(bg);
  closer.join();
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(is(closed.error(), errQueueClosed));
}

TEST(BoundedQueue, CloseDrainsThenFails) {
  BoundedQueue<int> q(3);
  auto bg = Context::background();
  q.try_push(1);
  q.try_push(2);
  q.close();
  // After close, push and try_push fail, but the two queued items are still handed out in order.
  EXPECT_TRUE(is(q.push(bg, 3), errQueueClosed));
  EXPECT_FALSE(q.try_push(3));
  EXPECT_EQ(*q.pop(bg), 1);
  EXPECT_EQ(*q.pop(bg), 2);
  auto r = q.pop(bg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "queue closed");
  // Items win over an ended context.
  BoundedQueue<int> q2(1);
  q2.try_push(7);
  auto [ctx, cancel] = with_cancel(bg);
  cancel();
  EXPECT_EQ(*q2.pop(ctx), 7);
  // q2 is now empty, so the ended context decides the result.
  EXPECT_TRUE(is(q2.pop(ctx).error(), errCanceled));
}

}  // namespace
}  // namespace base
