// The diagnostics' texts, one table each.
#include "core/net/netdiag.h"

#include <gtest/gtest.h>

#include "core/env/test_env.h"
#include "p2p/crypto/keys.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using p2p::Multiaddr;
using p2p::Reachability;

p2p::PeerId new_id() { return p2p::PeerId::from_public_key(p2p::PrivateKey::generate()->public_key()); }
std::string tail(const p2p::PeerId& p) {
  auto t = p.to_string();
  return t.substr(t.size() - 8);
}

TEST(NetDiag, FingerprintKeepsOnlyLocationAddressesSorted) {
  auto relay = new_id().to_string();
  auto addrs = mas({"/ip4/192.168.1.7/udp/4001/quic-v1", "/ip4/127.0.0.1/tcp/4001", "/ip6/::1/tcp/4001",
                    "/ip4/203.0.113.9/tcp/4001/p2p/" + relay + "/p2p-circuit", "/ip4/10.0.0.2/tcp/4001",
                    "/ip6/2001:db8::7/tcp/4001"});
  EXPECT_EQ(addr_fingerprint(addrs), "/ip4/10.0.0.2/tcp/4001|/ip4/192.168.1.7/udp/4001/quic-v1|/ip6/2001:db8::7/tcp/4001");
  EXPECT_EQ(addr_fingerprint({}), "");
}

TEST(NetDiag, ReachabilityLines) {
  auto r1 = new_id(), r2 = new_id();
  std::vector<p2p::PeerInfo> own{{r1, {}}, {r2, {}}};
  auto addrs = mas({"/ip4/192.168.1.7/tcp/4001", "/ip4/127.0.0.1/tcp/4001",
                    "/ip4/203.0.113.9/tcp/4001/p2p/" + r1.to_string() + "/p2p-circuit"});
  struct Case {
    Reachability r;
    std::vector<p2p::PeerInfo> own;
    std::string want;
  };
  const std::string head = "addrs=[/ip4/192.168.1.7/tcp/4001]";
  const std::vector<Case> cases{
      {Reachability::public_, {}, "reachability: Public " + head + " — directly dialable, no relay needed"},
      {Reachability::private_, own,
       "reachability: Private " + head + " — no directly dialable address, so connections will go through our relay [" +
           tail(r1) + " " + tail(r2) + "] until hole punching gives a direct one"},
      {Reachability::private_, {},
       "reachability: Private " + head +
           " — no directly dialable address, so connections will go through a PUBLIC relay (capped ~2 min/128 KB) "
           "(deploy our own and set TARNEL_RELAY_ADDRS; see docs/TARNEL-NETWORKING.md §3)"},
      {Reachability::unknown, own, "reachability: Unknown " + head + " — not yet determined"},
      {static_cast<Reachability>(7), {}, "reachability: (unrecognized) " + head + " — not yet determined"},
  };
  for (const auto& c : cases) EXPECT_EQ(reachability_line(c.r, addrs, c.own), c.want);
  EXPECT_EQ(own_relay_label({}), "");
}

TEST(NetDiag, RelayIdsAndReservationLines) {
  auto ours = new_id(), pub = new_id();
  std::string o = ours.to_string(), p = pub.to_string();
  struct IdCase {
    std::string addr, want;
  };
  const std::vector<IdCase> ids{
      {"/ip4/1.2.3.4/tcp/1/p2p/" + o + "/p2p-circuit", o},
      // Two "/p2p/" parts: the relay's is the one before the circuit.
      {"/ip4/1.2.3.4/tcp/1/p2p/" + p + "/p2p/" + o + "/p2p-circuit/p2p/" + p, o},
      {"/ip4/1.2.3.4/tcp/1/p2p-circuit", ""},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + o, ""},
  };
  for (const auto& c : ids) EXPECT_EQ(relay_id_of(c.addr), c.want) << c.addr;

  std::vector<p2p::PeerInfo> own{{ours, {}}};
  EXPECT_EQ(relay_reservation_line({}, own), "relay: reservation none circuit-addrs=0");
  auto relays = mas({"/ip4/203.0.113.9/tcp/4001/p2p/" + o + "/p2p-circuit",
                     "/ip4/203.0.113.9/udp/4001/quic-v1/p2p/" + o + "/p2p-circuit",
                     "/ip4/198.51.100.3/tcp/4001/p2p/" + p + "/p2p-circuit"});
  EXPECT_EQ(relay_reservation_line(relays, own),
            "relay: reservation relays=[" + tail(ours) + "(ours) " + tail(pub) + "(public)] circuit-addrs=3");
  EXPECT_EQ(relay_reservation_line(relays, {}),
            "relay: reservation relays=[" + tail(ours) + "(public) " + tail(pub) + "(public)] circuit-addrs=3");
}

