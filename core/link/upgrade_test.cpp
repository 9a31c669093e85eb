/*
 * Tests UpgradeService on a Rig where our node reaches a paired Mac only through a limited relay
 * circuit, on a fake clock. The rig's connect_at records each dial's address list and whether
 * every dial was forced. Then, by the dial setting, it links the hosts directly at the first
 * address, links them through another limited circuit, or returns one refused error per address.
 * Tests run upgrade_limited through up and check the info lines, the stored dial note, the link
 * state and the record's maps. The diagnostics tests move the clock and count diag: lines.
 */
#include "core/link/upgrade.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/gotext.h"
#include "core/env/test_env.h"
#include "p2p/core/dial_error.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using p2p::Multiaddr;
using p2p::PeerId;
using p2p::PeerInfo;

// The info and debug lines written while it lives.

// What a dial does on the fake host.
enum class Dial { fail, direct, limited };

// Our node and a paired Mac reached through a relay circuit that is limited,
// on a fake clock. Dials go to a scripted connect that records them.
struct Rig {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  TestPeer me{"me", clock};
  TestPeer mac{"mac", clock};
  PeerId relay = TestPeer("relay").id;
  std::string circuit = "/ip4/11.0.0.9/tcp/4001/p2p/" + relay.to_string() + "/p2p-circuit";
  Dial dial = Dial::fail;
  std::vector<Multiaddr> internet;  // what the internet look-up finds
  std::mutex mu;                    // guards dialled, forced
  std::vector<std::vector<Multiaddr>> dialled;
  // Starts true and is ANDed with each dial's force flag, so it stays true only if every dial was
  // forced.
  bool forced = true;
  std::atomic<int> resolves{0}, lan_fails{0};
  UpgradeOptions opts;
  std::unique_ptr<UpgradeService> svc;

  Rig() {
    me.trust.pin(mac.id, "Mac");
    // The starting state: one limited link through the circuit.
    FakeHost::link(*me.host, *mac.host, true, circuit);
    opts.resolve_internet = [this](const base::Context&, const PeerId&,
                                   const std::function<bool(const Multiaddr&)>& filter) {
      ++resolves;
      ResolvedAddrs r;
      // The service's filter is applied, so any circuit in internet is dropped here.
      r.add(internet, "dht", filter);
      return r;
    };
    // Counts only unusable local dials.
    opts.note_lan_dial = [this](const PeerId&, bool usable) { lan_fails += usable ? 0 : 1; };
    opts.connect_at = [this](const base::Context&, const PeerInfo& pi, bool force) -> base::Error {
      {
        std::lock_guard lk(mu);
        dialled.push_back(pi.addrs);
        forced = forced && force;
      }
      switch (dial) {
        case Dial::direct:
          // A direct link at the first dialled address, which is the address the success line then
          // reports.
          FakeHost::link(*me.host, *mac.host, false, pi.addrs.front().to_string());
          return {};
        case Dial::limited:
          FakeHost::link(*me.host, *mac.host, true, circuit);
          return {};
        case Dial::fail:
          break;
      }
      p2p::DialError d;
      d.peer = pi.id;
      // One refused error per address, which the failure line lists per stage.
      for (const auto& a : pi.addrs) d.errors.push_back({a, base::Error::make("connection refused")});
      return p2p::make_dial_error(std::move(d));
    };
  }
  void make() { svc = std::make_unique<UpgradeService>(me.env, me.links, opts); }
  void up(const std::vector<Multiaddr>& local, bool forced_, const std::string& trigger = "reconnect") {
    svc->upgrade_limited(base::Context::background(), mac.id, local, forced_, trigger);
  }
  std::optional<DialNote> note() {
    std::lock_guard lk(me.links.book().mu);
    auto& m = me.links.book().last_dial;
    if (auto it = m.find(mac.id); it != m.end()) return it->second;
    return std::nullopt;
  }
  // dialled is read under mu, as connect_at writes it under mu.
  size_t dials() {
    std::lock_guard lk(mu);
    return dialled.size();
  }
  std::string who() const { return log_peer(mac.id.to_string()); }
};

