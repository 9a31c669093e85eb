/*
 * Tests the mDNS record helpers without any socket. They cover service naming, instance names and
 * the choice of advertised addresses, then the round trip of our own response through the DNS
 * codec back into a sighting. Captured js-libp2p bytes check that foreign answers are read too.
 * answer_query runs over a table of queries, each with the record types expected in the answer
 * section and whether the reply goes unicast.
 */
#include "p2p/mdns/records.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "p2p/peer/test_util.h"

namespace p2p::mdns {
namespace {

using dns::Message;
using dns::Record;
using dns::RRType;

using test_util::peer;
using test_util::M;

constexpr std::string_view kService = "orvane-tarnel.local";

Advertisement ad_of(const PeerId& id, std::vector<Multiaddr> addrs) {
  // A fixed label keeps the instance and host names the same in every test.
  return Advertisement{std::string(kService), "k3yq9w1z8x7c6v5b4n3m2l1k0j9h8g7f", id, std::move(addrs)};
}

// Our answer, through the codec, as another peer reads it.
std::vector<PeerInfo> seen_by(const PeerId& other, const Message& m) {
  // The message goes through encode and decode first, so a record the codec cannot carry fails
  // here.
  auto back = dns::decode(dns::encode(m).value(), dns::kMaxMdnsMessage);
  EXPECT_TRUE(back) << back.error().message();
  return sightings(*back, kService, other);
}

TEST(MdnsRecords, ServiceDomain) {
  EXPECT_EQ(service_domain("orvane-tarnel"), "orvane-tarnel.local");
  EXPECT_EQ(service_domain("_p2p._udp"), "_p2p._udp.local");
  EXPECT_EQ(service_domain(""), "_p2p._udp.local");
  EXPECT_EQ(service_domain("_p2p._udp.local."), "_p2p._udp.local");
  // Leading dots go, and ".LOCAL" counts as the suffix whatever its case, so nothing is appended
  // and the case is kept.
  EXPECT_EQ(service_domain(".x.LOCAL"), "x.LOCAL");
}

TEST(MdnsRecords, InstanceNamesAreRandomDnsLabels) {
  std::string a = random_instance_name(), b = random_instance_name();
  // Two draws differing is a chance check; the length and alphabet checks hold for any draw.
  EXPECT_NE(a, b);
  for (const auto& s : {a, b}) {
    EXPECT_GE(s.size(), 32u);
    EXPECT_LE(s.size(), 63u);
    EXPECT_EQ(s.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << s;
  }
}

TEST(MdnsRecords, ChoosesTheAddressesToAdvertise) {
  PeerId me = peer(1), other = peer(2);
  std::string p2p = "/p2p/" + me.to_string();
  auto texts = dnsaddr_texts(me, {
      M("/ip4/192.168.1.7/tcp/4001"),
      M("/ip4/192.168.1.7/tcp/4001" + p2p),  // the same once it has its /p2p/
      M("/ip6/fd00::7/udp/4001/quic-v1"),
      M("/ip4/127.0.0.1/tcp/4001"),
      M("/dns4/myhost.local/tcp/4001"),
      M("/dns4/example.com/tcp/4001"),        // needs unicast DNS
      M("/ip4/192.168.1.7/tcp/4002/ws"),
      M("/ip4/192.168.1.7/udp/4001/quic-v1/webtransport"),
      M("/ip4/1.2.3.4/tcp/4001/p2p/" + other.to_string() + "/p2p-circuit"),
      M("/ip4/10.0.0.1/tcp/4001/p2p/" + other.to_string()),  // another peer's
      M("/p2p-circuit/p2p/" + me.to_string()),
  });
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "dnsaddr=/ip4/192.168.1.7/tcp/4001" + p2p,
                       "dnsaddr=/ip6/fd00::7/udp/4001/quic-v1" + p2p,
                       "dnsaddr=/ip4/127.0.0.1/tcp/4001" + p2p,
                       "dnsaddr=/dns4/myhost.local/tcp/4001" + p2p,
                   }));

  // Strings stay within 255 bytes and all of them within the budget.
  std::string long_name(190, 'a');
  // With a 190-letter label the string passes 255 bytes, so nothing is returned.
  EXPECT_TRUE(dnsaddr_texts(me, {M("/dns4/" + long_name + ".local/tcp/1")}).empty());
  std::vector<Multiaddr> many;
  for (int i = 0; i < 400; ++i) many.push_back(M("/ip4/10.0." + std::to_string(i / 250) + "." +
                                                 std::to_string(i % 250) + "/tcp/4001"));
  auto capped = dnsaddr_texts(me, many);
  size_t total = 0;
  for (const auto& t : capped) total += t.size() + 1;
  EXPECT_LE(total, kTxtBudget);
  EXPECT_GT(capped.size(), 50u);
  EXPECT_LT(capped.size(), many.size());
}

