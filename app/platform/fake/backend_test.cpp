/*
 * Checks the fake platform objects from the outside: FakeWindow's task queue and page functions,
 * the seat shared by FakeSingleInstance copies, FakeTray's scripted acts and FakeDialogs' queued
 * answers. Each test drives an object only through its public calls, then reads back what it
 * recorded.
 */
#include "app/platform/fake/backend.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarnel::platform {
namespace {

TEST(FakeWindow, QueuedWorkRunsOnTheTestThreadInDispatchOrderAndNotAfterDestroy) {
  FakeWindow w;
  std::mutex order_mu;
  int seq = 0;
  std::vector<std::thread> ts;
  // Three threads queue 100 scripts each. order_mu makes each increment and its eval one step, so
  // the queue holds "1" to "300" in order whatever the interleaving.
  for (int t = 0; t < 3; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        std::lock_guard lk(order_mu);
        w.eval(std::to_string(++seq));
      }
    });
  for (auto& t : ts) t.join();
  auto me = std::this_thread::get_id();
  bool on_test_thread = false;
  // This becomes task 301, queued after every eval.
  w.dispatch([&] { on_test_thread = std::this_thread::get_id() == me; });
  // eval only queues a task, so nothing is recorded until the queue is drained.
  EXPECT_TRUE(w.evals().empty());
  // run_pending runs the 300 eval tasks and this one on the calling thread and returns how many
  // ran: 301.
  EXPECT_EQ(w.run_pending(), 301u);
  EXPECT_TRUE(on_test_thread);
  auto evals = w.evals();
  ASSERT_EQ(evals.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(evals[i], std::to_string(i + 1));

  // After destroy, dispatch drops new tasks, eval's included, so nothing is left to run and the
  // FAIL lambda never executes.
  w.destroy();
  w.eval("late");
  w.dispatch([] { FAIL() << "ran after destroy"; });
  EXPECT_EQ(w.run_pending(), 0u);
}

TEST(FakeWindow, PageFunctionsAnswerAndTellWhatWasBoundBeforeThePage) {
  FakeWindow w;
  ASSERT_FALSE(w.bind("goEcho", [](const base::json& a) -> PageResult { return a; }));
  ASSERT_FALSE(w.bind("goFail", [](const base::json&) -> PageResult { return base::Error::make("no"); }));
  // A second bind of a taken name returns an error, which tests true.
  EXPECT_TRUE(w.bind("goEcho", nullptr));
  w.set_html("<p>");
  ASSERT_FALSE(w.bind("goLate", [](const base::json&) -> PageResult { return base::json(); }));
  // set_html took a snapshot of the names bound at that moment, so goLate is absent.
  EXPECT_EQ(w.bound_before_html(), (std::vector<std::string>{"goEcho", "goFail"}));
  EXPECT_EQ(*w.call("goEcho", base::json::array({1, "x"})), base::json::array({1, "x"}));
  EXPECT_EQ(w.call("goFail").error().message(), "no");
  EXPECT_FALSE(w.call("goMissing").ok());
}

TEST(FakeSingleInstance, SecondCopyFailsAndTheHolderIsToldOnce) {
  auto seat = std::make_shared<FakeInstanceSeat>();
  FakeSingleInstance first(seat), second(seat);
  int shown = 0;
  // Only the first copy gets a show callback, so shown counts how often the holder was told.
  first.set_on_show([&] { ++shown; });
  EXPECT_TRUE(first.acquire());
  EXPECT_FALSE(second.acquire());
  EXPECT_EQ(shown, 1);
  first.release();
  EXPECT_TRUE(second.acquire());
  // The new holder has no show callback, so first's failed acquire leaves shown at 1.
  EXPECT_FALSE(first.acquire());
  EXPECT_EQ(shown, 1);
}

TEST(FakeTray, ScriptedActsReachTheHandlers) {
  FakeTray tray;
  std::vector<std::string> got;
  // Before install, no scripted act reaches a handler.
  EXPECT_FALSE(tray.choose(1));
  // The handlers are given in this order: menu, left click, right click, balloon click, session
  // end.
  ASSERT_FALSE(tray.install({}, "QX Tarnel",
                            {[&](int id) { got.push_back("menu " + std::to_string(id)); },
                             [&] { got.push_back("left"); }, [&] { got.push_back("right"); },
                             [&] { got.push_back("balloon"); }, [&] { got.push_back("session end"); }}));
  tray.set_menu({MenuItem::item(1, "Open"), MenuItem::line(), MenuItem::item(2, "Exit", true)});
  EXPECT_TRUE(tray.choose(2));
  // Id 0 matches only the separator, which can't be chosen.
  EXPECT_FALSE(tray.choose(0));  // the separator
  EXPECT_FALSE(tray.click_balloon());
  tray.balloon("t", "x");
  EXPECT_TRUE(tray.click_balloon());
  // The click closed the balloon, and another click needs another balloon call.
  EXPECT_FALSE(tray.click_balloon());
  EXPECT_TRUE(tray.left_click());
  EXPECT_TRUE(tray.end_session());
  EXPECT_EQ(got, (std::vector<std::string>{"menu 2", "balloon", "left", "session end"}));
  tray.remove();
  EXPECT_FALSE(tray.end_session());
}

TEST(FakeDialogs, AnswerAsScriptedThenNoAndCancel) {
  FakeDialogs d;
  d.answer_confirm(true);
  d.answer_folder(std::filesystem::path("/srv/share"));
  EXPECT_TRUE(d.confirm(nullptr, "QX Tarnel", "Forget it?", ""));
  // The answer queue is empty now, so this confirm answers no.
  EXPECT_FALSE(d.confirm(nullptr, "QX Tarnel", "Again?", ""));
  EXPECT_EQ(d.pick_folder(nullptr, "Pick"), std::filesystem::path("/srv/share"));
  EXPECT_EQ(d.pick_folder(nullptr, "Pick"), std::nullopt);
  // All four calls were recorded in call order, the unanswered ones too.
  ASSERT_EQ(d.shown().size(), 4u);
  EXPECT_EQ(d.shown()[1].instruction, "Again?");
}

}  // namespace
}  // namespace tarnel::platform
