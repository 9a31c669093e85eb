/*
 * Checks the reconnect timing and presence-hold helpers directly, then drives ReconnectService
 * through a Rig whose register, DHT, sighting and upgrade hooks are scripted lambdas that count
 * their calls. The cadence test steps begin_pass and end_pass by hand on wall time. The service
 * tests advance a fake steady clock, run passes with step or single jobs, and read back the dial
 * note the links service stored for the device. The counters show which look-ups each path spent.
 */
#include "core/link/reconnect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "core/env/test_env.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using p2p::Multiaddr;
using p2p::PeerId;
using p2p::PeerInfo;

// Debug lines written while it lives.

TEST(ReconnectCadence, FastThenSlowKickAndWake) {
  ReconnectCadence c;
  base::SysTime t0{std::chrono::seconds(1'000'000)};
  c.start(t0);
  base::SysTime t = t0;
  // Every 8 s the fast span lasts; the first pass after 70 s slows down.
  while (t <= t0 + 70s) {
    t += c.interval;
    EXPECT_FALSE(c.begin_pass(t));
    c.end_pass(t);
  }
  EXPECT_EQ(c.interval, kReconnectSlow);
  // 40 s passes are no wake, even a little late.
  t += 40s + 29s;
  EXPECT_FALSE(c.begin_pass(t));
  c.end_pass(t);
  EXPECT_EQ(c.interval, kReconnectSlow);
  // kick switches straight back to the fast interval, before any further pass.
  c.kick(t);
  EXPECT_EQ(c.interval, kReconnectFast);
  t += 8s;
  EXPECT_FALSE(c.begin_pass(t));
  c.end_pass(t);
  EXPECT_EQ(c.interval, kReconnectFast);
  // Ten minutes later: a wake, fast again for 70 s.
  for (int i = 0; i < 10; ++i) {
    t += c.interval;
    c.begin_pass(t);
    c.end_pass(t);
  }
  EXPECT_EQ(c.interval, kReconnectSlow);
  t += 10min;
  // The reported lateness is the whole 10-minute gap since the previous end_pass, not that gap
  // less the interval.
  auto wake = c.begin_pass(t);
  ASSERT_TRUE(wake);
  EXPECT_EQ(*wake, 10min);
  c.end_pass(t);
  EXPECT_EQ(c.interval, kReconnectFast);
  // The wake restarts the fast span, measured from the wake pass itself.
  EXPECT_EQ(c.fast_until, t + 70s);
}

