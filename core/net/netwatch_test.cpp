// The network watch over a real event bus and a fake clock: the debounce,
// the fingerprint, the order of republishing, and the lines it keeps.
#include "core/net/netwatch.h"

#include <gtest/gtest.h>

#include "core/discovery/sightings.h"
#include "core/env/test_env.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using p2p::Multiaddr;

// Info and debug lines written while it lives, in order, each marked.

const std::string kRelayA = p2p::PeerId::from_public_key(p2p::PrivateKey::generate()->public_key()).to_string();

// The watch over a bus the test emits on; every step it takes is recorded.
struct Fixture {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  TestPeer pc{"pc", clock};
  DiscoveryService discovery{pc.env, pc.links};
  p2p::EventBus bus;
  std::unique_ptr<p2p::Emitter<p2p::EvtLocalAddressesUpdated>> addrs_em = bus.emitter<p2p::EvtLocalAddressesUpdated>();
  std::unique_ptr<p2p::Emitter<p2p::EvtLocalReachabilityChanged>> reach_em =
      bus.emitter<p2p::EvtLocalReachabilityChanged>();
  std::unique_ptr<p2p::Emitter<p2p::EvtAutoRelayAddrsUpdated>> relay_em = bus.emitter<p2p::EvtAutoRelayAddrsUpdated>();
  std::unique_ptr<p2p::Emitter<p2p::EvtHostReachableAddrsChanged>> per_em =
      bus.emitter<p2p::EvtHostReachableAddrsChanged>();

  std::mutex mu;
  std::vector<Multiaddr> current = mas({"/ip4/192.168.1.7/tcp/4001", "/ip4/127.0.0.1/tcp/4001"});
  int addr_reads = 0;
  std::vector<std::string> steps;
  base::Error mdns_err;
  std::vector<p2p::PeerInfo> own;

  std::unique_ptr<NetWatchService> watch;

  Fixture() {
    NetWatchOptions o;
    o.subscribe = [this]() -> base::Result<std::unique_ptr<p2p::Subscription>> {
      return bus.subscribe<p2p::EvtLocalAddressesUpdated, p2p::EvtLocalReachabilityChanged,
                           p2p::EvtAutoRelayAddrsUpdated, p2p::EvtHostReachableAddrsChanged>();
    };
    o.addrs = [this] {
      std::lock_guard lk(mu);
      ++addr_reads;
      return current;
    };
    o.own_relays = [this] { return own; };
    o.prefer_own_relays = [this](const std::string& why) { step("prefer " + why); };
    o.forget_lan_sightings = [this](const std::string& why) {
      step("forget " + why);
      discovery.forget_lan_sightings(why);
    };
    o.refresh_mdns = [this] {
      step("mdns");
      return mdns_err;
    };
    o.start_advertising_code = [this] { step("advertise"); };
    o.report_rendezvous_once = [this](const base::Context&) { step("report"); };
    o.reset_presence = [this] { step("presence"); };
    o.kick_reconnect = [this] { step("kick"); };
    o.log_session_header = [this](const std::string& why) { step("header " + why); };
    watch = std::make_unique<NetWatchService>(pc.env, pc.links, std::move(o));
  }
  void step(std::string s) {
    std::lock_guard lk(mu);
    steps.push_back(std::move(s));
  }
  void set_addrs(const std::vector<std::string>& v) {
    std::lock_guard lk(mu);
    current = mas(v);
  }
  int reads() {
    std::lock_guard lk(mu);
    return addr_reads;
  }
  std::vector<std::string> taken() {
    std::lock_guard lk(mu);
    return std::exchange(steps, {});
  }
  // An address event, as the host emits it, handled by the watch.
  void address_event() {
    ASSERT_FALSE(addrs_em->emit(p2p::EvtLocalAddressesUpdated{}));
    EXPECT_EQ(watch->drain(), 1u);
  }
};

const std::vector<std::string> kSixSteps{"forget network-change", "mdns",     "advertise",
                                         "report",                "presence", "kick",
                                         "header network-change"};

