// Multicast-DNS sightings over fake hosts: the pacing of sighting-started
// upgrades and the dropping of a sighting that local dials cannot reach.
#include "core/discovery/sightings.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "core/env/test_env.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;

// Builds a sighting of p at a single address, which must parse.
p2p::PeerInfo sighted_at(const p2p::PeerId& p, const std::string& addr) {
  auto a = p2p::Multiaddr::parse(addr);
  EXPECT_TRUE(a.ok());
  return p2p::PeerInfo{p, {*a}};
}

// Captures every info line for as long as the object lives. The destructor removes the hook, so no
// later line writes into a destroyed vector.
struct InfoLines {
  std::mutex mu;
  std::vector<std::string> v;
  InfoLines() {
    enable_info_logging([this](std::string_view m) {
      std::lock_guard lk(mu);
      v.emplace_back(m);
    });
  }
  ~InfoLines() { enable_info_logging({}); }
  size_t count(std::string_view part) {
    std::lock_guard lk(mu);
    size_t n = 0;
    // Each line adds at most one, however often part occurs in it.
    for (const auto& l : v) n += l.find(part) != std::string::npos;
    return n;
  }
};

// mac is pinned and reachable only over the circuit address, so each due sighting starts the
// upgrade rather than a dial. Sightings at 0 s, 5 s and 25 s: the second falls within 15 s of the
// first stamp and starts nothing, and the third is 25 s after it and starts a second upgrade.
TEST(Sightings, RelayOnlyDeviceUpgradedAtMostEvery15s) {
  auto clock = std::make_shared<base::FakeClock>();
  TestPeer pc("pc", clock), mac("mac", clock);
  pc.trust.pin(mac.id, "mac");
  DiscoveryService d(pc.env, pc.links);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  d.set_upgrade_limited([&](const base::Context&, const p2p::PeerId& p, const std::vector<p2p::Multiaddr>& a,
                            bool forced, const std::string& trigger) {
    std::lock_guard lk(mu);
    // Each call is recorded as its trigger, "forced" if forced, and its address count, so one
    // string checks all three.
    calls.push_back(trigger + (forced ? " forced " : " ") + std::to_string(a.size()));
    cv.notify_all();
  });
  FakeHost::link(*pc.host, *mac.host, true, "/ip4/203.0.113.7/udp/4001/quic-v1/p2p-circuit");
  auto pi = sighted_at(mac.id, "/ip4/192.168.1.5/tcp/4001");
  d.handle_peer_found(pi);
  clock->advance(5s);
  d.handle_peer_found(pi);
  clock->advance(20s);
  d.handle_peer_found(pi);
  {
    std::unique_lock lk(mu);
    // Upgrades run on spawned tasks, so the test waits until two have arrived.
    cv.wait(lk, [&] { return calls.size() >= 2; });
  }
  pc.work.close();
  // Exactly two calls, each forced from "mdns" with the single sighted address; the 5 s sighting
  // added none.
  EXPECT_EQ(calls, (std::vector<std::string>{"mdns forced 1", "mdns forced 1"}));
  // Starting upgrades does not remove the sighting.
  EXPECT_TRUE(d.sighted(mac.id));
}

// A paired device seen while it has no link is dialled at its sighting, at
// most once in 15 s: sightings 5 s apart start one dial, one 20 s later
// another. Each dial's line tells what it gave.
TEST(Sightings, DisconnectedDeviceDialledAtMostEvery15s) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> dials;
  // Only sighting-dial lines are collected; each marks one finished dial.
  enable_debug_logging([&](std::string_view m) {
    if (m.find("mdns: paired peer=") == std::string_view::npos) return;
    std::lock_guard lk(mu);
    dials.emplace_back(m);
    cv.notify_all();
  });
  auto clock = std::make_shared<base::FakeClock>();
  TestPeer pc("pc", clock), mac("mac", clock);
  pc.trust.pin(mac.id, "mac");
  DiscoveryService d(pc.env, pc.links);
  auto pi = sighted_at(mac.id, "/ip4/192.168.1.5/tcp/4001");
  d.handle_peer_found(pi);
  clock->advance(5s);
  d.handle_peer_found(pi);
  {
    std::unique_lock lk(mu);
    // The dials fail on their own tasks, so the first must be seen before the clock moves on.
    cv.wait(lk, [&] { return !dials.empty(); });
  }
  clock->advance(20s);
  d.handle_peer_found(pi);
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return dials.size() >= 2; });
  }
  pc.work.close();
  enable_debug_logging({});
  ASSERT_EQ(dials.size(), 2u);
  for (const auto& l : dials)
    EXPECT_NE(l.find("sighted (1 addr: direct=1 (ip4=1 ip6=0) circuit=0) → dial FAILED"), std::string::npos) << l;
  EXPECT_TRUE(d.sighted(mac.id));  // each new sighting starts the count of failures again
}