TEST(UpgradeBackoff, DoublesFromThirtySecondsToTenMinutes) {
  std::vector<std::string> got;
  for (int n = 1; n <= 8; ++n) got.push_back(base::go_duration(upgrade_backoff(n)));
  // Doubling reaches 8 min at n=5; n=6 would be 16 min and is capped at 10.
  EXPECT_EQ(got, (std::vector<std::string>{"30s", "1m0s", "2m0s", "4m0s", "8m0s", "10m0s", "10m0s", "10m0s"}));
  // A very large count still ends at the cap.
  EXPECT_EQ(upgrade_backoff(1000), 10min);
}

TEST(UpgradeService, FailuresBackOffPassesWaitAndSuccessResets) {
  LogLines lines;
  Rig rig;
  rig.make();
  // Nothing known anywhere: the internet stage has nothing to dial.
  const std::string none = "upgrade: peer=" + rig.who() + " trigger=reconnect attempt={} sources=none (0 addr) → "
                           "FAILED next-try-in={} errors=[internet: no direct address known]";
  const char* backoffs[] = {"30s", "1m0s", "2m0s", "4m0s", "8m0s", "10m0s", "10m0s"};
  for (int i = 0; i < 7; ++i) {
    rig.up({}, false);
    auto l = lines.info_with("upgrade:");
    ASSERT_EQ(l.size(), 1u) << i;
    EXPECT_EQ(l[0], fmt::format(fmt::runtime(none), i + 1, backoffs[i]));
    lines.clear();
    // A pass during the back-off does nothing at all.
    rig.clock->advance(upgrade_backoff(i + 1) - 1s);
    rig.up({}, false);
    EXPECT_TRUE(lines.info_with("upgrade:").empty()) << i;
    rig.clock->advance(1s);
  }
  EXPECT_EQ(rig.dials(), 0u);
  auto n = rig.note();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->path, "upgrade");
  EXPECT_EQ(n->sources, "none");
  EXPECT_EQ(n->mix, "0 addr");
  EXPECT_EQ(n->result, "FAILED internet: no direct address known");
  // Seven failures in a row are on record.
  EXPECT_EQ(rig.me.links.link_status_of(rig.mac.id).upgrade_fails, 7);

  // A sighting is forced: it runs inside the back-off, and its success ends it.
  rig.up({}, false);
  lines.clear();
  rig.dial = Dial::direct;
  // Forced and inside that back-off, this try still runs and succeeds at the LAN stage.
  rig.up({ma("/ip4/192.168.1.5/tcp/4001")}, true, "mdns");
  auto ok = lines.info_with("upgrade:");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0], "upgrade: peer=" + rig.who() +
                       " trigger=mdns attempt=9 stage=lan sources=mdns:1 → upgraded via /ip4/192.168.1.5/tcp/4001 "
                       "transport=TCP limited=false");
  EXPECT_EQ(rig.me.links.link_status_of(rig.mac.id).upgrade_fails, 0);
  // The next failure starts from 30 s again.
  rig.dial = Dial::fail;
  lines.clear();
  rig.up({}, false);
  auto again = lines.info_with("upgrade:");
  ASSERT_EQ(again.size(), 1u);
  // After the success the count restarted: attempt 1 with a 30 s back-off.
  EXPECT_NE(again[0].find("attempt=1 sources=none (0 addr) → FAILED next-try-in=30s"), std::string::npos) << again[0];
}

