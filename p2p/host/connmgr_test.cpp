#include "p2p/host/connmgr.h"
#include "p2p/peer/test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace p2p {
namespace {

using namespace std::chrono_literals;

using test_util::new_peer;

class ConnManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  ConnManager cm{2, 4, 1min, clock};
  std::set<uint64_t> closed;
  uint64_t next_id = 0;

  uint64_t connect(const PeerId& p, Direction dir = Direction::outbound, size_t streams = 0) {
    ConnInfo c;
    c.id = ++next_id;
    c.peer = p;
    c.direction = dir;
    c.opened = clock->now();
    c.close = [this, id = c.id] { closed.insert(id); };
    c.num_streams = [streams] { return streams; };
    cm.on_connected(std::move(c));
    return next_id;
  }
};

TEST_F(ConnManagerTest, TrimSparesProtectedAndInGracePeers) {
  struct Case {
    const char* name;
    int old_peers;         // connected 2 min ago, one connection each
    int fresh_peers;       // connected just now
    bool protect_lowest;   // protect old peer 0
    std::set<int> closed;  // indices of old peers whose connection is closed
  };
  // Old peer i is tagged with value i * 10, so lower indices are worth less.
  const Case cases[] = {
      {"down to the low mark, lowest value first", 5, 0, false, {0, 1, 2}},
      {"protected peer is skipped", 5, 0, true, {1, 2}},
      {"peers in grace are not counted", 4, 2, false, {0, 1}},
      {"too few out of grace", 1, 4, false, {}},
      {"at the low mark", 2, 0, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnManager m(2, 4, 1min, clock);
    std::set<uint64_t> got;
    std::vector<uint64_t> old_ids;
    auto add = [&](const PeerId& p, uint64_t id) {
      ConnInfo ci;
      ci.id = id;
      ci.peer = p;
      ci.close = [&got, id] { got.insert(id); };
      m.on_connected(std::move(ci));
    };
    std::vector<PeerId> old;
    for (int i = 0; i < c.old_peers; ++i) {
      old.push_back(new_peer());
      m.tag_peer(old.back(), "v", i * 10);
      add(old.back(), 100 + i);
    }
    if (c.protect_lowest) m.protect(old[0], "keep");
    clock->advance(2min);
    for (int i = 0; i < c.fresh_peers; ++i) add(new_peer(), 200 + i);

    auto ids = m.trim_open_conns();
    std::set<uint64_t> want;
    for (int i : c.closed) want.insert(100 + i);
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()), want);
  }
}

TEST_F(ConnManagerTest, EqualValueClosesIdleThenInboundFirst) {
  PeerId busy = new_peer(), in = new_peer(), out = new_peer(), out2 = new_peer(), idle = new_peer();
  uint64_t busy_id = connect(busy, Direction::inbound, 3);
  uint64_t in_id = connect(in, Direction::inbound, 1);
  connect(out, Direction::outbound, 1);
  connect(out2, Direction::outbound, 2);
  uint64_t idle_id = connect(idle, Direction::outbound, 0);
  clock->advance(2min);
  (void)cm.trim_open_conns();  // 5 candidates, 3 to close
  // Idle first; then among peers with streams inbound before outbound.
  EXPECT_TRUE(closed.count(idle_id));
  EXPECT_TRUE(closed.count(in_id));
  EXPECT_TRUE(closed.count(busy_id));
  EXPECT_EQ(closed.size(), 3u);
}

TEST_F(ConnManagerTest, MaybeTrimWaitsForTheHighMarkAndTheSilencePeriod) {
  for (int i = 0; i < 3; ++i) connect(new_peer());
  clock->advance(2min);
  EXPECT_TRUE(cm.maybe_trim().empty());  // 3 < high 4
  connect(new_peer());
  clock->advance(2min);
  EXPECT_EQ(cm.maybe_trim().size(), 2u);
  // The manager learns of closes from the host; until then the count stays.
  for (auto id : closed) cm.on_disconnected(id);
  EXPECT_EQ(cm.conn_count(), 2);
  connect(new_peer());
  connect(new_peer());
  clock->advance(5s);
  EXPECT_TRUE(cm.maybe_trim().empty());  // within the silence period
}

TEST_F(ConnManagerTest, ProtectionByTag) {
  PeerId p = new_peer();
  EXPECT_FALSE(cm.is_protected(p));
  cm.protect(p, "a");
  cm.protect(p, "b");
  EXPECT_TRUE(cm.is_protected(p));
  EXPECT_TRUE(cm.is_protected(p, "a"));
  EXPECT_FALSE(cm.is_protected(p, "c"));
  EXPECT_TRUE(cm.unprotect(p, "a"));  // still under "b"
  EXPECT_FALSE(cm.is_protected(p, "a"));
  EXPECT_FALSE(cm.unprotect(p, "b"));
  EXPECT_FALSE(cm.is_protected(p));
  EXPECT_FALSE(cm.unprotect(p, "b"));
}

TEST_F(ConnManagerTest, TagsLiveWithThePeersConnections) {
  PeerId p = new_peer();
  cm.tag_peer(p, "x", 5);  // before the peer connects
  cm.upsert_tag(p, "x", [](int v) { return v + 2; });
  cm.tag_peer(p, "y", 1);
  uint64_t a = connect(p), b = connect(p);
  auto ti = cm.tag_info(p);
  ASSERT_TRUE(ti);
  EXPECT_EQ(ti->value, 8);
  EXPECT_EQ(ti->conns.size(), 2u);
  cm.untag_peer(p, "y");
  EXPECT_EQ(cm.tag_info(p)->value, 7);
  cm.on_disconnected(a);
  EXPECT_TRUE(cm.tag_info(p));
  cm.on_disconnected(b);
  EXPECT_FALSE(cm.tag_info(p));  // forgotten with its last connection
  EXPECT_EQ(cm.conn_count(), 0);
}

TEST_F(ConnManagerTest, CheckLimit) {
  EXPECT_TRUE(cm.check_limit(4).ok());
  EXPECT_EQ(cm.check_limit(3).message(),
            "conn manager high watermark limit: 4, exceeds the system connection limit of: 3");
}

}  // namespace
}  // namespace p2p