// mac is not pinned, so the sightings here start no dial and only the explicit note_lan_dial calls
// move the count.
TEST(Sightings, TwoFailedLanDialsDropTheSightingOnce) {
  InfoLines lines;
  TestPeer pc("pc"), mac("mac");
  DiscoveryService d(pc.env, pc.links);
  d.handle_peer_found(sighted_at(mac.id, "/ip4/192.168.1.5/tcp/4001"));
  d.note_lan_dial(mac.id, false);
  EXPECT_TRUE(d.sighted(mac.id));
  d.note_lan_dial(mac.id, true);  // a usable dial starts the count again
  d.note_lan_dial(mac.id, false);
  EXPECT_TRUE(d.sighted(mac.id));
  // The second failure in a row after the reset drops the sighting.
  d.note_lan_dial(mac.id, false);
  EXPECT_FALSE(d.sighted(mac.id));
  // mac is no longer sighted: these failures raise the count but write no second line, so the line
  // appears exactly once.
  d.note_lan_dial(mac.id, false);
  d.note_lan_dial(mac.id, false);
  EXPECT_EQ(lines.count("LAN sighting dropped after 2 failed LAN dials (addrs=[/ip4/192.168.1.5/tcp/4001])"), 1u);

  d.forget_lan_sightings("test");
  EXPECT_EQ(lines.count("netchange: forgot"), 0u);  // nothing was sighted
  d.handle_peer_found(sighted_at(mac.id, "/ip4/192.168.1.5/tcp/4001"));
  d.forget_lan_sightings("iface-change");
  EXPECT_EQ(lines.count("netchange: forgot 1 LAN sighting(s) reason=iface-change"), 1u);
  EXPECT_FALSE(d.sighted(mac.id));
}

// A sighting's upgrade and its dial start on tasks of their own: the work's
// pool, taken whole by jobs that block until the work closes, holds neither.
TEST(Sightings, DialsAndUpgradesDoNotWaitForThePool) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  enable_debug_logging([&](std::string_view m) {
    if (m.find("mdns: paired peer=") == std::string_view::npos) return;
    std::lock_guard lk(mu);
    seen.emplace_back("dial");
    cv.notify_all();
  });
  auto clock = std::make_shared<base::FakeClock>();
  // relayed is linked only over a circuit, so its sighting starts an upgrade; away has no link, so
  // its sighting starts a dial.
  TestPeer pc("pc", clock), relayed("relayed", clock), away("away", clock);
  pc.trust.pin(relayed.id, "relayed");
  pc.trust.pin(away.id, "away");
  DiscoveryService d(pc.env, pc.links);
  d.set_upgrade_limited([&](const base::Context&, const p2p::PeerId&, const std::vector<p2p::Multiaddr>&, bool,
                            const std::string&) {
    std::lock_guard lk(mu);
    seen.emplace_back("upgrade");
    cv.notify_all();
  });
  FakeHost::link(*pc.host, *relayed.host, true, "/ip4/203.0.113.7/udp/4001/quic-v1/p2p-circuit");
  // Four jobs that block until the work closes take up the pool.
  for (int i = 0; i < 4; ++i) pc.work.post([](const base::Context& ctx) { ctx.wait(); });
  d.handle_peer_found(sighted_at(relayed.id, "/ip4/192.168.1.5/tcp/4001"));
  d.handle_peer_found(sighted_at(away.id, "/ip4/192.168.1.6/tcp/4001"));
  bool both;
  {
    std::unique_lock lk(mu);
    // The wait is bounded in real time; both events arrive only if neither start goes through the
    // blocked pool.
    both = cv.wait_for(lk, 20s, [&] { return seen.size() >= 2; });
  }
  pc.work.close();
  enable_debug_logging({});
  EXPECT_TRUE(both) << "started: " << seen.size();
}

}  // namespace
}  // namespace tarnel