TEST(NetDiag, HolePunchLineOfEachEventKind) {
  namespace r = p2p::relay;
  auto remote = new_id();
  std::string head = "holepunch: peer=" + tail(remote);
  std::vector<std::string> eight;
  for (int i = 1; i <= 8; ++i) eight.push_back("/ip4/203.0.113." + std::to_string(i) + "/tcp/4001");
  struct Case {
    r::HolePunchEvent e;
    std::string want;
  };
  auto ev = [&](std::string_view type, auto evt) {
    r::HolePunchEvent e;
    e.remote = remote;
    e.type = type;
    e.evt = evt;
    return e;
  };
  const std::vector<Case> cases{
      {ev("StartHolePunch", r::StartHolePunchEvt{eight, 41'600'000ns}),
       head + " event=start addrs=[" + eight[0] + " " + eight[1] + " " + eight[2] + " " + eight[3] + " " + eight[4] +
           " " + eight[5] + "](+2) rtt=42ms"},
      {ev("HolePunchAttempt", r::HolePunchAttemptEvt{2}), head + " event=attempt n=2"},
      {ev("DirectDial", r::DirectDialEvt{true, 1'203'400'000ns, ""}), head + " event=direct-dial ok=true elapsed=1.203s"},
      {ev("DirectDial", r::DirectDialEvt{false, 850ms, "dial tcp:\n  connection\trefused"}),
       head + " event=direct-dial ok=false elapsed=850ms err=dial tcp: connection refused"},
      {ev("EndHolePunch", r::EndHolePunchEvt{true, 2s, ""}), head + " event=success elapsed=2s"},
      {ev("EndHolePunch", r::EndHolePunchEvt{false, 12s, ""}), head + " event=failure elapsed=12s err=-"},
      {ev("ProtocolError", r::ProtocolErrorEvt{std::string(300, 'x')}),
       head + " event=protocol-error err=" + std::string(240, 'x') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(holepunch_line(c.e), c.want);
}

TEST(NetDiag, HolePunchTracerSendsOnlyPairedDevicesToTheInfoHook) {
  TestPeer pc("pc");
  auto paired = new_id(), stranger = new_id();
  pc.trust.pin(paired, "mac");
  std::mutex mu;
  std::vector<std::string> info, debug;
  enable_info_logging([&](std::string_view m) {
    std::lock_guard lk(mu);
    info.emplace_back(m);
  });
  enable_debug_logging([&](std::string_view m) {
    std::lock_guard lk(mu);
    debug.emplace_back(m);
  });
  auto tracer = holepunch_tracer(&pc.trust);
  for (const auto& p : {paired, stranger}) {
    p2p::relay::HolePunchEvent e;
    e.remote = p;
    e.type = "EndHolePunch";
    e.evt = p2p::relay::EndHolePunchEvt{false, 3s, "all dials failed"};
    tracer->trace(e);
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(info, std::vector<std::string>{"holepunch: peer=" + tail(paired) +
                                             " event=failure elapsed=3s err=all dials failed"});
    EXPECT_EQ(debug, std::vector<std::string>{"holepunch: peer=" + tail(stranger) +
                                              " event=failure elapsed=3s err=all dials failed"});
  }
  // Without an info hook a paired device's line is a debug line.
  enable_info_logging({});
  p2p::relay::HolePunchEvent e;
  e.remote = paired;
  e.type = "HolePunchAttempt";
  e.evt = p2p::relay::HolePunchAttemptEvt{1};
  tracer->trace(e);
  enable_debug_logging({});
  std::lock_guard lk(mu);
  EXPECT_EQ(debug.back(), "holepunch: peer=" + tail(paired) + " event=attempt n=1");
}

}  // namespace
}  // namespace tarnel