TEST(ReconnectHolds, AbsentReadsGrowAndPresenceClears) {
  ReconnectState r;
  PeerId p = TestPeer("x").id;
  base::SteadyTime now{std::chrono::seconds(5'000)};
  struct Case {
    std::chrono::nanoseconds hold;
    int reads;
  };
  // Each absent read lengthens the hold: 0 s, 40 s, 120 s, then 300 s, which stays the cap on the
  // fifth read. The device is due at once only on the first read, and due again exactly when its
  // hold runs out.
  for (Case c : {Case{0s, 1}, Case{40s, 2}, Case{120s, 3}, Case{300s, 4}, Case{300s, 5}}) {
    auto [hold, reads] = note_absent_locked(r, p, now);
    EXPECT_EQ(hold, c.hold);
    EXPECT_EQ(reads, c.reads);
    auto d = register_due_locked(r, p, now);
    EXPECT_EQ(d.due, c.hold == 0s) << c.reads;
    EXPECT_EQ(d.left, c.hold);
    EXPECT_TRUE(register_due_locked(r, p, now + c.hold).due);
  }
  // A present answer clears both the hold and the read count.
  note_present_locked(r, p);
  EXPECT_TRUE(register_due_locked(r, p, now).due);
  EXPECT_EQ(register_due_locked(r, p, now).reads, 0);
  // A zero wait prints as the next tick, and any other wait as a Go-style duration in whole
  // seconds, so 119.6 s shows as 2m0s.
  EXPECT_EQ(or_now(0s), "the next tick");
  EXPECT_EQ(or_now(119'600ms), "2m0s");
}

TEST(ResolvedAddrs, KeepsDialableOnceAndCountsSources) {
  ResolvedAddrs r;
  r.add({ma("/ip4/8.8.8.8/tcp/4001"), ma("/ip4/127.0.0.1/tcp/4001"), ma("/ip4/8.8.8.8/tcp/4001")}, "dht");
  r.add({ma("/ip4/8.8.8.8/tcp/4001"), ma("/ip4/9.9.9.9/udp/4001/quic-v1")}, "broker");
  // A filter that rejects everything adds nothing, and a source that added nothing is left out of
  // the text.
  r.add({ma("/ip4/1.1.1.1/tcp/1")}, "x", [](const Multiaddr&) { return false; });
  ASSERT_EQ(r.addrs.size(), 2u);
  EXPECT_EQ(r.source_text(), "dht:1+broker:1");
  EXPECT_EQ(ResolvedAddrs{}.source_text(), "none");
}

// A node with one paired device, a fake clock and the register and DHT as
// scripted answers.
struct Rig {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  TestPeer me{"me", clock};
  TestPeer mac{"mac", clock};
  // Atomic because the hooks run inside the service's jobs, which may be on threads other than the
  // test's.
  std::atomic<int> sightings{0}, lookups{0}, dht{0}, upgrades{0};
  bool autodetect = true;
  bool answered = true;
  std::vector<Multiaddr> reg_addrs, dht_addrs;
  ReconnectOptions opts;
  std::unique_ptr<ReconnectService> svc;

  // pair=false leaves the trust list empty, so passes find no device to reconnect.
  explicit Rig(bool local_only = false, bool pair = true) {
    if (pair) me.trust.pin(mac.id, "Mac");
    opts.local_only = local_only;
    // No sighting ever, so each job has to go through the register or the DHT.
    opts.sighting = [this](const PeerId&) -> std::optional<PeerInfo> {
      ++sightings;
      return std::nullopt;
    };
    opts.auto_detect_on = [this] { return autodetect; };
    // answered=false stands for an unreachable register; an answer with no reg_addrs reads as
    // absent.
    opts.lookup_peer_entry = [this](const base::Context&, const PeerId& p) {
      ++lookups;
      ReconnectOptions::PeerEntry e;
      e.answered = answered;
      if (answered && !reg_addrs.empty()) e.info = PeerInfo{p, reg_addrs};
      return e;
    };
    // An empty dht_addrs makes the DHT look-up fail with not found.
    opts.find_peer_on_dht = [this](const base::Context&, const PeerId& p) -> base::Result<PeerInfo> {
      ++dht;
      if (dht_addrs.empty()) return base::Error::make("not found");
      return PeerInfo{p, dht_addrs};
    };
    opts.upgrade_limited = [this](const base::Context&, const PeerId&, const std::vector<Multiaddr>&, bool,
                                  const std::string&) { ++upgrades; };
  }
  // The service is built from opts here, so tests set their hooks before calling make.
  void make() { svc = std::make_unique<ReconnectService>(me.env, me.links, opts); }
  // Waits for the pass's jobs to end by themselves.
  void idle() {
    while (svc->running() > 0) std::this_thread::sleep_for(1ms);
  }
  // One job on the calling thread, with no sighting passed in.
  void job() { svc->reconnect_peer(base::Context::background(), mac.id, std::nullopt); }
  std::optional<DialNote> note() {
    std::lock_guard lk(me.links.book().mu);
    auto& m = me.links.book().last_dial;
    if (auto it = m.find(mac.id); it != m.end()) return it->second;
    return std::nullopt;
  }
};

// Nine steps 8 s apart reach 72 s, and the tenth step returns slow; kicked makes the next one fast
// again.
TEST(ReconnectService, NoPairedDeviceKeepsCadenceWithoutJobs) {
  Rig rig(false, false);
  rig.make();
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(rig.svc->step(), kReconnectFast);
    rig.clock->advance(8s);
  }
  EXPECT_EQ(rig.svc->step(), kReconnectSlow);
  rig.svc->kicked();
  EXPECT_EQ(rig.svc->step(), kReconnectFast);
  EXPECT_EQ(rig.sightings, 0);
}

TEST(ReconnectService, WakeWritesLineAndResetsHolds) {
  LogLines lines(LogLines::kDebug);
  Rig rig;
  rig.make();
  rig.job();  // absent: reads 1
  rig.job();  // reads 2, held 40 s
  // After the second absent read the device is held, so it is not due.
  EXPECT_FALSE(rig.svc->register_due(rig.mac.id).due);
  rig.clock->advance(10min);
  // This step, 10 minutes after the last, sees the late tick as a wake.
  rig.svc->step();
  EXPECT_EQ(lines.count("reconnect: tick 10m0s late — treating as wake; presence holds reset"), 1u);
  // The holds went before the pass's job read the register again.
  rig.idle();
  // Reads restart at 1: the wake cleared the holds, and the pass's job then found the device
  // absent once.
  EXPECT_EQ(rig.svc->register_due(rig.mac.id).reads, 1);
  // kicked clears the holds as well.
  rig.svc->kicked();
  EXPECT_EQ(rig.svc->register_due(rig.mac.id).reads, 0);
}

TEST(ReconnectService, DeviceInFlightGetsNoSecondJob) {
  Rig rig;
  rig.make();
  // The device is marked in flight, so neither reconnect_pinned nor reconnect_all starts a job for
  // it.
  ASSERT_TRUE(rig.me.links.begin(rig.mac.id));
  rig.svc->reconnect_pinned();
  rig.svc->reconnect_all();
  rig.svc->close();
  EXPECT_EQ(rig.lookups, 0);
  EXPECT_EQ(rig.dht, 0);
  rig.me.links.end(rig.mac.id);
}

TEST(ReconnectService, AbsentFromRegisterHoldsAndSkipsLookups) {
  LogLines lines(LogLines::kDebug);
  Rig rig;
  rig.make();
  // Each job runs exactly when the previous hold ends, so it reads the register again and
  // lengthens the hold.
  for (auto hold : {0s, 40s, 120s, 300s}) {
    rig.job();
    auto d = rig.svc->register_due(rig.mac.id);
    EXPECT_EQ(d.left, std::chrono::nanoseconds(hold));
    auto n = rig.note();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->sources, "register:absent");
    EXPECT_EQ(n->result, "not registered — next check in " + or_now(hold));
    rig.clock->advance(hold);
  }
  EXPECT_EQ(rig.lookups, 4);
  EXPECT_EQ(rig.dht, 0);  // an absent answer spends no DHT look-up
  // During the hold: the held line, and nothing looked up.
  rig.clock->advance(-1s);
  rig.job();
  EXPECT_EQ(rig.lookups, 4);
  EXPECT_EQ(lines.count("held — absent from the presence register (reads=4) next check in 1s"), 1u);
}

TEST(ReconnectService, PresentDeviceDialledWithRegisterAndDhtAddrs) {
  Rig rig;
  rig.reg_addrs = {ma("/ip4/8.8.8.8/tcp/4001")};
  rig.dht_addrs = {ma("/ip4/9.9.9.9/udp/4001/quic-v1"), ma("/ip4/8.8.8.8/tcp/4001")};
  rig.make();
  {
    std::lock_guard lk(rig.me.links.book().mu);
    // One earlier absent read, so the test can see the present answer reset it.
    note_absent_locked(rig.me.links.book(), rig.mac.id, rig.clock->steady_now());
  }
  rig.job();
  auto n = rig.note();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->path, "internet");
  EXPECT_EQ(n->sources, "dht:2");  // the register's one address was the DHT's too
  EXPECT_NE(n->mix.find("2 tried"), std::string::npos) << n->mix;
  EXPECT_EQ(n->result.rfind("FAILED", 0), 0u) << n->result;  // the fake host dials linked peers only
  EXPECT_EQ(rig.svc->register_due(rig.mac.id).reads, 0);

  // A register address that the DHT lacks is counted under broker.
  rig.reg_addrs = {ma("/ip4/7.7.7.7/tcp/4001")};
  rig.job();
  EXPECT_EQ(rig.note()->sources, "dht:2+broker:1");
}

TEST(ReconnectService, UnreachableRegisterTakesDhtPath) {
  LogLines lines(LogLines::kDebug);
  Rig rig;
  rig.answered = false;
  rig.make();
  rig.job();
  // An unreachable register still leads to one DHT look-up.
  EXPECT_EQ(rig.dht, 1);
  EXPECT_EQ(lines.count("presence register unreachable"), 1u);
  auto n = rig.note();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->result, "not locatable (dht+broker)");
  // The test expects one read on record after the unanswered look-up.
  EXPECT_EQ(rig.svc->register_due(rig.mac.id).reads, 1);
}

