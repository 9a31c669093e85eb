#include "p2p/host/bandwidth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "p2p/crypto/keys.h"
#include "p2p/peer/test_util.h"

namespace p2p {
namespace {

using namespace std::chrono_literals;

using test_util::new_peer;

class BandwidthTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  BandwidthCounter bw{clock};
  PeerId a = new_peer(), b = new_peer();

  void tick(std::chrono::nanoseconds d = 1s) {
    clock->advance(d);
    bw.tick();
  }
};

TEST_F(BandwidthTest, TotalsEqualTheBytesLoggedFromManyThreads) {
  constexpr int kThreads = 4, kWrites = 10000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        bw.log_sent(3, "/x", t % 2 ? a : b);
        bw.log_recv(5, t % 2 ? "/x" : "/y", a);
      }
    });
  // Ticks meanwhile must not lose or double any byte.
  std::thread ticker([&] {
    for (int i = 0; i < 200; ++i) tick();
  });
  for (auto& t : ts) t.join();
  ticker.join();
  bw.log_recv(7);  // not tied to a stream

  auto tot = bw.totals();
  EXPECT_EQ(tot.total_out, 3 * kThreads * kWrites);
  EXPECT_EQ(tot.total_in, 5 * kThreads * kWrites + 7);
  EXPECT_EQ(bw.for_peer(a).total_out, 3 * kWrites * kThreads / 2);
  EXPECT_EQ(bw.for_peer(a).total_in, 5 * kWrites * kThreads);
  EXPECT_EQ(bw.for_peer(b).total_in, 0);
  EXPECT_EQ(bw.for_protocol("/y").total_in, 5 * kWrites * kThreads / 2);
  EXPECT_EQ(bw.by_peer().size(), 2u);
  EXPECT_EQ(bw.by_protocol().size(), 2u);
  EXPECT_EQ(bw.for_peer(new_peer()).total_in, 0);  // unknown: zeros
}

TEST_F(BandwidthTest, RatesAreSmoothedPerSecond) {
  const double alpha = 1 - std::exp(-1.0);
  bw.log_sent(1000, "/x", a);
  tick();  // the meter wakes: its first second counts towards the total only
  EXPECT_EQ(bw.totals().rate_out, 0);
  bw.log_sent(1000, "/x", a);
  tick();
  EXPECT_DOUBLE_EQ(bw.totals().rate_out, 1000);  // the first rate is taken as it is
  EXPECT_DOUBLE_EQ(bw.for_peer(a).rate_out, 1000);
  bw.log_sent(4000, "/x", a);
  tick(2s);  // two seconds: 2000 bytes a second
  EXPECT_DOUBLE_EQ(bw.for_protocol("/x").rate_out, 1000 + alpha * 1000);
  tick();
  EXPECT_DOUBLE_EQ(bw.totals().rate_out, (1000 + alpha * 1000) * (1 - alpha));
  EXPECT_EQ(bw.totals().rate_in, 0);

  tick(50ms);  // too soon after the last tick: ignored
  EXPECT_DOUBLE_EQ(bw.totals().rate_out, (1000 + alpha * 1000) * (1 - alpha));
}

TEST_F(BandwidthTest, IdleMetersStopAndWakeAgain) {
  bw.log_recv(500, "/x", a);
  tick();
  bw.log_recv(500, "/x", a);
  tick();
  for (int i = 0; i < 40; ++i) tick();  // decays below the idle rate
  EXPECT_EQ(bw.totals().rate_in, 0);
  EXPECT_EQ(bw.totals().total_in, 1000);
  bw.log_recv(300, "/x", a);
  tick();  // waking up again: no rate from this second
  EXPECT_EQ(bw.totals().rate_in, 0);
  bw.log_recv(300, "/x", a);
  tick();
  EXPECT_DOUBLE_EQ(bw.totals().rate_in, 300);

  // Meters not updated lately can be dropped.
  bw.log_recv(1, "/y", b);
  tick();
  bw.trim_idle(clock->now() - 500ms);
  EXPECT_EQ(bw.by_peer().count(a), 0u);  // last updated a second before
  EXPECT_EQ(bw.for_peer(b).total_in, 1);
  bw.reset();
  EXPECT_EQ(bw.totals().total_in, 0);
}

}  // namespace
}  // namespace p2p
