/*
 * Checks the pure link-state helpers against fixed connection views and fixed times. The helpers
 * under test pick the best connection and derive the device state and transition reason, build the
 * transport, address, summary and connect or close texts, and find the limited links an unlimited
 * one supersedes. Four canned views to one peer cover direct or relayed crossed with limited or
 * unlimited, and FakeConn stands in for a host connection so live_views runs without a network.
 * The close-reason map, the link-line rate limit and the device notes are driven step by step,
 * each step relying on the state the earlier ones left.
 */
#include "core/link/linkstate.h"
#include "core/wire/host_peers.h"

#include <gtest/gtest.h>

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using p2p::Multiaddr;
using p2p::PeerId;

// A 32-byte seed filled with n, so each distinct n gives a distinct, repeatable PeerId: seed 1 is
// the test peer and seed 2 the relay.
PeerId peer_from_seed(uint8_t n) {
  base::Bytes seed(32, n);
  return PeerId::from_public_key(p2p::PrivateKey::from_seed(seed)->public_key());
}

const PeerId kPeer = peer_from_seed(1);
const std::string kRelay = peer_from_seed(2).to_string();

// A parse failure is reported with the text and yields an empty Multiaddr, so the test carries on
// instead of reading an error.
Multiaddr ma(const std::string& s) {
  auto a = Multiaddr::parse(s);
  EXPECT_TRUE(a.ok()) << s;
  return a.ok() ? *a : Multiaddr();
}

// A private IPv4 over QUIC, a public IPv4 over TCP, and a circuit through the relay peer whose
// outer hop is TCP.
const std::string kQuicLan = "/ip4/192.168.1.5/udp/4001/quic-v1";
const std::string kTcpWan = "/ip4/8.8.8.8/tcp/4001";
const std::string kCircuit = "/ip4/1.2.3.4/tcp/4001/p2p/" + kRelay + "/p2p-circuit";

// Every view is outbound to the test peer; only address, limited flag and id vary.
ConnView conn(const std::string& addr, bool limited, std::string id = "c") {
  ConnView c;
  c.id = std::move(id);
  c.peer = kPeer;
  c.remote = ma(addr);
  c.dir = "outbound";
  c.limited = limited;
  return c;
}

const ConnView kDirect = conn(kQuicLan, false, "direct");
const ConnView kDirectLimited = conn(kTcpWan, true, "direct-limited");
const ConnView kRelayed = conn(kCircuit, false, "relayed");
const ConnView kRelayedLimited = conn(kCircuit, true, "relayed-limited");

// Fixed answers for feeding live_views; only close() changes state, and key, local address,
// security and muxer stay empty.
class FakeConn final : public p2p::Conn {
 public:
  FakeConn(uint64_t id, Multiaddr remote, p2p::Direction dir, SysTime opened, bool limited, bool closed)
      : id_(id), remote_(std::move(remote)), dir_(dir), opened_(opened), limited_(limited), closed_(closed) {}
  uint64_t id() const override { return id_; }
  const PeerId& remote_peer() const override { return kPeer; }
  const p2p::PublicKey& remote_public_key() const override { return key_; }
  const Multiaddr& local_addr() const override { return local_; }
  const Multiaddr& remote_addr() const override { return remote_; }
  p2p::Direction direction() const override { return dir_; }
  SysTime opened() const override { return opened_; }
  std::string security() const override { return ""; }
  std::string muxer() const override { return ""; }
  bool limited() const override { return limited_; }
  size_t num_streams() const override { return 0; }
  p2p::Executor executor() const override { return {}; }
  bool is_closed() const override { return closed_; }
  void close() override { closed_ = true; }

 private:
  uint64_t id_;
  Multiaddr remote_, local_;
  p2p::Direction dir_;
  SysTime opened_;
  bool limited_, closed_;
  p2p::PublicKey key_;
};

