#include <gtest/gtest.h>

#include <map>
#include <set>

#include "p2p/crypto/keys.h"
#include "p2p/relay/autorelay.h"
#include "p2p/peer/test_util.h"

namespace p2p::relay {
namespace {

using namespace std::chrono_literals;

using test_util::new_peer;

Multiaddr addr_of(const PeerId& p) { return *Multiaddr::parse("/ip4/1.2.3.4/tcp/4001/p2p/" + p.to_string()); }

// Relays that grant reservations of `ttl` while they are willing.
struct FakeRelays final : RelayFinderHost {
  explicit FakeRelays(std::shared_ptr<base::FakeClock> c) : clock(std::move(c)) {}
  base::Result<Reservation> reserve(const base::Context&, const PeerInfo& pi) override {
    asked.push_back(pi.id);
    if (!willing.count(pi.id)) return base::Error::make("refused");
    Reservation r;
    r.expire = clock->now() + ttl;
    r.addrs = {addr_of(pi.id)};
    return r;
  }
  void protect(const PeerId& p, bool on) override {
    if (on) guarded.insert(p);
    else guarded.erase(p);
  }
  void relay_addrs_changed(std::vector<Multiaddr> a) override { addrs.push_back(std::move(a)); }

  std::shared_ptr<base::FakeClock> clock;
  std::chrono::seconds ttl{60};
  std::set<PeerId> willing, guarded;
  std::vector<PeerId> asked;
  std::vector<std::vector<Multiaddr>> addrs;
};

TEST(AutoRelay, KeepsRenewsAndReplacesAStaticRelay) {
  auto clock = std::make_shared<base::FakeClock>();
  const auto t0 = clock->now();
  FakeRelays host(clock);
  PeerId s = new_peer();
  host.willing.insert(s);
  AutoRelayConfig cfg;
  cfg.static_relays = {PeerInfo{s, {}}};
  cfg.boot_delay = 1h;  // static relays do not wait for it
  RelayFinder f(cfg, host, clock);

  // Reserved at once, protected, its circuit address reported.
  EXPECT_EQ(f.step(), t0 + 45s);
  EXPECT_EQ(host.asked, std::vector<PeerId>{s});
  EXPECT_TRUE(host.guarded.count(s));
  ASSERT_EQ(host.addrs.size(), 1u);
  EXPECT_EQ(host.addrs[0], std::vector<Multiaddr>{Multiaddr::parse(addr_of(s).to_string() + "/p2p-circuit").value()});

  // Renewed three quarters of the way to the expiry, not before.
  clock->advance(44s);
  f.step();
  EXPECT_EQ(host.asked.size(), 1u);
  clock->advance(1s);
  EXPECT_EQ(f.step(), t0 + 90s);
  EXPECT_EQ(host.asked.size(), 2u);
  EXPECT_EQ(host.addrs.size(), 1u);  // same addresses: no new report

  // A refused renewal drops the relay; it is tried again only after the back-off.
  host.willing.clear();
  clock->set(t0 + 90s);
  f.step();
  EXPECT_EQ(host.asked.size(), 3u);
  EXPECT_FALSE(host.guarded.count(s));
  EXPECT_TRUE(f.relays().empty());
  ASSERT_EQ(host.addrs.size(), 2u);
  EXPECT_TRUE(host.addrs[1].empty());
  clock->advance(119s);
  f.step();
  EXPECT_EQ(host.asked.size(), 3u);
  host.willing.insert(s);
  clock->advance(1s);
  f.step();
  EXPECT_EQ(host.asked.size(), 4u);
  EXPECT_EQ(f.relays(), std::vector<PeerId>{s});

  // A relay whose connection closed is dropped and (not being at fault) taken again.
  f.relay_disconnected(s);
  f.step();
  EXPECT_EQ(host.asked.size(), 5u);
  EXPECT_EQ(f.relays(), std::vector<PeerId>{s});
  f.close();
  EXPECT_FALSE(host.guarded.count(s));
}

TEST(AutoRelay, AsksThePeerSourceSparinglyAndWaitsForCandidates) {
  auto clock = std::make_shared<base::FakeClock>();
  FakeRelays host(clock);
  PeerId c1 = new_peer(), c2 = new_peer();
  host.willing = {c1, c2};
  std::vector<std::vector<PeerId>> offers{{c1}, {c1, c2}};
  std::vector<int> asked_for;
  AutoRelayConfig cfg;
  cfg.min_candidates = 2;
  cfg.boot_delay = 15s;
  cfg.min_interval = 15s;
  cfg.peer_source = [&](const base::Context&, int n) {
    asked_for.push_back(n);
    auto q = std::make_shared<base::BoundedQueue<PeerInfo>>(n);
    auto batch = offers.at(std::min(asked_for.size(), offers.size()) - 1);
    for (const auto& p : batch) EXPECT_TRUE(q->try_push(PeerInfo{p, {}}));
    q->close();
    return q;
  };
  RelayFinder f(cfg, host, clock);

  f.step();  // asks for max_candidates
  EXPECT_EQ(asked_for, std::vector<int>{4});
  clock->advance(5s);
  f.step();  // one candidate of the two wanted, within the boot delay: waits
  EXPECT_TRUE(host.asked.empty());
  EXPECT_EQ(asked_for.size(), 1u);  // and does not ask again within min_interval
  clock->advance(10s);
  f.step();  // the boot delay is over: the one candidate will do
  EXPECT_EQ(host.asked, std::vector<PeerId>{c1});
  EXPECT_EQ(asked_for.size(), 1u);  // nothing missing: nothing asked

  // c1 refuses its renewal: back off from it, ask again and take c2.
  host.willing.erase(c1);
  clock->advance(45s);
  f.step();
  EXPECT_EQ(asked_for.size(), 2u);
  f.step();
  EXPECT_EQ(host.asked, (std::vector<PeerId>{c1, c1, c2}));
  EXPECT_EQ(f.relays(), std::vector<PeerId>{c2});
}

}  // namespace
}  // namespace p2p::relay
