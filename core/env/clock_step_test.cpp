// Holds, back-offs, pacing and muting are measured on the clock's steady
// reading: a wall clock stepped back or forward in the middle of one neither
// stretches nor cuts it.
#include <gtest/gtest.h>

#include "core/discovery/rendezvous.h"
#include "core/discovery/sightings.h"
#include "core/env/test_env.h"
#include "core/link/reconnect.h"
#include "core/link/upgrade.h"
#include "core/net/netwatch.h"
#include "core/pairing/service.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;

// A routing stub that only counts refresh calls. advertise reports a one-hour lifetime, and the
// look-ups find nothing or an info with no addresses.
class CountingRouting final : public CodeRouting {
 public:
  base::Result<std::chrono::nanoseconds> advertise(const base::Context&, const std::string&) override {
    return std::chrono::nanoseconds(1h);
  }
  base::Error find_peers(const base::Context&, const std::string&, const FoundFn&) override { return {}; }
  base::Result<p2p::PeerInfo> find_peer(const base::Context&, const p2p::PeerId& p) override {
    return p2p::PeerInfo{p, {}};
  }
  void refresh() override { ++refreshes; }
  std::atomic<int> refreshes{0};
};

// One hold of one service: start begins it, over tells whether it has ended
// (and may begin the next, as the service itself would).
struct Hold {
  std::function<void()> start;
  std::function<bool()> over;
  std::shared_ptr<void> keep;  // what the two use
};

struct Case {
  std::string name;
  std::chrono::nanoseconds length;
  // Builds one service's hold around a fresh peer; the LogLines let a case count its log lines.
  std::function<Hold(TestPeer& me, const p2p::PeerId& mac, LogLines& lines)> make;
};