// The closed connection (id 8) is dropped, the rest keep input order, and the numeric id becomes
// its decimal text.
TEST(LinkState, ViewsOfHostConnections) {
  const SysTime t0 = SysTime(1'700'000'000s);
  std::vector<std::shared_ptr<p2p::Conn>> conns = {
      std::make_shared<FakeConn>(7, ma(kQuicLan), p2p::Direction::inbound, t0, false, false),
      std::make_shared<FakeConn>(8, ma(kTcpWan), p2p::Direction::outbound, t0, false, true),  // closed
      std::make_shared<FakeConn>(9, ma(kCircuit), p2p::Direction::outbound, SysTime{}, true, false),
  };
  auto live = live_views(conns);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].id, "7");
  EXPECT_EQ(live[0].peer, kPeer);
  EXPECT_EQ(live[0].dir, "inbound");
  EXPECT_EQ(live[0].opened, t0);
  EXPECT_FALSE(live[0].limited);
  EXPECT_EQ(live[1].id, "9");
  EXPECT_EQ(live[1].dir, "outbound");
  EXPECT_FALSE(live[1].opened);  // no opening time: the close line shows age=-
  EXPECT_TRUE(live[1].limited);
  EXPECT_EQ(live[1].remote, ma(kCircuit));
}

// The cases show the ranking: unlimited beats limited, direct beats relayed at the same limited
// flag, and ties go to the first listed. The state follows usability, so only limited views give
// kLinkRelayedLimited even when the best is direct.
TEST(LinkState, BestConnAndDeviceState) {
  const struct {
    std::vector<ConnView> live;
    const char* best;  // id, or nullptr for none
    std::string_view state;
  } cases[] = {
      {{}, nullptr, kLinkDisconnected},
      {{kRelayedLimited, kDirect}, "direct", kLinkDirect},
      {{kRelayedLimited, kRelayed}, "relayed", kLinkRelayed},
      {{kRelayedLimited, kDirectLimited}, "direct-limited", kLinkRelayedLimited},
      {{kRelayed, kDirectLimited}, "relayed", kLinkRelayed},  // usable beats direct
      {{kRelayedLimited}, "relayed-limited", kLinkRelayedLimited},
      {{kDirectLimited}, "direct-limited", kLinkRelayedLimited},
      // Ties: the first listed wins.
      {{conn(kTcpWan, false, "first"), conn(kQuicLan, false, "second")}, "first", kLinkDirect},
      {{conn(kCircuit, true, "first"), conn(kCircuit, true, "second")}, "first", kLinkRelayedLimited},
  };
  for (const auto& c : cases) {
    const ConnView* best = best_conn(c.live);
    if (c.best) {
      ASSERT_NE(best, nullptr);
      EXPECT_EQ(best->id, c.best);
    } else {
      EXPECT_EQ(best, nullptr);
    }
    EXPECT_EQ(device_state_of(c.live), c.state) << (c.best ? c.best : "none");
  }
  EXPECT_TRUE(has_usable_conn({kRelayedLimited, kRelayed}));
  EXPECT_FALSE(has_usable_conn({kRelayedLimited, kDirectLimited}));
}

