/*
 * Tests the multiaddr codec and helpers through tables of cases. Known binary forms are checked in
 * both directions, and text cases are checked through parse, canonical text, bytes and back.
 * Malformed text and bytes must be rejected. IPv6 text output is compared with fixed cases and,
 * where the system header exists, with inet_ntop on random addresses. Further tests cover the
 * helper methods and the four address-class predicates.
 */
#include "p2p/multiaddr/multiaddr.h"

#include <gtest/gtest.h>

#include <random>

#include "base/encoding.h"
#include "p2p/peer/test_util.h"

#if __has_include(<arpa/inet.h>)
#include <arpa/inet.h>
// Defined only when <arpa/inet.h> can be included, so the randomized inet_ntop comparison below is
// compiled only on such platforms.
#define HAVE_INET_NTOP 1
#endif

namespace p2p {
namespace {

using test_util::H;

// Binary forms from go-multiaddr's and other multiaddr implementations' tests.
TEST(Multiaddr, KnownBinaryForms) {
  // An empty canonical means the input text is already the form to_string must produce.
  const struct {
    std::string_view text, hex, canonical;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1", ""},
      {"/ip4/127.0.0.1/udp/1234", "047f000001910204d2", ""},
      {"/ip4/127.0.0.1/udp/1234/ip4/127.0.0.1/tcp/4321", "047f000001910204d2047f0000010610e1", ""},
      {"/ip6/2001:8a0:7ac5:4201:3ac9:86ff:fe31:7095", "29200108a07ac542013ac986fffe317095", ""},
      {"/ip4/159.89.141.29/udp/5491/quic", "049f598d1d91021573cc03", ""},
      {"/ip6zone/eth0/ip6/::1", "2a04657468302900000000000000000000000000000001", ""},
      {"/ipfs/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC",
       "a503221220d52ebb89d85b02a284948203a62ff28389c57c9f42beec4ec20db76a68911c0b",
       "/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC"},
      {"/p2p/bafzaajaiaejcalj543iwv2d7pkjt7ykvefrkfu7qjfi6sduakhso4lay6abn2d5u",
       "a50326002408011220" "2d3de6d16ae87f7a933fe1552162a2d3f04951e90e8051e4ee2c18f002dd0fb4",
       "/p2p/12D3KooWCryG7Mon9orvQxcS1rYZjotPgpwoJNHHKcLLfE4Hf5mV"},
      {"/ip4/127.0.0.1/udp/1234/quic-v1/webtransport/certhash/b2uaraocy6yrdblb4sfptaddgimjmmpy",
       "047f000001910204d2cd03d103d20313d501103858f62230ac3c915f300c664312c63f",
       "/ip4/127.0.0.1/udp/1234/quic-v1/webtransport/certhash/u1QEQOFj2IjCsPJFfMAxmQxLGPw"},
  };
  // Each case is checked three ways: the parsed text encodes to exactly the given hex, the hex
  // decodes to an equal address, and the decoded address prints canonically. For example, the
  // "/ipfs/…" input must print back as "/p2p/…".
  for (const auto& c : cases) {
    auto a = Multiaddr::parse(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error().message();
    EXPECT_EQ(base::hex_encode(a->to_bytes()), c.hex) << c.text;
    auto b = Multiaddr::from_bytes(H(c.hex));
    ASSERT_TRUE(b) << c.hex << ": " << b.error().message();
    EXPECT_EQ(*b, *a);
    EXPECT_EQ(b->to_string(), c.canonical.empty() ? c.text : c.canonical);
  }
}

// Unlike the test above, these cases pin no bytes. Each needs a stable text form, a lossless
// binary round trip, and a canonical text that parses to the same components.
TEST(Multiaddr, TextRoundTrips) {
  const struct {
    std::string_view text, canonical;
  } cases[] = {
      {"/ip4/0.0.0.0/tcp/0", ""},
      {"/ip4/255.255.255.255/udp/65535/quic-v1", ""},
      {"/ip4/127.0.0.1/tcp/1234/", "/ip4/127.0.0.1/tcp/1234"},
      {"/ip6/::ffff:127.0.0.1/tcp/111", ""},
      {"/ip6/2001:DB8:0:0:1:0:0:1/udp/1/quic-v1", "/ip6/2001:db8::1:0:0:1/udp/1/quic-v1"},
      {"/ip4/127.0.0.1/udp/123/ip6/::", ""},
      {"/ip6zone/x%y/ip6/fe80::1/udp/1234/quic", ""},
      {"/dns4/example.com/tcp/443/wss", ""},
      {"/dns6/example.com/tcp/443/tls/sni/example.com/ws", ""},
      {"/dns/localhost/tcp/80/http", ""},
      {"/dnsaddr/bootstrap.libp2p.io/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN", ""},
      {"/ip4/1.2.3.4/tcp/1/noise", ""},
      {"/ip4/127.0.0.1/udp/1234/quic-v1/webtransport/certhash/"
       "uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g",
       ""},
      {"/ip4/127.0.0.1/udp/1234/quic-v1/webtransport/certhash/"
       "zQmbWTwYGcmdyK9CYfNBcfs9nhZs17a6FQ4Y8oea278xx41",
       "/ip4/127.0.0.1/udp/1234/quic-v1/webtransport/certhash/"
       "uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g"},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct/certhash/uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g",
       ""},
      {"/ip4/1.2.3.4/tcp/4001/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC/p2p-circuit/webrtc/"
       "p2p/12D3KooWCryG7Mon9orvQxcS1rYZjotPgpwoJNHHKcLLfE4Hf5mV",
       ""},
      {"/unix/a/b/c/d/e", ""},
      {"/unix/stdio", ""},
      {"/p2p/QmbHVEEepCi7rn7VL7Exxpd2Ci9NNB6ifvqwhsrbRMgQFP/unix/a/b/c", ""},
  };
  for (const auto& c : cases) {
    // Trailing slashes, upper-case hex, compressed IPv6 and non-base64url certhash multibases are
    // expected to print in the single canonical spelling.
    const std::string_view want = c.canonical.empty() ? c.text : c.canonical;
    auto a = Multiaddr::parse(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error().message();
    EXPECT_EQ(a->to_string(), want);
    auto b = Multiaddr::from_bytes(a->to_bytes());
    ASSERT_TRUE(b) << c.text << ": " << b.error().message();
    EXPECT_EQ(*b, *a) << c.text;
    // Parsing the canonical text must give equal components, so canonicalisation never changes
    // what the address means.
    EXPECT_EQ(Multiaddr::parse(want).value(), *a) << c.text;
  }
  // A unix component's text value keeps its leading slash and takes the rest of the address, so
  // "/unix/a/b" has the value "/a/b".
  EXPECT_EQ(Multiaddr::parse("/unix/a/b").value().components()[0].value_text(), "/a/b");
}

// Every string must fail to parse. The list covers empty and slash-only text, a missing leading
// slash, missing values, bad or leading-zero IPv4 octets, malformed IPv6 and zones, out-of-range
// or non-decimal ports, values after valueless protocols, unknown protocols, bad peer ids and
// short certhashes.
TEST(Multiaddr, RejectsMalformedText) {
  const std::string_view cases[] = {
      "", "/", "//", "ip4/1.2.3.4", "/ip4", "/ip4/", "/ip4/::1", "/ip4/256.0.0.1", "/ip4/1.2.3",
      "/ip4/01.2.3.4", "/ip4/1.2.3.4.5", "/ip4/1.2.3.4//tcp/1", "/ip6", "/ip6/1:2:3:4:5:6:7:8:9",
      "/ip6/1:2:3:4:5:6:7", "/ip6/1::2::3", "/ip6/:1::", "/ip6/1::2:", "/ip6/1:2:3:4:5:6:7::8",
      "/ip6/12345::", "/ip6/::g", "/ip6/fe80::1%eth0", "/ip6/::1.2.3.4:5", "/ip6zone",
      "/ip6zone/", "/ip6zone//ip6/fe80::1", "/tcp", "/tcp/65536", "/tcp/-1", "/tcp/+1",
      "/tcp/08", "/tcp/0x10", "/udp/jfodsajfidosajfoidsa", "/ip4/127.0.0.1/quic/1234",
      "/ip4/127.0.0.1/quic-v1/1234", "/ip4/127.0.0.1/ipfs", "/ip4/127.0.0.1/p2p/tcp",
      "/p2p/k2jmtxwoe2phm1hbqp0e7nufqf6umvuu2e9qd7ana7h411a0haqj6i2z",
      "/p2p/bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi", "/unix",
      "/ip4/1.2.3.4/tcp/80/unix", "/dns", "/dns4//tcp/1", "/sctp/1234", "/onion/aaimaq4ygg2iegci:80",
      "/certhash", "/ip4/127.0.0.1/udp/1234/quic-v1/webtransport/certhash",
      "/ip4/127.0.0.1/udp/1234/quic-v1/webtransport/certhash/b2uaraocy6yrdblb4sfptaddgimjmmp",
      "/ip4/127.0.0.1/tcp/9090/http/p2p-webcrt-direct", "/ip4/1.2.3.4/tcp/1/p2p-circuit/x",
  };
  // Only failure is checked here; the error kind is not.
  for (auto c : cases) EXPECT_FALSE(Multiaddr::parse(c)) << c;
}

// Each hex string goes through H to raw bytes and must be refused by from_bytes. The inline notes
// give the reason each case fails.
TEST(Multiaddr, RejectsMalformedBinary) {
  const std::string_view cases[] = {
      "",
      "047f0000",                // ip4 cut short
      "047f000001060f",          // port cut short
      "047f00000106",            // trailing code without its value
      "80",                      // code cut short
      "8400" "7f000001",         // ip4 code not minimally encoded
      "7f",                      // unknown code
      "35",                      // dns without a length
      "350561",                  // dns length past the end
      "3500",                    // empty dns name
      "3503612f62",              // dns name with '/'
      "2a00290000000000000000000000000000000001",  // empty zone
      "a503221221c05877cbae039d70a5e600ea02c6f9f2942439285c9e344e26f8d280c850fad6",  // bad peer id
      "a50300",                  // empty peer id
      "d20303d50110",            // certhash shorter than its digest
      "900302612f",              // unix path not starting with '/'
      "900302" "2f61" "0601bb",  // unix path not last
      "900301" "2f",             // unix path of just '/'
  };
  // A truncated code, a length running past the end, an empty value and a value whose text would
  // not read back all have to fail.
  for (auto c : cases) EXPECT_FALSE(Multiaddr::from_bytes(H(c))) << c;
}

// The fixed cases pin the IPv6 text rules. The longest zero run is compressed, and the first one
// wins when runs are equal. A lone zero group is not compressed. Hex is lower case. A dotted IPv4
// tail appears only after an all-zero or ::ffff: prefix.
TEST(Multiaddr, FormatsIp6LikeInetNtop) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                  // the longest run
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},                // the first of equal runs
      {"0:0:0:0:0:0:1.2.3.4", "::1.2.3.4"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"FE80::ABCD", "fe80::abcd"},
      {"1:2:3:4:5:6::8", "1:2:3:4:5:6:0:8"},
  };
  for (const auto& c : cases) {
    auto a = Multiaddr::parse("/ip6/" + std::string(c.in));
    ASSERT_TRUE(a) << c.in << ": " << a.error().message();
    EXPECT_EQ(a->components()[0].value_text(), c.out) << c.in;
  }
#ifdef HAVE_INET_NTOP
  // Against the system's own conversion, on addresses rich in zero groups.
  std::mt19937 rng(7);
  // The seed is fixed, so the same 3000 addresses are produced on every run and any mismatch can
  // be reproduced.
  for (int n = 0; n < 3000; ++n) {
    base::Bytes b(16, 0);
    for (int g = 0; g < 8; ++g) {
      // With r in 0..5, half the groups are zero, one in six is 0xffff and the rest are random.
      // This makes long and tied zero runs and ::ffff: mapped forms common.
      const unsigned r = rng() % 6;
      const uint16_t w = r < 3 ? 0 : r == 3 ? 0xffff : static_cast<uint16_t>(rng());
      // Each 16-bit group is stored big-endian, high byte first, as in the wire form of an ip6
      // value.
      b[2 * g] = static_cast<uint8_t>(w >> 8);
      b[2 * g + 1] = static_cast<uint8_t>(w);
    }
    // INET6_ADDRSTRLEN is large enough for any IPv6 text, including one with a dotted IPv4 tail.
    char want[INET6_ADDRSTRLEN];
    ASSERT_TRUE(inet_ntop(AF_INET6, b.data(), want, sizeof want));
    const std::string got = Component{Proto::ip6, b}.value_text();
    // value_text must match the system's spelling exactly, and from_text must then restore the
    // same 16 bytes.
    ASSERT_EQ(got, want);
    auto back = Component::from_text(Proto::ip6, got);
    ASSERT_TRUE(back) << got;
    ASSERT_EQ(back->value, b) << got;
  }
#endif
}

