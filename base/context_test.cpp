#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_TRUE(bg.err().ok());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_FALSE(bg.wait_for(0ns));
  bool ran = false;
  bg.remove_callback(bg.on_done([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(Context, CancelEndsOnceAndRunsCallbacksOnce) {
  auto [ctx, cancel] = with_cancel(Context::background());
  int a = 0, b = 0, removed = 0;
  ctx.on_done([&] { ++a; });
  ctx.on_done([&] { ++b; });
  ctx.remove_callback(ctx.on_done([&] { ++removed; }));
  EXPECT_FALSE(ctx.done());
  EXPECT_TRUE(ctx.err().ok());
  cancel();
  cancel();
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(is(ctx.err(), errCanceled));
  EXPECT_EQ(ctx.err().message(), "context canceled");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  EXPECT_EQ(ctx.on_done([&] { ++late; }), 0u);  // runs at once
  EXPECT_EQ(late, 1);
  EXPECT_TRUE(ctx.wait_for(0ns));
  ctx.wait();
}

TEST(Context, ChildrenEndWithParentNotTheReverse) {
  auto [parent, cancel_parent] = with_cancel(Context::background());
  auto [child, cancel_child] = with_cancel(parent);
  auto [grandchild, cancel_grandchild] = with_timeout(child, 1h);
  auto [sibling, cancel_sibling] = with_cancel(parent);

  cancel_sibling();
  EXPECT_TRUE(sibling.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(child.done());

  cancel_parent();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(is(grandchild.err(), errCanceled));

  // A child of an ended parent is born ended, with the parent's error.
  auto [late, cancel_late] = with_cancel(parent);
  EXPECT_TRUE(late.done());
  EXPECT_TRUE(is(late.err(), errCanceled));
  cancel_child();
  cancel_grandchild();
  cancel_late();
}

TEST(Context, DeadlineFiresWithoutPolling) {
  // A long deadline queued first must not hold up a shorter one queued after.
  // The short one leaves room to register the callback before it fires, even
  // in a sanitizer build.
  auto [slow, cancel_slow] = with_timeout(Context::background(), 1h);
  auto [ctx, cancel] = with_timeout(Context::background(), 200ms);
  auto [child, cancel_child] = with_cancel(ctx);
  std::promise<std::thread::id> fired;
  ctx.on_done([&] { fired.set_value(std::this_thread::get_id()); });
  child.wait();
  EXPECT_NE(fired.get_future().get(), std::this_thread::get_id());
  EXPECT_TRUE(is(ctx.err(), errDeadlineExceeded));
  EXPECT_EQ(ctx.err().message(), "context deadline exceeded");
  EXPECT_TRUE(is(child.err(), errDeadlineExceeded));  // the parent's reason
  EXPECT_FALSE(slow.done());
  cancel_slow();
  cancel();  // after the deadline: no change
  EXPECT_TRUE(is(ctx.err(), errDeadlineExceeded));
  cancel_child();
}

TEST(Context, DeadlinesInheritTheEarlier) {
  auto now = std::chrono::steady_clock::now();
  auto [outer, c1] = with_deadline(Context::background(), now + 1h);
  auto [later, c2] = with_deadline(outer, now + 2h);
  auto [sooner, c3] = with_deadline(outer, now + 30min);
  auto [plain, c4] = with_cancel(outer);
  EXPECT_EQ(later.deadline(), now + 1h);
  EXPECT_EQ(sooner.deadline(), now + 30min);
  EXPECT_EQ(plain.deadline(), now + 1h);
  auto [past, c5] = with_deadline(outer, now - 1s);
  EXPECT_TRUE(past.done());
  EXPECT_TRUE(is(past.err(), errDeadlineExceeded));
  for (auto* c : {&c1, &c2, &c3, &c4, &c5}) (*c)();
}

TEST(Context, ConcurrentCancelAndRegister) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = with_cancel(Context::background());
    std::atomic<int> calls{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&, c = ctx] {
        for (int i = 0; i < 50; ++i) {
          c.on_done([&] { ++calls; });
          auto [child, cc] = with_cancel(c);
          cc();
        }
      });
    }
    ts.emplace_back([cancel = cancel] { cancel(); });
    ts.emplace_back([cancel = cancel] { cancel(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(calls.load(), 200);
  }
}

}  // namespace
}  // namespace base