TEST(UpgradeService, LocalStageDialsOnlyDirectLanAddressesForcedAndReportsSuccess) {
  LogLines lines;
  Rig rig;
  rig.dial = Dial::direct;
  rig.make();
  rig.up({ma("/ip4/127.0.0.1/tcp/4001"), ma(rig.circuit), Multiaddr(), ma("/ip4/192.168.1.5/udp/4001/quic-v1"),
          ma("/ip4/192.168.1.5/tcp/4001")},
         false);
  ASSERT_EQ(rig.dials(), 1u);
  EXPECT_EQ(rig.dialled[0].size(), 2u);
  for (const auto& a : rig.dialled[0]) EXPECT_TRUE(not_circuit(a) && remote_dialable(a)) << a.to_string();
  EXPECT_TRUE(rig.forced);
  auto n = rig.note();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->path, "upgrade-lan");
  EXPECT_EQ(n->sources, "mdns:2");
  // A success stores an empty mix.
  EXPECT_EQ(n->mix, "");
  EXPECT_EQ(n->result, "upgraded via " + rig.dialled[0].front().to_string());
  // The LAN success returns before the internet stage is reached.
  EXPECT_EQ(rig.resolves, 0);
  EXPECT_EQ(device_state_of(rig.me.links.live(rig.mac.id)), kLinkDirect);
}

// A sighting, or a node kept to the local network, never looks on the
// internet, even when the local dial fails.
TEST(UpgradeService, NoInternetStageAfterSightingOrWhenLocalOnly) {
  // With mdns the try is forced; local-only uses the reconnect trigger unforced, and as attempt 1
  // it is due either way.
  for (bool local_only : {false, true}) {
    LogLines lines;
    Rig rig;
    rig.opts.local_only = local_only;
    rig.internet = {ma("/ip4/8.8.8.8/tcp/4001")};
    rig.make();
    const std::string trigger = local_only ? "reconnect" : "mdns";
    rig.up({ma("/ip4/192.168.1.5/tcp/4001")}, !local_only, trigger);
    EXPECT_EQ(rig.resolves, 0);
    EXPECT_EQ(rig.dials(), 1u);
    // The failed LAN dial is reported to note_lan_dial once.
    EXPECT_EQ(rig.lan_fails, 1);
    auto l = lines.info_with("upgrade:");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], "upgrade: peer=" + rig.who() + " trigger=" + trigger +
                        " attempt=1 sources=mdns (1 addr → 1 tried: ip6=0 ip4=0) → FAILED next-try-in=30s "
                        "errors=[lan: cause=- errors=[/ip4/192.168.1.5/tcp/4001 → connection refused]]");
  }
}

TEST(UpgradeService, InternetStageTakesLookupAndAddressBookButNoCircuits) {
  LogLines lines;
  Rig rig;
  rig.dial = Dial::direct;
  rig.internet = {ma("/ip4/8.8.8.8/tcp/4001"), ma(rig.circuit)};
  rig.me.host->add_addrs(rig.mac.id, {ma("/ip4/9.9.9.9/tcp/4001"), ma(rig.circuit), ma("/ip4/8.8.8.8/tcp/4001")},
                         1h);
  rig.make();
  rig.up({}, false);
  EXPECT_EQ(rig.resolves, 1);
  ASSERT_EQ(rig.dials(), 1u);
  ASSERT_EQ(rig.dialled[0].size(), 2u);
  for (const auto& a : rig.dialled[0]) EXPECT_TRUE(not_circuit(a)) << a.to_string();
  auto l = lines.info_with("upgrade:");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0], "upgrade: peer=" + rig.who() +
                      " trigger=reconnect attempt=1 stage=internet sources=dht:1+known:1 → upgraded via "
                      "/ip4/8.8.8.8/tcp/4001 transport=TCP limited=false");
  EXPECT_EQ(rig.note()->path, "upgrade-internet");
}