// Exercises peer-id extraction and removal, concatenation, appending a component, lookup by
// protocol, formatting through fmt and proto_name.
TEST(Multiaddr, Helpers) {
  auto a = Multiaddr::parse(
      "/ip4/1.2.3.4/tcp/4001/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC").value();
  ASSERT_TRUE(a.peer_id());
  EXPECT_EQ(a.peer_id()->to_string(), "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC");
  const Multiaddr bare = a.without_peer_id();
  EXPECT_EQ(bare.to_string(), "/ip4/1.2.3.4/tcp/4001");
  EXPECT_FALSE(bare.peer_id());
  // Removing a peer id from an address that has none returns it unchanged.
  EXPECT_EQ(bare.without_peer_id(), bare);
  EXPECT_EQ(bare.encapsulate(Multiaddr::parse("/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC")
                                 .value()),
            a);
  // ws takes no value, so an empty text builds it; a non-empty text (see the "x" case below) is
  // rejected.
  EXPECT_EQ(bare.with(Component::from_text(Proto::ws, "").value()).to_string(),
            "/ip4/1.2.3.4/tcp/4001/ws");
  EXPECT_EQ(a.first(Proto::tcp)->value_text(), "4001");
  EXPECT_TRUE(a.has(Proto::ip4));
  EXPECT_FALSE(a.has(Proto::udp));
  EXPECT_EQ(fmt::format("{}", bare), "/ip4/1.2.3.4/tcp/4001");
  EXPECT_EQ(proto_name(Proto::p2p_circuit), "p2p-circuit");
  EXPECT_FALSE(Component::from_text(Proto::ws, "x"));
  // A relayed address: the peer id is the last component's.
  auto relayed = Multiaddr::parse(
      "/ip4/1.2.3.4/tcp/1/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC/p2p-circuit").value();
  // peer_id() looks only at the last component; here it is p2p-circuit, so the earlier /p2p/ part
  // is not reported.
  EXPECT_FALSE(relayed.peer_id());
}