TEST(ReconnectService, LocalOnlyNeverDialsWithoutSighting) {
  Rig rig(true);
  rig.make();
  // Local-only asks the sighting hook once; with no sighting it does not look up, dial or write a
  // note.
  rig.svc->reconnect_pinned();
  rig.svc->close();
  EXPECT_EQ(rig.sightings, 1);
  EXPECT_EQ(rig.lookups + rig.dht, 0);
  EXPECT_FALSE(rig.note());
}

TEST(ReconnectService, SightedDeviceConnectsOnLanAlone) {
  Rig rig;
  rig.opts.sighting = [&](const PeerId& p) -> std::optional<PeerInfo> {
    return PeerInfo{p, {ma("/ip4/192.168.1.5/tcp/4001")}};
  };
  std::atomic<int> lan{0};
  // A usable local dial adds 1 and an unusable one 100, so a total of 1 means exactly one usable
  // report.
  rig.opts.note_lan_dial = [&](const PeerId&, bool usable) { lan += usable ? 1 : 100; };
  rig.make();
  FakeHost::link(*rig.me.host, *rig.mac.host);
  rig.svc->reconnect_peer(base::Context::background(), rig.mac.id, rig.opts.sighting(rig.mac.id));
  auto n = rig.note();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->path, "lan");
  EXPECT_EQ(n->sources, "mdns");
  EXPECT_EQ(n->result.rfind("CONNECTED via", 0), 0u) << n->result;
  EXPECT_EQ(lan, 1);
  EXPECT_EQ(rig.lookups + rig.dht, 0);
}

TEST(ReconnectService, CloseCancelsAndJoinsRunningJobs) {
  Rig rig;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  // The hook blocks until its context is cancelled, holding the job open.
  rig.opts.upgrade_limited = [&](const base::Context& ctx, const PeerId&, const std::vector<Multiaddr>&, bool,
                                 const std::string& trigger) {
    EXPECT_EQ(trigger, "reconnect");
    {
      std::lock_guard lk(mu);
      ++started;
    }
    cv.notify_all();
    while (!ctx.done()) ctx.wait_for(1s);
  };
  rig.make();
  // A limited link, so the pass hands the device to upgrade_limited.
  FakeHost::link(*rig.me.host, *rig.mac.host, true);
  rig.svc->start();
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started > 0; });
  }
  // close must cancel the blocked hook's context and wait for the job to return.
  rig.svc->close();
  EXPECT_EQ(rig.svc->running(), 0u);
  EXPECT_EQ(started, 1);
  // The mark was released on the way out.
  EXPECT_TRUE(rig.me.links.begin(rig.mac.id));
}

}  // namespace
}  // namespace tarnel