TEST(NetWatch, BurstOfAddressEventsIsOneComparisonTwoSecondsAfterTheLast) {
  Fixture f;
  ASSERT_FALSE(f.watch->subscribe());
  int reads = f.reads();
  f.set_addrs({"/ip4/192.168.1.7/tcp/4001", "/ip4/10.0.0.9/tcp/4001"});
  for (int i = 0; i < 3; ++i) {
    f.address_event();
    f.clock->advance(1s);
    EXPECT_FALSE(f.watch->fire_due(base::Context::background()));
  }
  // 1 s after the last event: not yet.
  EXPECT_EQ(f.reads(), reads);
  EXPECT_TRUE(f.taken().empty());
  f.clock->advance(1s);
  EXPECT_TRUE(f.watch->fire_due(base::Context::background()));
  EXPECT_EQ(f.reads(), reads + 1);
  EXPECT_EQ(f.taken(), kSixSteps);
  // Done: nothing is due any more.
  EXPECT_FALSE(f.watch->debounce_due());
  f.clock->advance(10s);
  EXPECT_FALSE(f.watch->fire_due(base::Context::background()));
  EXPECT_EQ(f.reads(), reads + 1);
}

TEST(NetWatch, OnlyARealChangeOfLocationAddressesRepublishes) {
  struct Case {
    const char* name;
    std::vector<std::string> after;
    bool republishes;
  };
  const std::vector<Case> cases{
      {"same addresses in another order", {"/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.1.7/tcp/4001"}, false},
      {"loopback only",
       {"/ip4/192.168.1.7/tcp/4001", "/ip4/127.0.0.1/tcp/4001", "/ip4/127.0.0.2/tcp/4001", "/ip6/::1/tcp/4001"},
       false},
      {"circuit only",
       {"/ip4/192.168.1.7/tcp/4001", "/ip4/127.0.0.1/tcp/4001",
        "/ip4/203.0.113.9/tcp/4001/p2p/" + kRelayA + "/p2p-circuit"},
       false},
      {"an address more", {"/ip4/192.168.1.7/tcp/4001", "/ip4/203.0.113.9/tcp/4001"}, true},
      {"an address less", {"/ip4/127.0.0.1/tcp/4001"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_FALSE(f.watch->subscribe());
    f.set_addrs(c.after);
    f.address_event();
    f.clock->advance(2s);
    EXPECT_EQ(f.watch->fire_due(base::Context::background()), c.republishes);
    EXPECT_EQ(f.taken().size(), c.republishes ? kSixSteps.size() : 0u);
  }
}

TEST(NetWatch, AddressThatComesAndGoesInsideTheBurstIsNoChange) {
  Fixture f;
  ASSERT_FALSE(f.watch->subscribe());
  std::string before = f.watch->fingerprint();
  f.set_addrs({"/ip4/192.168.1.7/tcp/4001", "/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.1.8/tcp/4001"});
  f.address_event();
  f.clock->advance(1500ms);
  f.set_addrs({"/ip4/192.168.1.7/tcp/4001", "/ip4/127.0.0.1/tcp/4001"});
  f.address_event();
  // The first event's 2 s are over, but the second restarted the wait.
  f.clock->advance(1s);
  EXPECT_FALSE(f.watch->fire_due(base::Context::background()));
  f.clock->advance(1s);
  EXPECT_FALSE(f.watch->fire_due(base::Context::background()));
  EXPECT_TRUE(f.taken().empty());
  EXPECT_EQ(f.watch->fingerprint(), before);
}

TEST(NetWatch, ChangeForgetsSightingsGoesOnPastAFailedMdnsRestartThenHeader) {
  LogLines lines;
  Fixture f;
  for (const char* a : {"/ip4/192.168.1.20/tcp/4001", "/ip4/192.168.1.21/tcp/4001"}) {
    TestPeer other("other", f.clock);
    f.discovery.handle_peer_found(p2p::PeerInfo{other.id, {ma(a)}});
  }
  f.mdns_err = base::Error::make("no usable interface");
  ASSERT_FALSE(f.watch->subscribe());
  f.set_addrs({"/ip4/10.1.2.3/tcp/4001"});
  f.address_event();
  f.clock->advance(2s);
  ASSERT_TRUE(f.watch->fire_due(base::Context::background()));
  EXPECT_EQ(f.taken(), kSixSteps);
  EXPECT_TRUE(f.discovery.discovered().empty());
  // The lines in order: the change, the forgotten sightings, the failed restart.
  std::vector<std::string> want{
      "D netchange: addresses changed — republishing discovery",
      "I netchange: forgot 2 LAN sighting(s) reason=network-change — mDNS re-discovers peers still on this network",
      "D netchange: mdns re-register failed: no usable interface"};
  std::vector<std::string> got;
  for (const auto& l : lines.marked())
    if (l.find("netchange:") != std::string::npos) got.push_back(l);
  EXPECT_EQ(got, want);
  EXPECT_EQ(f.watch->fingerprint(), "/ip4/10.1.2.3/tcp/4001");
}

TEST(NetWatch, FailedSubscriptionLogsOnceAndEndsTheTask) {
  LogLines lines;
  auto clock = std::make_shared<base::FakeClock>();
  TestPeer pc("pc", clock);
  int calls = 0;
  NetWatchOptions o;
  o.subscribe = [&calls]() -> base::Result<std::unique_ptr<p2p::Subscription>> {
    ++calls;
    return base::Error::make("bus closed");
  };
  NetWatchService w(pc.env, pc.links, std::move(o));
  w.start();
  w.close();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(lines.count("D netchange: subscribe failed (bus closed) — addresses will not refresh until restart"), 1u);
}

TEST(NetWatch, ReachabilityRelayAndPerAddressEvents) {
  LogLines lines;
  Fixture f;
  ASSERT_FALSE(f.watch->subscribe());
  EXPECT_EQ(f.watch->reachability(), "Unknown");
  EXPECT_EQ(f.watch->relay_line(), "");

  ASSERT_FALSE(f.reach_em->emit(p2p::EvtLocalReachabilityChanged{p2p::Reachability::private_}));
  f.watch->drain();
  EXPECT_EQ(f.watch->reachability(), "Private");
  EXPECT_EQ(lines.count("I reachability: Private addrs=[/ip4/192.168.1.7/tcp/4001] — no directly dialable address, "
                        "so connections will go through a PUBLIC relay"),
            1u);
  EXPECT_EQ(lines.count("D netchange: reachability is now Private — no directly dialable address"), 1u);

  // The same reservation twice: one line, the preference both times.
  auto relays = mas({"/ip4/203.0.113.9/tcp/4001/p2p/" + kRelayA + "/p2p-circuit",
                     "/ip4/203.0.113.9/udp/4001/quic-v1/p2p/" + kRelayA + "/p2p-circuit"});
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(f.relay_em->emit(p2p::EvtAutoRelayAddrsUpdated{relays}));
  EXPECT_EQ(f.watch->drain(), 2u);
  std::string line = "relay: reservation relays=[" + kRelayA.substr(kRelayA.size() - 8) + "(public)] circuit-addrs=2";
  EXPECT_EQ(lines.count("I " + line), 1u);
  EXPECT_EQ(f.watch->relay_line(), line);
  EXPECT_EQ(f.taken(), (std::vector<std::string>{"prefer reservation-change", "prefer reservation-change"}));

  p2p::EvtHostReachableAddrsChanged per{mas({"/ip4/203.0.113.7/tcp/4001"}), {}, mas({"/ip4/203.0.113.7/udp/1/quic-v1"})};
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(f.per_em->emit(per));
  f.watch->drain();
  EXPECT_EQ(lines.count("I reachability: per-address reachable=[/ip4/203.0.113.7/tcp/4001] unreachable=[] unknown=1"),
            1u);
  // None of these is an address change.
  EXPECT_FALSE(f.watch->debounce_due());
}

}  // namespace
}  // namespace tarnel