TEST(MdnsRecords, OurAnswerReadsBackAsOurPeer) {
  PeerId me = peer(1), other = peer(2);
  auto ad = ad_of(me, {M("/ip4/192.168.1.7/tcp/4001"), M("/ip6/fd00::7/udp/4001/quic-v1"),
                       M("/ip4/192.168.1.7/tcp/4002/ws")});
  Message m = build_response(ad);
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0], Record::ptr("orvane-tarnel.local", kTtl, ad.instance + ".orvane-tarnel.local"));
  // TXT, SRV to the instance's host name, A and AAAA of the first addresses.
  ASSERT_EQ(m.additionals.size(), 4u);
  // The order is TXT, SRV, A, AAAA. The ws address is kept out of TXT, and the A record still
  // takes the first IPv4.
  EXPECT_EQ(m.additionals[1].as<dns::SrvData>()->target, ad.instance + ".local");
  EXPECT_EQ(m.additionals[2], Record::a(ad.instance + ".local", kTtl, {192, 168, 1, 7}));
  EXPECT_EQ(m.additionals[3].type, RRType::AAAA);

  auto seen = seen_by(other, m);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, me);
  EXPECT_EQ(seen[0].addrs,
            (std::vector<Multiaddr>{M("/ip4/192.168.1.7/tcp/4001"), M("/ip6/fd00::7/udp/4001/quic-v1")}));
  // None of these yields a peer. Read as ourselves, the answer is self; a goodbye has no TXT; TTL
  // 0 means leaving; and no addresses leaves the TXT record without strings.
  EXPECT_TRUE(seen_by(me, m).empty());                      // our own answer
  EXPECT_TRUE(seen_by(other, build_goodbye(ad)).empty());   // leaving is no sighting
  EXPECT_TRUE(seen_by(other, build_response(ad, 0)).empty());
  EXPECT_TRUE(seen_by(other, build_response(ad_of(me, {}))).empty());
}

TEST(MdnsRecords, ReadsJsLibp2pAnswers) {
  // js-libp2p 3 (@libp2p/mdns) answers with a PTR and one TXT record per
  // address, all in the answer section; dns-packet 5.6.1 wrote these bytes.
  const auto pkt = base::hex_decode(
      "000084000000000300000000045f703270045f756470056c6f63616c00000c0001000000780032"
      "206162636465666768696a6162636465666768696a6162636465666768696a3132045f70327004"
      "5f756470056c6f63616c00206162636465666768696a6162636465666768696a61626364656667"
      "68696a3132045f703270045f756470056c6f63616c000010000100000078005b5a646e73616464"
      "723d2f6970342f3139322e3136382e312e372f7463702f343030312f7032702f313244334b6f6f"
      "57443365636b69665770526e397751704d4739523968583373443135387a37457148576d776551"
      "414a55355341206162636465666768696a6162636465666768696a6162636465666768696a3132"
      "045f703270045f756470056c6f63616c000010000100000078005756646e73616464723d2f6970"
      "362f666430303a3a372f7463702f343030312f7032702f313244334b6f6f57443365636b696657"
      "70526e397751704d4739523968583373443135387a37457148576d776551414a55355341").value();
  auto m = dns::decode(pkt, dns::kMaxMdnsMessage);
  ASSERT_TRUE(m);
  // The captured packet answers "_p2p._udp.local". Read for that service, it gives one peer with
  // both addresses, their /p2p/ part removed.
  auto seen = sightings(*m, "_p2p._udp.local", peer(1));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id.to_string(), "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  EXPECT_EQ(seen[0].addrs, (std::vector<Multiaddr>{M("/ip4/192.168.1.7/tcp/4001"), M("/ip6/fd00::7/tcp/4001")}));
  // Another service's answer tells nothing.
  EXPECT_TRUE(sightings(*m, kService, peer(1)).empty());
}

TEST(MdnsRecords, GroupsAndFiltersSightings) {
  PeerId a = peer(3), b = peer(4), me = peer(1);
  auto full = [](const char* addr, const PeerId& p) { return "dnsaddr=" + std::string(addr) + "/p2p/" + p.to_string(); };
  Message m;
  m.flags = dns::flag::kResponse;
  m.answers = {Record::txt("one.orvane-tarnel.local", kTtl,
                           {full("/ip4/10.0.0.1/tcp/1", a), full("/ip4/10.0.0.2/tcp/2", b), "junk",
                            "dnsaddr=/ip4/10.0.0.3/tcp/3", "dnsaddr=/not/an/addr", full("/ip4/10.0.0.9/tcp/9", me),
                            full("/ip4/10.0.0.1/tcp/1", a)})};
  m.additionals = {Record::txt("two.ORVANE-TARNEL.local", kTtl, {full("/ip4/10.0.0.4/tcp/4", a)}),
                   Record::txt("orvane-tarnel.local", kTtl, {full("/ip4/10.0.0.5/tcp/5", b)}),  // not an instance
                   Record::txt("x.other.local", kTtl, {full("/ip4/10.0.0.6/tcp/6", b)})};
  auto seen = sightings(m, kService, me);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].id, a);
  EXPECT_EQ(seen[0].addrs, (std::vector<Multiaddr>{M("/ip4/10.0.0.1/tcp/1"), M("/ip4/10.0.0.4/tcp/4")}));
  EXPECT_EQ(seen[1].id, b);
  EXPECT_EQ(seen[1].addrs, (std::vector<Multiaddr>{M("/ip4/10.0.0.2/tcp/2")}));

  m.flags = 0;  // a query carrying records is no answer
  EXPECT_TRUE(sightings(m, kService, me).empty());
}

