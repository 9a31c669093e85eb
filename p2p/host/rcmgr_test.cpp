#include "p2p/host/rcmgr.h"

#include <gtest/gtest.h>

#include <vector>

#include "os/os.h"
#include "p2p/peer/test_util.h"

namespace p2p {
namespace {

using test_util::new_peer;

// The limits this program runs with: the scaled defaults with a wider per-peer
// connection allowance.
Limits program_limits() {
  Limits l = scaled_default_limits(int64_t{8} << 30, 16 << 10);
  l.peer_default.conns = 32;
  l.peer_default.conns_inbound = 16;
  l.peer_default.conns_outbound = 32;
  l.peer_default.fd = 24;
  return l;
}

TEST(ResourceLimits, ScalingMatchesTheReferenceDefaults) {
  // go-libp2p's p2p/host/resource-manager/limit_config_test_default.json:
  // DefaultLimits.Scale(8 GiB, 16384 fds).
  Limits l = scaled_default_limits(int64_t{8} << 30, 16 << 10);
  EXPECT_EQ(l.system, (BaseLimit{18432, 9216, 18432, 1152, 576, 1152, 16384, 8724152320}));
  EXPECT_EQ(l.peer_default, (BaseLimit{2560, 1280, 2560, 8, 8, 8, 256, 1140850688}));
  EXPECT_EQ(l.conn, (BaseLimit{0, 0, 0, 1, 1, 1, 1, 33554432}));
  EXPECT_EQ(l.stream, (BaseLimit{1, 1, 1, 0, 0, 0, 0, 16777216}));

  // Below 128 MiB and without a descriptor budget the bases apply.
  Limits small = scaled_default_limits(64 << 20, 0);
  auto base = default_scaling_limits();
  EXPECT_EQ(small.system, base.system_base);
  EXPECT_EQ(small.peer_default, base.peer_base);

  // This machine has some memory and a descriptor limit.
  EXPECT_GT(os::total_memory(), 0u);
  EXPECT_GT(os::fd_limit(), 0);
  EXPECT_GE(auto_scaled_default_limits().system.conns, base.system_base.conns);
}

TEST(ResourceManager, PerPeerConnectionLimits) {
  struct Case {
    const char* name;
    int inbound, outbound;  // admitted first
    Direction next;
    bool fd;
    const char* refusal;  // after "peer:<id>: "
  };
  const Case cases[] = {
      {"33rd connection", 0, 32, Direction::outbound, false, "cannot reserve outbound connection"},
      {"17th inbound", 16, 0, Direction::inbound, false, "cannot reserve inbound connection"},
      {"33rd, mixed", 16, 16, Direction::outbound, false, "cannot reserve connection"},
      {"25th descriptor", 0, 24, Direction::outbound, true, "cannot reserve file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceManager rm(program_limits());
    PeerId p = new_peer();
    std::vector<ConnScope> held;
    for (int i = 0; i < c.inbound + c.outbound; ++i) {
      auto dir = i < c.inbound ? Direction::inbound : Direction::outbound;
      auto s = rm.open_connection(dir, c.fd, p);
      ASSERT_TRUE(s.ok()) << i << ": " << s.error().message();
      held.push_back(std::move(*s));
    }
    auto before = rm.system_stat();
    auto r = rm.open_connection(c.next, c.fd, p);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::is(r.error(), errResourceLimitExceeded));
    EXPECT_EQ(r.error().message(), "peer:" + p.to_string() + ": " + c.refusal + ": resource limit exceeded");
    EXPECT_EQ(rm.system_stat(), before);  // the refused one gave its system share back

    // Another peer is not affected; releasing one of p's lets the next in.
    EXPECT_TRUE(rm.open_connection(c.next, c.fd, new_peer()).ok());
    held.pop_back();  // of the same direction as the next one
    EXPECT_TRUE(rm.open_connection(c.next, c.fd, p).ok());
  }
}

TEST(ResourceManager, SystemRefusalAndSetPeerAfterTheHandshake) {
  Limits l = program_limits();
  l.system.conns_inbound = 2;
  ResourceManager rm(l);
  PeerId p = new_peer();

  auto a = rm.open_connection(Direction::inbound, true);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->name(), "conn-1");
  EXPECT_EQ(rm.peer_stat(p), ScopeStat{});  // peer not known yet
  ASSERT_TRUE(a->set_peer(p).ok());
  EXPECT_EQ(a->peer(), p);
  EXPECT_EQ(rm.peer_stat(p).conns_inbound, 1);
  EXPECT_EQ(rm.peer_stat(p).fd, 1);
  EXPECT_FALSE(a->set_peer(p).ok());  // once only

  auto b = rm.open_connection(Direction::inbound, true);
  ASSERT_TRUE(b.ok());
  auto c = rm.open_connection(Direction::inbound, true);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::is(c.error(), errResourceLimitExceeded));
  EXPECT_EQ(c.error().message(), "conn-3: system: cannot reserve inbound connection: resource limit exceeded");

  a->done();
  EXPECT_EQ(rm.peer_stat(p), ScopeStat{});
  EXPECT_EQ(rm.system_stat().conns_inbound, 1);
  EXPECT_TRUE(base::is(a->reserve_memory(1, kReservationPriorityAlways), errResourceScopeClosed));
  *b = std::move(*a);  // releases b's share
  EXPECT_EQ(rm.system_stat(), ScopeStat{});
}