// Each case runs twice, with the wall clock stepped back or forward an hour right after start.
// over must be false after the step and at length minus 1 s, and true at length.
TEST(ClockSteps, HoldsEndOnTheSteadyReading) {
  const Case cases[] = {
      {"presence hold after two absent reads", 40s,
       [](TestPeer& me, const p2p::PeerId& mac, LogLines&) {
         auto rs = std::make_shared<ReconnectService>(me.env, me.links, ReconnectOptions{});
         return Hold{[rs, mac] {
                       // Two reconnect attempts while mac is absent begin the presence hold;
                       // register_due reports due only once it ends.
                       for (int i = 0; i < 2; ++i) rs->reconnect_peer(base::Context::background(), mac, std::nullopt);
                     },
                     [rs, mac] { return rs->register_due(mac).due; }, rs};
       }},
      {"upgrade back-off", kUpgradeBackoffFirst,
       [](TestPeer& me, const p2p::PeerId& mac, LogLines&) {
         auto up = std::make_shared<UpgradeService>(me.env, me.links, UpgradeOptions{});
         // One failure starts the first upgrade back-off.
         return Hold{[up, mac] { (void)up->upgrade_failed(mac); },
                     [up, mac] { return up->upgrade_due(mac, false).due; }, up};
       }},
      {"stuck diagnostics repeat", kStuckRepeat,
       [](TestPeer& me, const p2p::PeerId& mac, LogLines& lines) {
         me.trust.pin(mac, "Mac");
         auto up = std::make_shared<UpgradeService>(me.env, me.links, UpgradeOptions{});
         // lines is captured by reference; it is declared before h in the loop body, so it
         // outlives the hold.
         auto diags = [&lines] { return lines.info_with("diag:").size(); };
         auto clock = std::static_pointer_cast<base::FakeClock>(me.clock);
         return Hold{[up, clock, diags] {
                       // Diagnostics appear only after kStuckAfter, so start moves the clock that
                       // far and checks the first line.
                       clock->advance(kStuckAfter);
                       up->log_stuck_diagnostics();
                       EXPECT_EQ(diags(), 1u);
                     },
                     [up, diags] {
                       size_t before = diags();
                       up->log_stuck_diagnostics();
                       return diags() > before;
                     },
                     up};
       }},
      {"sighting dial pacing", 15s,
       [](TestPeer& me, const p2p::PeerId& mac, LogLines&) {
         auto d = std::make_shared<DiscoveryService>(me.env, me.links);
         // The first call stamps and must be due. A false call does not restamp, so every over
         // call measures from the start and turns true at 15 s.
         return Hold{[d, mac] { EXPECT_TRUE(d->mdns_dial_due(mac)); }, [d, mac] { return d->mdns_dial_due(mac); }, d};
       }},
      {"routing table refresh spacing", kDhtWarmSpacing,
       [](TestPeer& me, const p2p::PeerId&, LogLines&) {
         auto routing = std::make_shared<CountingRouting>();
         RendezvousOptions o;
         o.routing = routing;
         auto rv = std::make_shared<RendezvousService>(me.env, std::move(o));
         // The pair keeps both the routing stub and the service alive in keep.
         auto both = std::make_shared<std::pair<std::shared_ptr<CountingRouting>, std::shared_ptr<RendezvousService>>>(
             routing, rv);
         // The first warm_dht refreshes once; over warms again and is true when a second refresh
         // happened, that is, once the spacing has passed.
         return Hold{[rv] { rv->warm_dht("find-peer"); },
                     [rv, routing] {
                       rv->warm_dht("find-peer");
                       return routing->refreshes == 2;
                     },
                     both};
       }},
      {"network change debounce", kNetChangeDebounce,
       [](TestPeer& me, const p2p::PeerId&, LogLines&) {
         NetWatchOptions o;
         // A fixed address list gives the watcher something to read when the debounce fires.
         o.addrs = [] { return mas({"/ip4/192.168.1.7/tcp/4001"}); };
         auto w = std::make_shared<NetWatchService>(me.env, me.links, std::move(o));
         // A local-address event starts the debounce, and fire_due reports when it has passed.
         return Hold{[w] { w->handle(p2p::Event{p2p::EvtLocalAddressesUpdated{}}); },
                     [w] { return w->fire_due(base::Context::background()); }, w};
       }},
      {"pairing lock-out after five wrong codes", kPairPeerLock,
       [](TestPeer& me, const p2p::PeerId& mac, LogLines&) {
         auto ps = std::make_shared<PairingService>(me.env, me.links, PairingOptions{});
         return Hold{[ps, mac] {
                       // kPairPeerFailLimit wrong codes in a row lock the peer out. over asks
                       // whether a new attempt may begin, and so begins one once the lock ends.
                       for (int i = 0; i < kPairPeerFailLimit; ++i) {
                         EXPECT_TRUE(ps->begin_pair_attempt(mac));
                         ps->end_pair_attempt(mac, PairingService::PairAttemptEnd::wrong_code);
                       }
                     },
                     [ps, mac] { return ps->begin_pair_attempt(mac); }, ps};
       }},
      {"muted line", 30s,
       [](TestPeer& me, const p2p::PeerId&, LogLines&) {
         CorrState* corr = me.env.corr;
         // keep is null: the case owns nothing beyond what the TestPeer's env provides.
         return Hold{[corr] { EXPECT_TRUE(corr->throttle("webdav-refuse|x", 30s)); },
                     [corr] { return corr->throttle("webdav-refuse|x", 30s); }, nullptr};
       }},
  };
  for (const auto& c : cases) {
    for (auto step : {-1h, 1h}) {
      SCOPED_TRACE(c.name + (step < 0s ? ", wall clock set back" : ", wall clock set forward"));
      LogLines lines;
      auto clock = std::make_shared<base::FakeClock>();
      TestPeer me("me", clock);
      // A second TestPeer is made only for its id; mac is never a live host here.
      const p2p::PeerId mac = TestPeer("mac").id;
      Hold h = c.make(me, mac, lines);
      h.start();
      // The wall step comes before the first over, so a hold measured on the wall clock would end
      // or stretch here.
      clock->step_wall(step);
      EXPECT_FALSE(h.over()) << "ended by the step";
      // advance moves both readings, so only the steady reading carries the length.
      clock->advance(c.length - 1s);
      EXPECT_FALSE(h.over()) << "ended a second early";
      clock->advance(1s);
      EXPECT_TRUE(h.over()) << "not ended on time";
    }
  }
}

// The fake clock's two readings: advance moves both, a step only the wall.
TEST(ClockSteps, FakeClockKeepsTheSteadyReadingThroughSteps) {
  base::FakeClock clock;
  const auto wall = clock.now();
  const auto steady = clock.steady_now();
  clock.advance(5s);
  EXPECT_EQ(clock.now() - wall, 5s);
  EXPECT_EQ(clock.steady_now() - steady, 5s);
  // step_wall and set both move only the wall reading: 5 s minus 2 h minus 1 h gives 5 s − 3 h on
  // the wall, while the steady reading stays at 5 s.
  clock.step_wall(-2h);
  clock.set(clock.now() - 1h);
  EXPECT_EQ(clock.now() - wall, 5s - 3h);
  EXPECT_EQ(clock.steady_now() - steady, 5s);
}

}  // namespace
}  // namespace tarnel
