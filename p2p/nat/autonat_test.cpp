/*
 * Tests the AutoNAT codec against bytes built by hand and given as hex, the ReachabilityState
 * confidence rules step by step, how next_probe_after picks an interval, and the address filters.
 * Decoding cases decode, then encode and decode again to check that the round trip keeps the
 * message equal. The table-driven tests report the case name, and where there are steps the step
 * index, on failure.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "p2p/nat/autonat.h"

namespace p2p::autonat {
namespace {

// Assumes the literal parses; it is meant only for well-formed test addresses.
Multiaddr ma(std::string_view s) { return *Multiaddr::parse(s); }

// Likewise expects well-formed hex.
base::Bytes hex(std::string_view h) { return *base::hex_decode(h); }

// Bytes laid out by hand from the .proto, field by field.
TEST(AutonatCodec, WireLayout) {
  auto id = PeerId::parse("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(id.ok());
  const Multiaddr a = ma("/ip4/1.2.3.4/tcp/4001");
  const base::Bytes ab = a.to_bytes();
  base::Bytes want = {0x08, 0x00, 0x12};  // type DIAL, dial:
  // The one-byte length holds only while the id's bytes number fewer than 128; the same applies to
  // the other single-byte lengths below.
  base::Bytes peer = {0x0a, static_cast<uint8_t>(id->bytes().size())};
  peer.insert(peer.end(), id->bytes().begin(), id->bytes().end());
  peer.push_back(0x12);
  peer.push_back(static_cast<uint8_t>(ab.size()));
  peer.insert(peer.end(), ab.begin(), ab.end());
  // The Dial body is the peer bytes plus 2: one byte for its key and one for its length.
  want.push_back(static_cast<uint8_t>(peer.size() + 2));
  want.push_back(0x0a);  // Dial.peer
  want.push_back(static_cast<uint8_t>(peer.size()));
  want.insert(want.end(), peer.begin(), peer.end());
  EXPECT_EQ(encode(dial_request(*id, {a})), want);

  // DIAL_RESPONSE {status E_DIAL_ERROR, statusText "no", addr /ip4/1.2.3.4/tcp/4001}
  auto m = decode(hex("0801" "1a10" "0864" "12026e6f" "1a08" "04010203040610"));
  ASSERT_FALSE(m.ok()) << "a length past the end must fail";
  // Differs from the failing input only in the address bytes at the end. It must decode, and addr
  // must equal a, which shows that field 3 is parsed as Multiaddr bytes.
  m = decode(hex("0801" "1a10" "0864" "12026e6f" "1a08" "0401020304060fa1"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->type, kDialResponse);
  ASSERT_TRUE(m->dial_response);
  EXPECT_EQ(m->dial_response->status, kDialError);
  EXPECT_EQ(m->dial_response->status_text, "no");
  EXPECT_EQ(m->dial_response->addr, a);
}

TEST(AutonatCodec, Decoding) {
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
    int32_t status = 0;  // dial_response's, when ok
  };
  // status is checked only for cases expected to decode.
  const Case cases[] = {
      {"missing status reads as OK", "0801 1a00", true, kOK},
      {"unknown status kept", "0801 1a03 08e707", true, 999},
      {"negative enum as ten bytes", "0801 1a0b 08ffffffffffffffffff01", true, -1},
      {"unknown fields skipped", "0801 2003 1a05 0865 3a0100", true, kDialRefused},
      {"undecodable address dropped", "0801 1a06 0800 1a02ffff", true, kOK},
      {"status as bytes", "0801 1a03 0a0100", false},
      {"type as bytes", "0a0100", false},
      {"truncated varint", "08", false},
      {"dial response truncated", "0801 1a05 0864", false},
  };
  for (const auto& c : cases) {
    std::string h = c.hex;
    // Spaces only separate the fields for reading; they are stripped before decoding.
    h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
    auto m = decode(hex(h));
    EXPECT_EQ(m.ok(), c.ok) << c.name;
    // Expected failures, and unexpected ones already reported, skip the round trip.
    if (!m.ok() || !c.ok) continue;
    ASSERT_TRUE(m->dial_response) << c.name;
    EXPECT_EQ(m->dial_response->status, c.status) << c.name;
    // No passing case here carries a decodable address, so addr stays empty in each one.
    EXPECT_TRUE(m->dial_response->addr.empty()) << c.name;
    // Skipped unknown fields are not re-encoded, so the bytes may differ while the decoded Message
    // must still compare equal.
    auto again = decode(encode(*m));
    ASSERT_TRUE(again.ok()) << c.name;
    EXPECT_EQ(*again, *m) << c.name;
  }
  EXPECT_EQ(status_name(kDialRefused), "E_DIAL_REFUSED");
  EXPECT_EQ(status_name(7), "7");
}

// The verdict over a run of probe outcomes, step by step.
TEST(Reachability, ConfidenceTable) {
  using R = Reachability;
  struct Step {
    R obs;
    R status;
    int confidence;
    bool changed;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const R P = R::public_, N = R::private_, U = R::unknown;
  const Case cases[] = {
      {"public at once, then confidence up to the cap",
       {{P, P, 0, true}, {P, P, 1, false}, {P, P, 2, false}, {P, P, 3, false}, {P, P, 3, false}}},
      {"private answers wear a confident public verdict down first",
       {{P, P, 0, true}, {P, P, 1, false}, {P, P, 2, false}, {N, P, 1, false}, {N, P, 0, false},
        {N, N, 0, true}, {N, N, 1, false}}},
      {"private flips a verdict without confidence", {{P, P, 0, true}, {N, N, 0, true}}},
      {"public flips private at once", {{N, N, 0, true}, {N, N, 1, false}, {N, N, 2, false}, {P, P, 0, true}}},
      {"unknown answers lose confidence before the verdict",
       {{P, P, 0, true}, {P, P, 1, false}, {U, P, 0, false}, {U, U, 0, true}, {U, U, 0, false}}},
      {"unknown at the start changes nothing", {{U, U, 0, false}}},
  };
  // Each case starts from a fresh state. E.g. in the wear-down case, Public at confidence 2 drops
  // to 1 and then 0 on two Private answers, and only the third flips the verdict to Private at 0.
  for (const auto& c : cases) {
    ReachabilityState s;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& st = c.steps[i];
      EXPECT_EQ(s.record(st.obs), st.changed) << c.name << " step " << i;
      EXPECT_EQ(s.status(), st.status) << c.name << " step " << i;
      EXPECT_EQ(s.confidence(), st.confidence) << c.name << " step " << i;
    }
  }
  ReachabilityState s;
  // The first Public sets the verdict at 0; the next three raise it to the full 3, which
  // addrs_changed then lowers to 2.
  for (int i = 0; i < 4; ++i) (void)s.record(Reachability::public_);
  s.addrs_changed();
  EXPECT_EQ(s.confidence(), 2);
  s.addrs_changed();
  EXPECT_EQ(s.confidence(), 2) << "only a full confidence drops";
}

TEST(Reachability, NextProbe) {
  Options o;
  o.retry_interval = std::chrono::seconds(90);
  // 15 h doubled is 30 h, above kMaxRefreshInterval (24 h), which gives the capped case its
  // expected value.
  o.refresh_interval = std::chrono::hours(15);
  auto state = [](std::vector<Reachability> obs) {
    ReachabilityState s;
    for (auto r : obs) (void)s.record(r);
    return s;
  };
  const auto P = Reachability::public_, N = Reachability::private_;
  // sure_private also reaches 3: the first Private flips Unknown at confidence 0, and three more
  // raise it. unsure_public stays at 0.
  const auto sure_public = state({P, P, P, P}), unsure_public = state({P}), sure_private = state({N, N, N, N});
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    ReachabilityState s;
    bool force, inbound;
    nanoseconds want;
  };
  // The "not confident" case sets force yet expects retry_interval, so the forced delay applies
  // only while the verdict is Unknown.
  const Case cases[] = {
      {"unknown, a server appeared", ReachabilityState{}, true, false, kForcedProbeDelay},
      {"unknown", ReachabilityState{}, false, false, o.retry_interval},
      {"not confident", unsure_public, true, false, o.retry_interval},
      {"private, inbound since", sure_private, false, true, o.retry_interval},
      {"private", sure_private, false, false, o.refresh_interval},
      {"public", sure_public, false, false, o.refresh_interval},
      {"public, inbound since: doubled, capped", sure_public, false, true, kMaxRefreshInterval},
  };
  for (const auto& c : cases) EXPECT_EQ(next_probe_after(c.s, c.force, c.inbound, o), c.want) << c.name;
}

TEST(AutonatAddrs, CandidatesAndPeers) {
  const std::vector<Multiaddr> listen = {ma("/ip4/0.0.0.0/tcp/4001"), ma("/ip4/0.0.0.0/udp/4002/quic-v1"),
                                         ma("/ip6/::/tcp/4003"), ma("/ip4/127.0.0.1/tcp/4004")};
  using V = std::vector<Multiaddr>;
  // The observed port 50000 is replaced by the listen port 4001. The loopback TCP listener at 4004
  // is expected to add nothing.
  EXPECT_EQ(observed_candidates(ma("/ip4/11.0.0.1/tcp/50000"), listen), V{ma("/ip4/11.0.0.1/tcp/4001")});
  EXPECT_EQ(observed_candidates(ma("/ip4/11.0.0.1/udp/50000/quic-v1"), listen),
            V{ma("/ip4/11.0.0.1/udp/4002/quic-v1")});
  EXPECT_EQ(observed_candidates(ma("/ip6/2600::1/tcp/50000"), listen), V{ma("/ip6/2600::1/tcp/4003")});
  EXPECT_TRUE(observed_candidates(ma("/ip4/192.168.1.2/tcp/50000"), listen).empty()) << "not public";

  EXPECT_EQ(dialable_addrs({ma("/ip4/11.0.0.1/tcp/1"), ma("/ip4/10.0.0.1/tcp/1"), ma("/ip4/127.0.0.1/tcp/1"),
                            ma("/ip4/11.0.0.2/tcp/1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit"),
                            ma("/ip4/11.0.0.1/tcp/1")}),
            V{ma("/ip4/11.0.0.1/tcp/1")});

  // One public and one private IP of ours.
  const V ours = {ma("/ip4/11.0.0.1/tcp/4001"), ma("/ip4/10.0.0.1/tcp/4001")};
  EXPECT_FALSE(skip_peer({ma("/ip4/11.0.0.9/tcp/1"), ma("/ip4/10.0.0.9/tcp/1")}, ours));
  EXPECT_TRUE(skip_peer({ma("/ip4/10.0.0.9/tcp/1")}, ours)) << "no public address";
  EXPECT_TRUE(skip_peer({ma("/ip4/11.0.0.9/tcp/1"), ma("/ip4/11.0.0.1/udp/9/quic-v1")}, ours)) << "shares our IP";
  EXPECT_FALSE(skip_peer({ma("/ip4/11.0.0.9/tcp/1"), ma("/ip4/10.0.0.1/tcp/1")}, ours)) << "private IPs don't count";
}

}  // namespace
}  // namespace p2p::autonat