// A reserve of 3 of 8 inbound slots for favoured peers: other peers hold at
// most 5 inbound connections once their handshakes name them, so a favoured
// peer still finds a slot whatever the others do, up to the whole limit;
// a refusal gives back its share at once, and outbound connections and
// connections still in their handshake count as before.
TEST(ResourceManager, InboundSlotsKeptForFavouredPeers) {
  Limits l = program_limits();
  l.system.conns_inbound = 8;
  ResourceManager rm(l);
  PeerId friend_id = new_peer();
  rm.set_inbound_reserve({3, [&](const PeerId& p) { return p == friend_id; }});

  std::vector<ConnScope> held;
  auto inbound_of = [&](const PeerId& p) -> base::Error {
    auto c = rm.open_connection(Direction::inbound, true);
    if (!c) return c.error();
    if (auto e = c->set_peer(p)) return e;
    held.push_back(std::move(*c));
    return base::Error();
  };
  std::vector<PeerId> strangers;
  for (int i = 0; i < 6; ++i) strangers.push_back(new_peer());
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(inbound_of(strangers[i])) << i;
  EXPECT_EQ(rm.unfavoured_inbound(), 5);

  // The sixth stranger is refused once named; its slot comes back.
  auto e = inbound_of(strangers[5]);
  ASSERT_TRUE(base::is(e, errResourceLimitExceeded)) << e.message();
  EXPECT_EQ(e.message(), "conn-6: system: inbound connections left are reserved: resource limit exceeded");
  EXPECT_EQ(rm.system_stat().conns_inbound, 5);
  EXPECT_EQ(rm.peer_stat(strangers[5]), ScopeStat{});

  // Outbound to a stranger and a connection in its handshake: as before.
  auto out = rm.open_connection(Direction::outbound, true, strangers[5]);
  ASSERT_TRUE(out.ok()) << out.error().message();
  auto pending = rm.open_connection(Direction::inbound, true);
  ASSERT_TRUE(pending.ok());

  // The favoured peer takes what is left of the inbound limit.
  ASSERT_FALSE(inbound_of(friend_id));
  ASSERT_FALSE(inbound_of(friend_id));
  EXPECT_EQ(rm.system_stat().conns_inbound, 8);
  EXPECT_EQ(rm.unfavoured_inbound(), 5);
  pending->done();

  // A stranger's connection that ends makes room for another stranger.
  held.erase(held.begin());
  EXPECT_EQ(rm.unfavoured_inbound(), 4);
  EXPECT_FALSE(inbound_of(strangers[5]));
  EXPECT_TRUE(base::is(inbound_of(new_peer()), errResourceLimitExceeded));

  // Without a reserve every peer may take the whole limit.
  held.clear();
  ResourceManager plain(l);
  for (int i = 0; i < 8; ++i) {
    auto c = plain.open_connection(Direction::inbound, true);
    ASSERT_TRUE(c.ok()) << i;
    ASSERT_FALSE(c->set_peer(new_peer())) << i;
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(plain.unfavoured_inbound(), 0);
}

TEST(ResourceManager, StreamsCountAgainstTheirPeer) {
  Limits l = program_limits();
  l.peer_default.streams_inbound = 2;
  ResourceManager rm(l);
  PeerId p = new_peer();
  auto s1 = rm.open_stream(p, Direction::inbound);
  auto s2 = rm.open_stream(p, Direction::inbound);
  ASSERT_TRUE(s1.ok() && s2.ok());
  auto s3 = rm.open_stream(p, Direction::inbound);
  ASSERT_FALSE(s3.ok());
  EXPECT_EQ(s3.error().message(),
            "stream-3: peer:" + p.to_string() + ": cannot reserve inbound stream: resource limit exceeded");
  EXPECT_TRUE(rm.open_stream(p, Direction::outbound).ok());
  EXPECT_EQ(rm.system_stat().streams_inbound, 2);
  { auto gone = std::move(*s1); }
  EXPECT_TRUE(rm.open_stream(p, Direction::inbound).ok());
}

TEST(ResourceManager, MemoryPriorities) {
  ResourceManager rm(program_limits());
  PeerId p = new_peer();
  auto c = rm.open_connection(Direction::outbound, false, p);
  ASSERT_TRUE(c.ok());
  constexpr int64_t MiB = 1 << 20;  // a connection may hold 32 MiB
  // Low priority stops at 102/256 of the limit: 12.75 MiB.
  ASSERT_TRUE(c->reserve_memory(12 * MiB, kReservationPriorityLow).ok());
  auto e = c->reserve_memory(MiB, kReservationPriorityLow);
  EXPECT_TRUE(base::is(e, errResourceLimitExceeded));
  EXPECT_EQ(e.message(), "conn-1: resource limit exceeded");
  ASSERT_TRUE(c->reserve_memory(20 * MiB, kReservationPriorityAlways).ok());
  EXPECT_FALSE(c->reserve_memory(1, kReservationPriorityAlways).ok());
  EXPECT_EQ(rm.peer_stat(p).memory, 32 * MiB);
  EXPECT_EQ(rm.system_stat().memory, 32 * MiB);
  c->release_memory(30 * MiB);
  EXPECT_EQ(rm.system_stat().memory, 2 * MiB);
  EXPECT_FALSE(c->reserve_memory(-1, kReservationPriorityAlways).ok());
}

}  // namespace
}  // namespace p2p
