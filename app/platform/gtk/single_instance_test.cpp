/*
 * Runs two single-instance objects on one folder through a full cycle. The first takes the lock
 * and gets an owner-only folder and socket. The second is refused, and the first's show callback
 * runs once. Release and destruction then pass the lock back and forth.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/platform/gtk/backend.h"

namespace tarnel::platform::gtk {
namespace {

// flock locks belong to open files, so two objects in one process stand for two copies.
TEST(PosixSingleInstance, SecondCopyFailsTheHolderShowsOnceAndAReleaseLetsTheNextIn) {
  // A folder under the test temp dir, named by process id and cleared first, so no lock or socket
  // from an earlier run is found.
  auto dir = std::filesystem::path(testing::TempDir()) / ("tarnel-si-" + std::to_string(::getpid())) / "OrvaneTarnel";
  std::filesystem::remove_all(dir.parent_path());
  auto first = make_single_instance(dir), second = make_single_instance(dir);
  std::atomic<int> shown_first{0}, shown_second{0};
  first->set_on_show([&] { ++shown_first; });
  second->set_on_show([&] { ++shown_second; });

  ASSERT_TRUE(first->acquire());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat((dir / "instance.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_FALSE(second->acquire());
  // The show call arrives on the holder's listener thread, so the test polls for up to 60 s (600 ×
  // 100 ms).
  for (int i = 0; i < 600 && shown_first == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(shown_first, 1);

  first->release();
  EXPECT_FALSE(std::filesystem::exists(dir / "instance.sock"));
  EXPECT_TRUE(second->acquire());
  // The first reopens the lock file, finds the second holding it, and asks the second to show.
  EXPECT_FALSE(first->acquire());
  for (int i = 0; i < 600 && shown_second == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(shown_second, 1);
  EXPECT_EQ(shown_first, 1);
  second.reset();  // the destructor releases
  EXPECT_TRUE(first->acquire());
  first.reset();
  std::filesystem::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace tarnel::platform::gtk
