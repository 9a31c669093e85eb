#include "app/platform/window_tasks.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnel::platform {
namespace {

TEST(WindowTasks, OneWakeUpForAllQueuedBeforeTheDrainAndTheyRunInOrder) {
  WindowTasks q;
  std::string ran;
  EXPECT_TRUE(q.push([&] { ran += "a"; }));
  EXPECT_FALSE(q.push([&] { ran += "b"; }));
  EXPECT_FALSE(q.push([&] { ran += "c"; }));
  q.drain();
  EXPECT_EQ(ran, "abc");
  // A task queued by a running task waits for a wake-up of its own.
  EXPECT_TRUE(q.push([&] {
    ran += "d";
    EXPECT_TRUE(q.push([&] { ran += "f"; }));
  }));
  q.drain();
  EXPECT_EQ(ran, "abcd");
  q.drain();
  EXPECT_EQ(ran, "abcdf");
}

TEST(WindowTasks, AFailedWakeUpIsAskedForAgain) {
  WindowTasks q;
  std::string ran;
  EXPECT_TRUE(q.push([&] { ran += "a"; }));
  q.wake_failed();
  EXPECT_TRUE(q.push([&] { ran += "b"; }));
  q.drain();
  EXPECT_EQ(ran, "ab");
}

TEST(WindowTasks, NothingRunsAfterTheWindowsEnd) {
  WindowTasks q;
  std::string ran;
  EXPECT_TRUE(q.push([&] { ran += "a"; }));
  EXPECT_FALSE(q.push([&] {
    ran += "b";
    q.close();  // the window ends while its tasks run
  }));
  EXPECT_FALSE(q.push([&] { ran += "c"; }));
  q.drain();
  EXPECT_EQ(ran, "ab");
  EXPECT_FALSE(q.push([&] { ran += "d"; }));
  q.drain();
  EXPECT_EQ(ran, "ab");
}

}  // namespace
}  // namespace tarnel::platform