// A dial that returns without error but leaves only another limited link
// fails in both stages; a failed internet dial counts against its addresses.
TEST(UpgradeService, OnlyAnotherLimitedLinkOrAFailedDialIsAFailure) {
  struct Case {
    Dial dial;
    std::string errors;
  };
  // Limited: the dials return no error, so the LAN stage shows '-' and the internet stage no
  // usable link. Fail: each stage lists its refused address.
  for (const Case& c : {Case{Dial::limited, "lan: - | internet: dial returned no usable link"},
                        Case{Dial::fail, "lan: cause=- errors=[/ip4/192.168.1.5/tcp/4001 → connection refused] | "
                                         "internet: cause=- errors=[/ip4/8.8.8.8/tcp/4001 → connection refused]"}}) {
    LogLines lines;
    Rig rig;
    rig.dial = c.dial;
    rig.internet = {ma("/ip4/8.8.8.8/tcp/4001")};
    rig.make();
    rig.up({ma("/ip4/192.168.1.5/tcp/4001")}, false);
    // Each stage dials once.
    EXPECT_EQ(rig.dials(), 2u);
    EXPECT_EQ(rig.lan_fails, 1);
    auto l = lines.info_with("upgrade:");
    ASSERT_EQ(l.size(), 1u);
    // The address book adds nothing new here, so only dht is counted.
    EXPECT_EQ(l[0], "upgrade: peer=" + rig.who() +
                        " trigger=reconnect attempt=1 sources=dht:1 (1 addr → 1 tried: ip6=0 ip4=1) → FAILED "
                        "next-try-in=30s errors=[" + c.errors + "]");
    EXPECT_EQ(rig.note()->result, "FAILED " + c.errors);
    // Either way the device keeps only its limited link.
    EXPECT_EQ(device_state_of(rig.me.links.live(rig.mac.id)), kLinkRelayedLimited);
    std::lock_guard lk(rig.me.links.book().mu);
    auto& fails = rig.me.links.book().addr_fails;
    // Address failures are recorded only for the dial that returned an error.
    EXPECT_EQ(fails.count(rig.mac.id) && fails.at(rig.mac.id).count("/ip4/8.8.8.8/tcp/4001"), c.dial == Dial::fail);
  }
}

// Diagnostics: the limited Mac is stuck from the start of the record.
TEST(StuckDiagnostics, DueAfterTwoMinutesThenEveryTenAndOnlyForStuckDevices) {
  LogLines lines;
  Rig rig;
  rig.make();
  auto diags = [&] { return lines.info_with("diag:").size(); };
  // 90 s is short of the 120 s needed; 30 s more makes the device due.
  rig.clock->advance(90s);
  rig.svc->log_stuck_diagnostics();
  EXPECT_EQ(diags(), 0u);
  rig.clock->advance(30s);
  rig.svc->log_stuck_diagnostics();
  EXPECT_EQ(diags(), 1u);
  // One second short of the 10-minute repeat gives nothing; the second after gives the next line.
  rig.clock->advance(10min - 1s);
  rig.svc->log_stuck_diagnostics();
  EXPECT_EQ(diags(), 1u);
  rig.clock->advance(1s);
  rig.svc->log_stuck_diagnostics();
  EXPECT_EQ(diags(), 2u);

  // A device the user disconnected is not stuck, it is kept away.
  rig.clock->advance(20min);
  // A suppressed device is skipped; once it is allowed again it is due at once, since its last
  // line is 20 minutes old.
  rig.me.state.suppress_reconnect(rig.mac.id);
  rig.svc->log_stuck_diagnostics();
  EXPECT_EQ(diags(), 2u);
  rig.me.state.allow_reconnect(rig.mac.id);
  rig.svc->log_stuck_diagnostics();
  EXPECT_EQ(diags(), 3u);

  // Connected directly, or over a relay that sets no limit: never stuck.
  for (bool limited_relay : {false, true}) {
    Rig other;
    other.make();
    (void)other.me.host->close_peer(other.mac.id);
    if (limited_relay)
      FakeHost::link(*other.me.host, *other.mac.host, false, other.circuit);
    else
      FakeHost::link(*other.me.host, *other.mac.host, false, "/ip4/192.168.1.5/tcp/4001");
    other.clock->advance(1h);
    lines.clear();
    other.svc->log_stuck_diagnostics();
    // Even an hour later, neither counts as stuck.
    EXPECT_EQ(diags(), 0u) << limited_relay;
  }
}

