// What needs POSIX: a time zone set for the beat line, the file's mode, and
// jq reading the file that saves racing each other leave.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "app/activity/activity.h"
#include "app/activity/test_activity.h"
#include "app/activity/test_zone.h"
#include "app/model/test_jq.h"

namespace tarnel::app {
namespace {

using namespace std::chrono_literals;
using test::ActivityRig;
using test::kNow;
using test::ZoneGuard;

TEST(BeatLine, TwelveHourLocalTimeUptimeAndDevicesSeen) {
  ZoneGuard zone("EST5");  // UTC-5 all year
  // 1700000000 is 22:13:20 UTC, 5:13:20 PM here.
  const struct {
    std::time_t t;
    std::chrono::nanoseconds up;
    size_t seen;
    std::string want;
  } cases[] = {
      {kNow, 0s, 0, "Last checked 5:13:20 PM · up 0s"},
      {kNow, 3725s, 2, "Last checked 5:13:20 PM · up 1h 2m · 2 device(s) seen on your network"},
      {kNow - 17 * 3600, 59600ms, 1, "Last checked 12:13:20 AM · up 1m 0s · 1 device(s) seen on your network"},
      {kNow - 5 * 3600 - 13 * 60 - 11, 0s, 0, "Last checked 12:00:09 PM · up 0s"},
      {kNow - 8 * 3600, 0s, 0, "Last checked 9:13:20 AM · up 0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(beat_text(c.t, c.up, c.seen), c.want);
}

TEST(ActivityFile, CompactOwnerOnlyAndReadByJq) {
  if (!test::have_jq()) GTEST_SKIP() << "needs jq";
  ActivityRig r;
  r.store->log_transfer("sent", "", "", "Sent “a\"b\\c”", "text", 0);
  r.store->sample_throughput({}, 1.5, 2);
  ASSERT_FALSE(r.store->persist());
  struct stat st {};
  ASSERT_EQ(::stat(r.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = test::read_text(r.file());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(test::jq(".events[0] | [.time, .kind, .text, .category, has(\"fileCount\")]", r.file()),
            "[1700000000,\"sent\",\"Sent “a\\\"b\\\\c”\",\"text\",false]");
  EXPECT_EQ(test::jq(".hist.all", r.file()), "[{\"t\":1700000000,\"i\":1.5,\"o\":2}]");
  EXPECT_FALSE(std::filesystem::exists(r.dir / "activity.json.tmp"));
}

// The live loop's save and the one forced at shutdown may come at once: the
// file is replaced whole each time, so whoever reads it meanwhile, and jq
// afterwards, finds a whole history, the newest.
TEST(ActivityFile, SavesAtOnceLeaveAWholeFile) {
  if (!test::have_jq()) GTEST_SKIP() << "needs jq";
  ActivityRig r;
  for (size_t i = 0; i < kMaxActivityEvents; ++i)
    r.store->log_transfer("received", "", "Mac", "Received “" + std::string(40, 'x') + "”", "text", 0);
  ASSERT_FALSE(r.store->persist());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      auto got = decode_activity(test::read_text(r.file()));
      if (!got || got->events.size() < kMaxActivityEvents) ++torn;
      ++reads;
    }
  });
  std::vector<std::thread> savers;
  for (int k = 0; k < 3; ++k)
    savers.emplace_back([&, k] {
      for (int i = 0; i < 6; ++i) {
        if (k == 0) r.store->sample_throughput({}, i, i);  // the live loop's change
        (void)r.store->persist(k != 0);
      }
    });
  for (auto& t : savers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(test::jq(".events | length", r.file()), "5000");
  // The newest copy is the one on disk.
  auto last = decode_activity(test::read_text(r.file()));
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->hist["all"].size(), 1u);
  auto again = r.make();
  ASSERT_FALSE(again->load());
  EXPECT_EQ(again->recent_events().size(), kMaxActivityEvents);
}

}  // namespace
}  // namespace tarnel::app
