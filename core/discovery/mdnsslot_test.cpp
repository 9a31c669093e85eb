#include "core/discovery/mdnsslot.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tarnel {
namespace {

struct Counting final : MdnsRunning {
  std::atomic<int>& closes;
  explicit Counting(std::atomic<int>& c) : closes(c) {}
  void close() override { ++closes; }
};

TEST(MdnsSlot, FailedRefreshLeavesNoneUntilALaterOneWorks) {
  std::atomic<int> made{0}, closes{0};
  bool fail = false;
  MdnsSlot slot([&]() -> base::Result<std::unique_ptr<MdnsRunning>> {
    if (fail) return base::Error::make("bind 5353: address in use");
    ++made;
    return std::unique_ptr<MdnsRunning>(std::make_unique<Counting>(closes));
  });
  ASSERT_FALSE(slot.refresh());
  EXPECT_TRUE(slot.running());

  fail = true;
  auto e = slot.refresh();
  EXPECT_EQ(e.message(), "bind 5353: address in use");
  EXPECT_FALSE(slot.running());
  EXPECT_EQ(closes, 1);  // the old one went first

  fail = false;
  ASSERT_FALSE(slot.refresh());
  EXPECT_TRUE(slot.running());
  EXPECT_EQ(made, 2);
  slot.close();
  EXPECT_EQ(closes, 2);
  EXPECT_FALSE(slot.running());
}

TEST(MdnsSlot, RefreshEndingAfterCloseClosesWhatItMade) {
  std::atomic<int> closes{0};
  MdnsSlot* self = nullptr;
  MdnsSlot slot([&]() -> base::Result<std::unique_ptr<MdnsRunning>> {
    // The node closes while the new service starts.
    self->close();
    return std::unique_ptr<MdnsRunning>(std::make_unique<Counting>(closes));
  });
  self = &slot;
  ASSERT_FALSE(slot.refresh());
  EXPECT_FALSE(slot.running());
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace tarnel