TEST(MdnsRecords, AnswersQueries) {
  PeerId me = peer(1);
  auto ad = ad_of(me, {M("/ip4/192.168.1.7/tcp/4001")});
  // Each built query has id 77, so the checks below show that a non-legacy reply does not echo it.
  auto query = [](std::string name, RRType t, uint16_t klass = dns::kClassIN) {
    Message q;
    q.id = 77;
    q.questions.push_back(dns::Question{std::move(name), t, klass});
    return q;
  };
  const std::string inst = ad.instance_name(), host = ad.host_name();

  // Each case lists the record types expected in the answer section, in order; an empty list means
  // no reply at all.
  const struct {
    std::string_view what;
    Message q;
    std::vector<RRType> answers;  // none: no reply
    bool unicast;
  } cases[] = {
      {"service PTR", build_query(kService), {RRType::PTR}, false},
      {"service PTR, other case", query("Orvane-Tarnel.Local", RRType::PTR), {RRType::PTR}, false},
      {"service ANY", query(std::string(kService), RRType::ANY), {RRType::PTR}, false},
      {"QU bit", query(std::string(kService), RRType::PTR, dns::kClassIN | dns::kClassTopBit), {RRType::PTR}, true},
      {"instance TXT", query(inst, RRType::TXT), {RRType::TXT}, false},
      {"instance ANY", query(inst, RRType::ANY), {RRType::TXT, RRType::SRV}, false},
      {"host A", query(host, RRType::A), {RRType::A}, false},
      {"host AAAA (we have none)", query(host, RRType::AAAA), {}, false},
      {"meta query", query(std::string(kMetaQuery), RRType::PTR), {RRType::PTR}, false},
      {"other service", build_query("_p2p._udp.local"), {}, false},
      {"service A", query(std::string(kService), RRType::A), {}, false},
      {"a response", [&] { Message r = build_response(ad); return r; }(), {}, false},
      {"a probe", [&] {
         Message p = query(inst, RRType::ANY);
         // An authority record makes this a probe, which is never answered.
         p.authorities.push_back(Record::a(host, kTtl, {1, 1, 1, 1}));
         return p;
       }(), {}, false},
      {"known answer", [&] {
         // Our PTR listed with the full 120 s suppresses the answer; the next case, at 59 s (below
         // half), is answered again.
         Message k = build_query(kService);
         k.answers.push_back(Record::ptr(std::string(kService), kTtl, inst));
         return k;
       }(), {}, false},
      {"stale known answer", [&] {
         Message k = build_query(kService);
         k.answers.push_back(Record::ptr(std::string(kService), kTtl / 2 - 1, inst));
         return k;
       }(), {RRType::PTR}, false},
  };
  for (const auto& c : cases) {
    auto r = answer_query(c.q, ad, false);
    if (r) {
      // Any query that gets a reply must pass the cheaper asks_about test. The converse is not
      // checked, since "service A" passes it yet gets no reply.
      EXPECT_TRUE(asks_about(c.q, ad)) << c.what;
    }
    if (c.answers.empty()) {
      EXPECT_FALSE(r) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what;
    std::vector<RRType> got;
    for (const auto& a : r->msg.answers) got.push_back(a.type);
    EXPECT_EQ(got, c.answers) << c.what;
    EXPECT_EQ(r->unicast, c.unicast) << c.what;
    // A multicast-style reply carries id 0 and no questions.
    EXPECT_EQ(r->msg.id, 0) << c.what;
    EXPECT_TRUE(r->msg.questions.empty()) << c.what;
    EXPECT_TRUE(r->msg.is_response()) << c.what;
  }

  EXPECT_FALSE(asks_about(build_query("_googlecast._tcp.local"), ad));

  // A one-shot query from another port gets its id and question back, short TTLs.
  auto legacy = answer_query(build_query(kService), ad, true);
  // With legacy_source set, the reply is unicast even without the QU bit, echoes the question,
  // puts kLegacyTtl on every record, and still reads back as one sighting.
  ASSERT_TRUE(legacy);
  EXPECT_TRUE(legacy->unicast);
  EXPECT_EQ(legacy->msg.questions, build_query(kService).questions);
  for (const auto* s : {&legacy->msg.answers, &legacy->msg.additionals})
    for (const auto& rec : *s) EXPECT_EQ(rec.ttl, kLegacyTtl) << rec.name;
  ASSERT_EQ(seen_by(peer(2), legacy->msg).size(), 1u);
}

}  // namespace
}  // namespace p2p::mdns
