#include "p2p/host/peerstore.h"
#include "p2p/peer/test_util.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace p2p {
namespace {

using namespace std::chrono_literals;

using test_util::new_peer;
Multiaddr ma(const std::string& s) { return *Multiaddr::parse(s); }

class PeerstoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  Peerstore ps{clock};
  PeerId p = new_peer();
  Multiaddr a1 = ma("/ip4/1.2.3.4/tcp/4001");
  Multiaddr a2 = ma("/ip4/5.6.7.8/udp/4001/quic-v1");

  bool has(const Multiaddr& a) const {
    auto v = ps.addrs(p);
    return std::find(v.begin(), v.end(), a) != v.end();
  }
};

TEST_F(PeerstoreTest, AddressesExpireAtTheirTTL) {
  ps.add_addr(p, a1, kTempAddrTTL);
  clock->advance(kTempAddrTTL - 1ns);
  EXPECT_TRUE(has(a1));
  clock->advance(1ns);  // expires at the instant, not after it
  EXPECT_FALSE(has(a1));
  EXPECT_TRUE(ps.addrs(p).empty());

  // Permanent and connected TTLs never expire and must not overflow the expiry.
  ps.add_addr(p, a1, kPermanentAddrTTL);
  ps.add_addr(p, a2, kConnectedAddrTTL);
  clock->advance(std::chrono::hours(24 * 365 * 200));
  EXPECT_TRUE(has(a1));
  EXPECT_TRUE(has(a2));
}

TEST_F(PeerstoreTest, AddExtendsAndSetReplaces) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds first;
    bool set;  // second call is set_addr, else add_addr
    std::chrono::nanoseconds second;
    std::chrono::nanoseconds later;
    bool present;
  };
  const Case cases[] = {
      {"add never shortens", 10min, false, 1min, 5min, true},
      {"add lengthens", 1min, false, 10min, 5min, true},
      {"set shortens", 10min, true, 1min, 2min, false},
      {"set zero removes", 10min, true, 0ns, 0ns, false},
      {"add zero is nothing", 10min, false, 0ns, 1min, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ps.clear_addrs(p);
    ps.add_addr(p, a1, c.first);
    ps.add_addr(p, a2, 1h);
    if (c.set)
      ps.set_addr(p, a1, c.second);
    else
      ps.add_addr(p, a1, c.second);
    clock->advance(c.later);
    EXPECT_EQ(has(a1), c.present);
    EXPECT_TRUE(has(a2));  // other addresses are never touched
  }
}

TEST_F(PeerstoreTest, UpdateAddrsMovesOnlyTheMatchingTTL) {
  ps.add_addr(p, a1, kConnectedAddrTTL);
  ps.add_addr(p, a2, kPermanentAddrTTL);
  // The last connection closed: connected addresses become recently connected.
  ps.update_addrs(p, kConnectedAddrTTL, kRecentlyConnectedAddrTTL);
  clock->advance(kRecentlyConnectedAddrTTL);
  EXPECT_FALSE(has(a1));
  EXPECT_TRUE(has(a2));
  ps.update_addrs(p, kPermanentAddrTTL, 0ns);
  EXPECT_TRUE(ps.addrs(p).empty());
  EXPECT_TRUE(ps.peers_with_addrs().empty());
}

TEST_F(PeerstoreTest, PeerIdSuffixIsStrippedAndForeignOnesIgnored) {
  PeerId other = new_peer();
  ps.add_addrs(p, {ma(a1.to_string() + "/p2p/" + p.to_string()), ma(a2.to_string() + "/p2p/" + other.to_string()),
                   ma("/p2p/" + p.to_string())});
  EXPECT_EQ(ps.addrs(p), std::vector<Multiaddr>{a1});
  // Removal with the suffix finds the bare entry.
  ps.set_addr(p, ma(a1.to_string() + "/p2p/" + p.to_string()), 0ns);
  EXPECT_TRUE(ps.addrs(p).empty());
}

TEST_F(PeerstoreTest, PerPeerCapDropsTheSoonestToExpire) {
  // The first address expires soonest; the others later, one second apart.
  for (size_t i = 0; i < kMaxAddrsPerPeer; ++i)
    ps.add_addr(p, ma("/ip4/10.0.0." + std::to_string(i + 1) + "/tcp/1"), 1h + std::chrono::seconds(i));
  ps.add_addr(p, a1, kConnectedAddrTTL);  // connected ones do not count
  ps.add_addr(p, a2, 2h);
  auto v = ps.addrs(p);
  EXPECT_EQ(v.size(), kMaxAddrsPerPeer + 1);
  EXPECT_TRUE(has(a1));
  EXPECT_TRUE(has(a2));
  EXPECT_FALSE(has(ma("/ip4/10.0.0.1/tcp/1")));
  EXPECT_TRUE(has(ma("/ip4/10.0.0.2/tcp/1")));
}

TEST_F(PeerstoreTest, Protocols) {
  ASSERT_TRUE(ps.set_protocols(p, {"/a", "/b", "/a"}));
  ASSERT_TRUE(ps.add_protocols(p, {"/c", "/b"}));
  EXPECT_EQ(ps.protocols(p), (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(ps.first_supported_protocol(p, {"/x", "/c", "/a"}), "/c");
  EXPECT_EQ(ps.supports_protocols(p, {"/c", "/x", "/a"}), (std::vector<std::string>{"/c", "/a"}));
  ps.remove_protocols(p, {"/a"});
  EXPECT_FALSE(ps.supports(p, "/a"));
  EXPECT_TRUE(ps.supports(p, "/b"));

  std::vector<std::string> many;
  for (size_t i = 0; i <= kMaxProtocolsPerPeer; ++i) many.push_back("/p/" + std::to_string(i));
  EXPECT_FALSE(ps.set_protocols(p, many));  // refused whole
  EXPECT_EQ(ps.protocols(p).size(), 2u);
}

TEST_F(PeerstoreTest, LatencyIsSmoothed) {
  EXPECT_EQ(ps.latency_ewma(p), 0ns);
  ps.record_latency(p, 100ms);
  EXPECT_EQ(ps.latency_ewma(p), 100ms);  // the first sample is taken as it is
  ps.record_latency(p, 200ms);
  EXPECT_EQ(ps.latency_ewma(p), 110ms);
  ps.record_latency(p, 10ms);
  EXPECT_EQ(ps.latency_ewma(p), 100ms);  // 0.9 * 110 + 0.1 * 10
}

TEST_F(PeerstoreTest, KeysMetadataAndRemovePeer) {
  auto k = PrivateKey::generate()->public_key();
  EXPECT_FALSE(ps.set_public_key(p, k));  // not p's key
  ASSERT_TRUE(ps.public_key(p));           // Ed25519 ids carry their key
  EXPECT_TRUE(p.matches(*ps.public_key(p)));

  PeerId q = new_peer();
  ps.set_agent(q, "agent/1", "ipfs/0.1.0");
  ps.put(q, "k", "v");
  ps.record_latency(q, 5ms);
  ps.add_addr(q, a1, 1h);
  EXPECT_EQ(ps.peers(), std::vector<PeerId>{q});
  ps.remove_peer(q);
  EXPECT_EQ(ps.agent(q), "");
  EXPECT_EQ(ps.protocol_version(q), "");
  EXPECT_FALSE(ps.get(q, "k"));
  EXPECT_EQ(ps.latency_ewma(q), 0ns);
  EXPECT_EQ(ps.addrs(q), std::vector<Multiaddr>{a1});  // addresses stay
}

}  // namespace
}  // namespace p2p