// A non-empty local note is wrapped into the last-link-closed text; from disconnected, "paired" is
// its own reason while any other note gives link-opened; equal states give "changed".
TEST(LinkState, TransitionReasons) {
  const struct {
    std::string_view from, to;
    const char* local;
    const char* want;
  } cases[] = {
      {kLinkDirect, kLinkRelayedLimited, "", "only-limited-link"},
      {kLinkDisconnected, kLinkRelayedLimited, "paired", "only-limited-link"},
      {kLinkDirect, kLinkDisconnected, "user-disconnect", "last-link-closed-by-tarnel(user-disconnect)"},
      {kLinkRelayedLimited, kLinkDisconnected, "", "last-link-closed-not-by-tarnel"},
      {kLinkRelayedLimited, kLinkDirect, "", "upgraded-from-limited"},
      {kLinkRelayedLimited, kLinkRelayed, "", "unlimited-relay-link-added"},
      {kLinkDisconnected, kLinkDirect, "paired", "paired"},
      {kLinkDisconnected, kLinkRelayed, "", "link-opened"},
      {kLinkDisconnected, kLinkDirect, "unpaired", "link-opened"},
      {kLinkRelayed, kLinkDirect, "", "direct-link-added"},
      {kLinkDirect, kLinkRelayed, "", "direct-link-closed"},
      {kLinkDirect, kLinkDirect, "", "changed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(device_transition_reason(c.from, c.to, c.local), c.want) << c.from << " → " << c.to;
}

// quic and quic-v1 both give QUIC, ws and wss WebSocket, a circuit its relay hop's TCP, and bare
// UDP no name.
TEST(LinkState, TransportAndSummaryTexts) {
  const std::pair<std::string, const char*> transports[] = {
      {kQuicLan, "QUIC"},
      {"/ip4/1.2.3.4/udp/4001/quic", "QUIC"},
      {"/dns4/example.com/tcp/443/wss", "WebSocket"},
      {"/ip4/1.2.3.4/tcp/80/ws", "WebSocket"},
      {kTcpWan, "TCP"},
      {kCircuit, "TCP"},
      {"/ip4/1.2.3.4/udp/9", ""},
  };
  for (const auto& [addr, want] : transports) EXPECT_EQ(transport_name(ma(addr)), want) << addr;

  // For {relayed-limited, direct-limited, relayed} the counts are direct=1, relayed=2, limited=2,
  // while path, limited and transport come from the best view, the unlimited relayed one; an empty
  // transport shows as "-".
  EXPECT_EQ(conn_counts({}), "conns=0 (direct=0, relayed=0, limited=0)");
  EXPECT_EQ(link_state({kRelayedLimited, kDirect}),
            "path=direct limited=false transport=QUIC conns=2 (direct=1, relayed=1, limited=1)");
  EXPECT_EQ(link_state({kRelayedLimited, kDirectLimited, kRelayed}),
            "path=relayed limited=false transport=TCP conns=3 (direct=1, relayed=2, limited=2)");
  EXPECT_EQ(link_state({conn("/ip4/1.2.3.4/udp/9", true)}),
            "path=direct limited=true transport=- conns=1 (direct=1, relayed=0, limited=1)");
}

// The best view is described; for a circuit the IP, transport and LAN flag are the relay hop's.
// Private, link-local, loopback and the localhost name count as LAN; a DNS name gives no IP.
TEST(LinkState, ConnDetail) {
  const struct {
    std::string addr;
    const char* ip;
    const char* transport;
    bool over_lan, relayed;
  } cases[] = {
      {kQuicLan, "192.168.1.5", "QUIC", true, false},
      {kTcpWan, "8.8.8.8", "TCP", false, false},
      {kCircuit, "1.2.3.4", "TCP", false, true},  // the relay's facts
      {"/ip4/10.0.0.2/tcp/4001/p2p/" + kRelay + "/p2p-circuit", "10.0.0.2", "TCP", true, true},
      {"/ip6/2001:4860::8888/udp/4001/quic-v1", "2001:4860::8888", "QUIC", false, false},
      {"/ip6zone/eth0/ip6/fe80::1/udp/4001/quic-v1", "fe80::1", "QUIC", true, false},
      {"/ip4/127.0.0.1/tcp/4001", "127.0.0.1", "TCP", true, false},
      {"/dns4/localhost/tcp/4001", "", "TCP", true, false},
      {"/dns4/example.com/tcp/4001", "", "TCP", false, false},
  };
  for (const auto& c : cases) {
    auto d = conn_detail({conn(c.addr, false)});
    EXPECT_TRUE(d.found);
    EXPECT_EQ(d.ip, c.ip) << c.addr;
    EXPECT_EQ(d.transport, c.transport) << c.addr;
    EXPECT_EQ(d.over_lan, c.over_lan) << c.addr;
    EXPECT_EQ(d.relayed, c.relayed) << c.addr;
  }
  auto none = conn_detail({});
  EXPECT_FALSE(none.found);
  EXPECT_TRUE(none.ip.empty() && none.transport.empty() && !none.over_lan && !none.relayed);
  EXPECT_EQ(conn_detail({kRelayedLimited, kDirect}).ip, "192.168.1.5");
}

TEST(LinkState, ConnectionLines) {
  std::string peer = log_peer(kPeer.to_string());
  EXPECT_EQ(conn_opened_line(kDirect),
            "conn: CONNECTED    peer=" + peer + " dir=outbound limited=false transport=QUIC addr=" + kQuicLan);
  auto udp = conn("/ip4/1.2.3.4/udp/9", true);
  udp.dir = "inbound";
  EXPECT_EQ(conn_opened_line(udp),
            "conn: CONNECTED    peer=" + peer + " dir=inbound limited=true transport=- addr=/ip4/1.2.3.4/udp/9");

  // Ages round to the nearest second, halves up: 1499 ms gives 1s, 1500 ms 2s, 400 ms 0s, and
  // 120.4 s prints as 2m0s. An empty local reason gives not-closed-by-tarnel.
  const SysTime t0 = SysTime(1'700'000'000s);
  const struct {
    std::optional<std::chrono::milliseconds> age;
    const char* local;
    const char* want;
  } cases[] = {
      {std::nullopt, "", "age=- reason=not-closed-by-tarnel"},
      {1499ms, "", "age=1s reason=not-closed-by-tarnel"},
      {1500ms, "superseded-by-usable-link", "age=2s reason=closed-by-tarnel(superseded-by-usable-link)"},
      {120'400ms, "user-disconnect", "age=2m0s reason=closed-by-tarnel(user-disconnect)"},
      {400ms, "", "age=0s reason=not-closed-by-tarnel"},
  };
  for (const auto& c : cases) {
    // Only cases with an age set the opening time; the others expect age=-.
    auto v = kRelayedLimited;
    if (c.age) v.opened = t0;
    auto now = t0 + c.age.value_or(0ms);
    EXPECT_EQ(conn_closed_line(v, c.local, now),
              "conn: DISCONNECTED peer=" + peer + " dir=outbound limited=true transport=TCP " + c.want +
                  " addr=" + kCircuit);
  }
}

// Once any unlimited view exists, every limited view's index is listed, direct or relayed; with no
// unlimited view the list is empty.
TEST(LinkState, SupersededLimited) {
  EXPECT_EQ(superseded_limited({kRelayedLimited, kDirect, kDirectLimited}), (std::vector<size_t>{0, 2}));
  EXPECT_EQ(superseded_limited({kRelayedLimited, kRelayed}), (std::vector<size_t>{0}));
  EXPECT_TRUE(superseded_limited({kRelayedLimited, kDirectLimited}).empty());  // no usable link
  EXPECT_TRUE(superseded_limited({kDirect}).empty());
  EXPECT_TRUE(superseded_limited({}).empty());
  EXPECT_EQ(superseded_line(kPeer.to_string(), 1, ma(kQuicLan)),
            "upgrade: peer=" + log_peer(kPeer.to_string()) +
                " closed 1 limited link(s) — usable link is up via " + kQuicLan);
}

// take removes what it returns, so a second take is empty. After c5 is taken and marked again the
// map is back at 257 entries, and the next new id clears the whole map before it is stored, so c0
// is gone.
TEST(LinkState, LocalCloseReasonsAreBounded) {
  LocalCloseReasons r;
  EXPECT_EQ(r.take("nothing"), "");
  for (int i = 0; i < 257; ++i) r.mark("c" + std::to_string(i), "user-disconnect");
  EXPECT_EQ(r.size(), 257u);
  EXPECT_EQ(r.take("c5"), "user-disconnect");
  EXPECT_EQ(r.take("c5"), "");  // used once
  r.mark("c5", "unpaired");
  EXPECT_EQ(r.size(), 257u);
  r.mark("c257", "superseded-by-usable-link");  // the 258th entry empties the map first
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r.take("c0"), "");
  EXPECT_EQ(r.take("c257"), "superseded-by-usable-link");
}

// The line is due on the first connection, at once on any change of state text, once on going
// down, and otherwise every 300 s: the line at 40 s repeats at 340 s, not at 339 s. A down never
// up, or repeated, logs nothing; 12.9 ms prints as 12ms, cut rather than rounded.
TEST(LinkState, LinkSummaryDue) {
  CorrState corr;
  const base::SteadyTime t0 = base::SteadyTime(1'700'000'000s);
  const std::string p = kPeer.to_string(), lp = log_peer(p);
  const std::string one = link_state({kDirect});
  const std::string two = link_state({kDirect, kRelayedLimited});
  const struct {
    std::chrono::seconds at;
    std::string state;
    std::optional<std::string> want;
  } steps[] = {
      {0s, "down", std::nullopt},  // never logged and no connection: nothing
      {20s, "down", std::nullopt},
      {40s, one, "link: peer=" + lp + " " + one + " rtt=12ms"},
      {60s, one, std::nullopt},
      {339s, one, std::nullopt},  // 4m59s after the line
      {340s, one, "link: peer=" + lp + " " + one + " rtt=12ms"},  // 5 minutes
      {360s, two, "link: peer=" + lp + " " + two + " rtt=12ms"},  // a new connection logs at once
      {380s, "down", "link: peer=" + lp + " path=none (no connection)"},
      {400s, "down", std::nullopt},
      {1000s, "down", std::nullopt},  // a repeated "down" never logs again
      {1020s, two, "link: peer=" + lp + " " + two + " rtt=12ms"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(link_summary_due(corr, p, s.state, t0 + s.at, 12'900us), s.want) << s.at.count() << "s";
  }
  // Each peer has its own record, so an unseen peer logs at once; an empty round trip prints 0ms.
  EXPECT_EQ(link_summary_due(corr, "other", one, t0, {}), "link: peer=other " + one + " rtt=0ms");
}

TEST(LinkState, DeviceNotes) {
  ReconnectState r;
  const base::SteadyTime t0 = base::SteadyTime(1'700'000'000s);
  {
    std::lock_guard lock(r.mu);
    r.init_locked(t0);
    r.init_locked(t0 + 1h);  // only the first call counts
  }
  EXPECT_EQ(r.started, t0);

  const PeerId p = kPeer, q = peer_from_seed(9);
  std::lock_guard lock(r.mu);
  // A first event with no change stores the default note and gives no line.
  EXPECT_FALSE(note_device_state_locked(r, q, kLinkDisconnected, "", t0 + 1s));
  ASSERT_EQ(r.device.count(q), 1u);
  EXPECT_EQ(r.device[q].state, kLinkDisconnected);
  // The first note of an unknown device dates from the state's start, t0, not from the event time.
  EXPECT_EQ(r.device[q].since, t0);

  // A transition returns old state, new state and reason, and restamps since; a repeat returns
  // nothing. limited_drop_at is stamped only when a limited-only link is lost without a local
  // close, and it is cleared on reconnect.
  const struct {
    std::string_view state;
    const char* local;
    std::optional<std::string> reason;
    bool drop_stamped;
  } steps[] = {
      {kLinkRelayedLimited, "", "only-limited-link", false},
      {kLinkRelayedLimited, "", std::nullopt, false},
      {kLinkDisconnected, "", "last-link-closed-not-by-tarnel", true},
      {kLinkDirect, "paired", "paired", false},  // connected again: the stamp goes
      {kLinkDirect, "paired", std::nullopt, false},
      {kLinkDisconnected, "user-disconnect", "last-link-closed-by-tarnel(user-disconnect)", false},
  };
  base::SteadyTime now = t0;
  std::string prev(kLinkDisconnected);
  for (const auto& s : steps) {
    now += 10s;
    auto t = note_device_state_locked(r, p, s.state, s.local, now);
    if (!s.reason) {
      EXPECT_FALSE(t) << s.state;
    } else {
      ASSERT_TRUE(t) << s.state;
      EXPECT_EQ(t->old_state, prev);
      EXPECT_EQ(t->new_state, s.state);
      EXPECT_EQ(t->reason, *s.reason);
      EXPECT_EQ(r.device[p].since, now);
      EXPECT_EQ(r.device[p].reason, *s.reason);
      prev = std::string(s.state);
    }
    EXPECT_EQ(r.limited_drop_at.count(p), s.drop_stamped ? 1u : 0u) << s.state;
  }

  EXPECT_EQ(device_line(p.to_string(), {"disconnected", "connected(direct)", "paired"}),
            "device: …" + log_peer(p.to_string()) + " state disconnected → connected(direct) reason=paired");

  // The stored note takes its time from the now argument, t0 + 5 s, not from the note's own field.
  note_dial_locked(r, p, DialNote{t0, "lan", "mdns", "lan=1", "ok"}, t0 + 5s);
  EXPECT_EQ(r.last_dial[p].at, t0 + 5s);
  EXPECT_EQ(r.last_dial[p].path, "lan");
}

}  // namespace
}  // namespace tarnel