// Expected classes are bit flags. Loopback addresses are also private, unspecified ones are
// neither private nor public, and reserved, documentation, multicast and special DNS names are
// neither. Addresses whose first component is not IP or DNS are in no class.
TEST(Multiaddr, AddressClasses) {
  // A want of 0 means all four predicates must be false.
  enum : unsigned { kPriv = 1, kPub = 2, kLoop = 4, kUnspec = 8 };
  const struct {
    std::string_view addr;
    unsigned want;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/1", kPriv | kLoop},
      {"/ip4/127.255.255.254", kPriv | kLoop},
      {"/ip4/10.1.2.3/udp/1/quic-v1", kPriv},
      {"/ip4/100.64.0.1", kPriv},
      {"/ip4/100.127.255.255", kPriv},
      {"/ip4/100.128.0.0", kPub},
      {"/ip4/172.16.0.1", kPriv},
      {"/ip4/172.31.255.255", kPriv},
      {"/ip4/172.32.0.0", kPub},
      {"/ip4/192.168.1.1", kPriv},
      {"/ip4/169.254.1.1", kPriv},
      {"/ip4/0.0.0.0/tcp/0", kUnspec},
      {"/ip4/0.1.2.3", 0},
      {"/ip4/192.0.0.1", 0},
      {"/ip4/192.0.0.64", kPub},
      {"/ip4/192.0.2.1", 0},
      {"/ip4/192.88.99.1", 0},
      {"/ip4/198.18.0.1", 0},
      {"/ip4/198.19.255.255", 0},
      {"/ip4/198.20.0.0", kPub},
      {"/ip4/198.51.100.1", 0},
      {"/ip4/203.0.113.1", 0},
      {"/ip4/224.0.0.1", 0},
      {"/ip4/239.255.255.255", 0},
      {"/ip4/240.0.0.1", 0},
      {"/ip4/255.255.255.255", 0},
      {"/ip4/8.8.8.8/tcp/1", kPub},
      {"/ip6/::1/tcp/1", kPriv | kLoop},
      {"/ip6/::", kUnspec},
      {"/ip6/fc00::1", kPriv},
      {"/ip6/fdff::1", kPriv},
      {"/ip6/fe80::1", kPriv},
      {"/ip6/febf::1", kPriv},
      {"/ip6/fec0::1", 0},
      {"/ip6/::ffff:127.0.0.1", 0},
      {"/ip6/2001:db8::1", 0},
      {"/ip6/2001:db9::1", kPub},
      {"/ip6/2606:4700::1111", kPub},
      {"/ip6/3fff::1", kPub},
      {"/ip6/4000::1", 0},
      {"/ip6/ff02::1", 0},
      {"/ip6/64:ff9b::1.2.3.4", kPub},
      {"/ip6/64:ff9b::1:1.2.3.4", 0},
      {"/ip6/64:ff9b:1::1", kPub},
      {"/ip6/64:ff9b:2::1", 0},
      {"/ip6zone/eth0/ip6/fe80::1/udp/1", kPriv},
      {"/ip6zone/x/ip6/::1", kPriv | kLoop},
      {"/ip6zone/x/ip6/2606:4700::1111", kPub},
      {"/dns/localhost/tcp/1", kPriv},
      {"/dns4/foo.localhost", kPriv},
      {"/dns6/localhostx", kPub},
      {"/dnsaddr/bootstrap.libp2p.io", kPub},
      {"/dns/example.local", 0},
      {"/dns/local", 0},
      {"/dns/notlocal", kPub},
      {"/dns/1.0.0.127.in-addr.arpa", 0},
      {"/dns/in-addr.arpa", 0},
      {"/dns/x.ip6.arpa", 0},
      {"/dns/x.invalid", 0},
      {"/dns/home.arpa", 0},
      {"/dns/router.home.arpa", 0},
      {"/dns/x.test", 0},
      {"/dns4/test", 0},
      {"/tcp/1/ip4/10.0.0.1", 0},
      {"/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC/ip4/8.8.8.8", 0},
      {"/p2p-circuit", 0},
  };
  // Each predicate is checked on its own against its bit, so an extra true is caught as well as a
  // missing one.
  for (const auto& c : cases) {
    auto a = Multiaddr::parse(c.addr);
    ASSERT_TRUE(a) << c.addr << ": " << a.error().message();
    EXPECT_EQ(is_private_addr(*a), (c.want & kPriv) != 0) << c.addr;
    EXPECT_EQ(is_public_addr(*a), (c.want & kPub) != 0) << c.addr;
    EXPECT_EQ(is_loopback_addr(*a), (c.want & kLoop) != 0) << c.addr;
    EXPECT_EQ(is_unspecified_addr(*a), (c.want & kUnspec) != 0) << c.addr;
  }
  // An empty address has no first component to decide its class, so all four predicates must
  // return false.
  const Multiaddr empty;
  EXPECT_FALSE(is_private_addr(empty) || is_public_addr(empty) || is_loopback_addr(empty) ||
               is_unspecified_addr(empty));
}

}  // namespace
}  // namespace p2p