TEST(StuckDiagnostics, NothingWithoutInfoHook) {
  LogLines lines(LogLines::kDebug);
  Rig rig;
  rig.make();
  rig.clock->advance(1h);
  rig.svc->log_stuck_diagnostics();
  // Nothing is written, even at debug level.
  EXPECT_TRUE(lines.debug().empty());
  // Not counted either: the first line once the hook is there is due.
  std::lock_guard lk(rig.me.links.book().mu);
  // diag_at stays empty, so the first line after the hook appears is due.
  EXPECT_TRUE(rig.me.links.book().diag_at.empty());
}

TEST(StuckDiagnostics, GoldenLineWithEveryFieldAndBothSuffixes) {
  LogLines lines;
  Rig rig;
  rig.opts.sighted = [](const PeerId&) { return true; };
  rig.me.host->add_addrs(rig.mac.id, {ma("/ip4/8.8.8.8/tcp/4001"), ma("/ip6/2001:4860::1/udp/4001/quic-v1"),
                                      ma(rig.circuit)},
                         1h);
  rig.make();
  // The device's since is set to now, which the for= field counts from.
  rig.me.links.note_device_state(rig.mac.id, "");  // relay-only from now
  rig.clock->advance(3min);
  // The note's newline and tab come out folded to spaces, and its empty sources as '-'.
  rig.me.links.note_dial(rig.mac.id, DialNote{{}, "upgrade", "", "2 addr", "FAILED\n  two\tlines"});
  {
    ReconnectState& r = rig.me.links.book();
    std::lock_guard lk(r.mu);
    r.up_fails[rig.mac.id] = 3;
    // 100.4 s after the 3-minute mark; 42 s later 58.4 s remain, which print as 58s.
    r.up_next[rig.mac.id] = rig.clock->steady_now() + 100s + 400ms;
    r.absent_reads[rig.mac.id] = 2;
    // A next check already in the past prints 0s.
    r.register_next[rig.mac.id] = rig.clock->steady_now() - 5s;
    // The relay: prefix is stripped in the line.
    r.relay_line = "relay: reserved on 1 relay";
  }
  rig.clock->advance(42s);
  rig.svc->log_stuck_diagnostics();
  auto l = lines.info_with("diag:");
  ASSERT_EQ(l.size(), 1u);
  // for=3m42s is the 3 min plus 42 s since note_device_state.
  EXPECT_EQ(l[0], "diag: peer=" + rig.who() +
                      " state=connected(relayed-limited) for=3m42s conns=1 (direct=0, relayed=1, limited=1) "
                      "known-addrs=[3 addr: direct=2 (ip4=1 ip6=1) circuit=1] lan-sighting=true reach=Unknown "
                      "relay=[reserved on 1 relay] last-dial=[42s ago path=upgrade sources=- result=FAILED two "
                      "lines] upgrade-fails=3 next-upgrade-in=58s register=[absent reads=2 next-check-in=0s]");

  // Without a relay line, a dial note or a failure: the plain forms.
  {
    ReconnectState& r = rig.me.links.book();
    std::lock_guard lk(r.mu);
    r.relay_line.clear();
    r.last_dial.clear();
    r.up_fails.clear();
    r.absent_reads.clear();
  }
  // Ten more minutes make the device due again; with the counts cleared both suffixes are gone and
  // the line ends at last-dial.
  rig.clock->advance(10min);
  rig.svc->log_stuck_diagnostics();
  l = lines.info_with("diag:");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_NE(l[1].find(" relay=[-] last-dial=[none]"), std::string::npos) << l[1];
  EXPECT_TRUE(l[1].ends_with("last-dial=[none]")) << l[1];
}

}  // namespace
}  // namespace tarnel
