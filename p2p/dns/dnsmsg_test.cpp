/*
 * Tests the DNS codec against packets captured from other implementations, with pointers and
 * without. It also tests round trips of every record kind, the exact size of compressed output,
 * rejection of malformed, oversized and unencodable messages, and the name comparison helpers.
 * Packets are given as hex text and turned into bytes with H. Failure cases check that the error
 * wraps errMalformed or errTooLarge, not just that decoding failed.
 */
#include "p2p/dns/dnsmsg.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "p2p/peer/test_util.h"

namespace p2p::dns {
namespace {

using test_util::H;

// The peer id text that ends the TXT strings in the captured packets; it is only compared as plain
// text.
constexpr std::string_view kPeer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

// dnsmasq 2.90's answer to a TXT query for "_dnsaddr.boot.example" (id 0x1234):
// two TXT records whose owner names point back at the question.
constexpr std::string_view kDnsmasqTxt =
    "123485800001000200000000085f646e736164647204626f6f74076578616d706c650000100001"
    "c00c001000010000000000201f646e73616464723d2f646e73616464722f612e626f6f742e6578"
    "616d706c65c00c0010000100000000005756646e73616464723d2f6970342f312e322e332e342f"
    "7463702f343030312f7032702f313244334b6f6f57443365636b69665770526e397751704d4739"
    "523968583373443135387a37457148576d776551414a55355341";
// dnsmasq's answers for "host.boot.example" A and AAAA.
constexpr std::string_view kDnsmasqA =
    "12348580000100010000000004686f737404626f6f74076578616d706c650000010001c00c0001"
    "000100000000000405060708";
constexpr std::string_view kDnsmasqAaaa =
    "12348580000100010000000004686f737404626f6f74076578616d706c6500001c0001c00c001c"
    "000100000000001020010db8000000000000000000000008";
// js-libp2p's mDNS answer as dns-packet 5.6.1 writes it: a PTR and one TXT
// record per address, all in the answer section, no compression.
constexpr std::string_view kJsAnswer =
    "000084000000000300000000045f703270045f756470056c6f63616c00000c0001000000780032"
    "206162636465666768696a6162636465666768696a6162636465666768696a3132045f70327004"
    "5f756470056c6f63616c00206162636465666768696a6162636465666768696a61626364656667"
    "68696a3132045f703270045f756470056c6f63616c000010000100000078005b5a646e73616464"
    "723d2f6970342f3139322e3136382e312e372f7463702f343030312f7032702f313244334b6f6f"
    "57443365636b69665770526e397751704d4739523968583373443135387a37457148576d776551"
    "414a55355341206162636465666768696a6162636465666768696a6162636465666768696a3132"
    "045f703270045f756470056c6f63616c000010000100000078005756646e73616464723d2f6970"
    "362f666430303a3a372f7463702f343030312f7032702f313244334b6f6f57443365636b696657"
    "70526e397751704d4739523968583373443135387a37457148576d776551414a55355341";

// Checks that owner names reached through compression pointers come out as full text, and that
// TXT, A and AAAA data land in their typed alternatives.
TEST(DnsMsg, DecodesRealPackets) {
  auto txt = decode(H(kDnsmasqTxt));
  ASSERT_TRUE(txt) << txt.error().message();
  EXPECT_EQ(txt->id, 0x1234);
  EXPECT_TRUE(txt->is_response());
  EXPECT_EQ(txt->rcode(), 0);
  ASSERT_EQ(txt->questions.size(), 1u);
  EXPECT_EQ(txt->questions[0], (Question{"_dnsaddr.boot.example", RRType::TXT, kClassIN}));
  ASSERT_EQ(txt->answers.size(), 2u);
  for (const auto& r : txt->answers) EXPECT_EQ(r.name, "_dnsaddr.boot.example");
  ASSERT_TRUE(txt->answers[0].as<TxtData>());
  EXPECT_EQ(txt->answers[0].as<TxtData>()->strings,
            std::vector<std::string>{"dnsaddr=/dnsaddr/a.boot.example"});
  EXPECT_EQ(txt->answers[1].as<TxtData>()->strings,
            std::vector<std::string>{"dnsaddr=/ip4/1.2.3.4/tcp/4001/p2p/" + std::string(kPeer)});

  auto a = decode(H(kDnsmasqA));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->answers.size(), 1u);
  EXPECT_EQ(a->answers[0], Record::a("host.boot.example", 0, {5, 6, 7, 8}));
  auto aaaa = decode(H(kDnsmasqAaaa));
  ASSERT_TRUE(aaaa);
  ASSERT_EQ(aaaa->answers.size(), 1u);
  EXPECT_EQ(aaaa->answers[0],
            Record::aaaa("host.boot.example", 0, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8}));

  // Decoded under the mDNS size limit, as a multicast packet would be.
  auto js = decode(H(kJsAnswer), kMaxMdnsMessage);
  ASSERT_TRUE(js) << js.error().message();
  EXPECT_EQ(js->flags, flag::kResponse | flag::kAuthoritative);
  ASSERT_EQ(js->answers.size(), 3u);
  EXPECT_EQ(js->answers[0], Record::ptr("_p2p._udp.local", 120, "abcdefghijabcdefghijabcdefghij12._p2p._udp.local"));
  EXPECT_EQ(js->answers[2].as<TxtData>()->strings,
            std::vector<std::string>{"dnsaddr=/ip6/fd00::7/tcp/4001/p2p/" + std::string(kPeer)});
}

// Builds a message with every RData alternative, the class top bit in a question and a record, an
// escaped owner name, the root name, OPT and an unknown type. Encoding and then decoding must give
// it back.
TEST(DnsMsg, RoundTripsEveryRecordKind) {
  Message m;
  m.id = 0xbeef;
  // The 3 sits in the rcode bits, checking that flags pass through whole.
  m.flags = flag::kResponse | flag::kAuthoritative | 3;
  m.questions = {{"_p2p._udp.local", RRType::PTR, kClassIN | kClassTopBit}, {"x.local", RRType::ANY, kClassIN}};
  m.answers = {
      Record::ptr("_p2p._udp.local", 120, "inst._p2p._udp.local"),
      Record::txt("inst._p2p._udp.local", 120, {"dnsaddr=/ip4/10.0.0.1/tcp/1", "", std::string(255, 'x')}),
      Record::txt("empty._p2p._udp.local", 1, {}),
  };
  m.authorities = {Record::srv("inst._p2p._udp.local", 7, SrvData{1, 2, 4001, "inst.local"})};
  m.additionals = {
      Record::a("inst.local", 120, {10, 0, 0, 1}),
      Record::aaaa("inst.local", 120, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
      Record{"weird\\.label\\032with\\\\escapes.local", RRType::CNAME, kClassIN | kClassTopBit, 5, NameData{"a.b"}},
      Record{"", RRType::OPT, 1232, 0, RawData{{0, 10, 0, 2, 0xab, 0xcd}}},
      Record{"raw.example", static_cast<RRType>(99), kClassIN, 3, RawData{{1, 2, 3}}},
  };
  auto bytes = encode(m);
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto back = decode(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  // An empty TXT record goes out as one empty string.
  m.answers[2].data = TxtData{{""}};
  EXPECT_EQ(back->id, m.id);
  EXPECT_EQ(back->flags, m.flags);
  EXPECT_EQ(back->questions, m.questions);
  // Compares record by record, so a failure names the record that differs.
  for (auto [got, want] : {std::pair{&back->answers, &m.answers}, std::pair{&back->authorities, &m.authorities},
                           std::pair{&back->additionals, &m.additionals}}) {
    ASSERT_EQ(got->size(), want->size());
    for (size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*got)[i], (*want)[i]) << (*want)[i].name;
  }
}

TEST(DnsMsg, CompressesRepeatedSuffixes) {
  Message m;
  m.flags = flag::kResponse;
  // A 40-byte first label costs 41 bytes on the wire, which keeps the expected sizes below
  // distinct.
  std::string inst = std::string(40, 'q') + "._p2p._udp.local";
  m.answers = {Record::ptr("_p2p._udp.local", 120, inst)};
  m.additionals = {Record::txt(inst, 120, {"a"}), Record::srv(inst, 120, SrvData{0, 0, 1, "Q.local"}),
                   Record::a("q.LOCAL", 120, {1, 2, 3, 4})};
  auto bytes = encode(m);
  ASSERT_TRUE(bytes);
  // PTR: the service name whole (17), fixed fields (10), the target as its
  // first label and a pointer (41 + 2). TXT: a pointer to the target, one
  // string. SRV: a pointer, fixed fields and the target whole (RFC 2782). A:
  // a pointer to that target, whose spelling differs only in case.
  EXPECT_EQ(bytes->size(), kHeaderSize + (17 + 10 + 41 + 2) + (2 + 10 + 2) + (2 + 10 + 6 + 9) + (2 + 10 + 4));
  auto back = decode(*bytes);
  ASSERT_TRUE(back);
  // The TXT owner points at the PTR target, which was itself written as one label plus a pointer,
  // and still reads back whole.
  EXPECT_EQ(back->additionals[0].name, inst);
  // Compression ignores case; the first spelling is the one that is kept.
  EXPECT_EQ(back->additionals[2].name, "Q.local");
  // The SRV target, written whole, is the name the A record's owner was compressed against.
  EXPECT_EQ(back->additionals[1].as<SrvData>()->target, "Q.local");
}

// Each case is a raw packet that must fail with errMalformed. Most cases are a header announcing
// one question or one answer, followed by the bytes under test.
TEST(DnsMsg, RejectsMalformedPackets) {
  const struct {
    std::string_view what;
    std::string hex;
  } cases[] = {
      {"empty", ""},
      {"short header", "0000000000"},
      {"counts beyond the packet", "00000000ffff000000000000"},
      {"name past the end", "000000000001000000000000" "0561626364"},
      {"question without class", "000000000001000000000000" "0161" "00" "0001"},
      {"pointer to itself", "000000000001000000000000" "c00c" "00010001"},
      {"forward pointer", "000000000001000000000000" "c00e" "0001000100"},
      {"pointer loop via label", "000000000001000000000000" "0161c00c" "00010001"},
      {"extended label type", "000000000001000000000000" "4161" "0000010001"},
      {"name over 255 bytes",
       "000000000001000000000000" + [] {
         // Builds five 63-byte labels; Reader::name adds 64 per label after the root byte and
         // fails on the fourth label, at 257.
         std::string s;
         for (int i = 0; i < 5; ++i) s += "3f" + std::string(126, '6');
         return s + "00" + "00010001";
       }()},
      {"A with 5 bytes", "000080000000000100000000" "0161" "00" "0001000100000078" "0005" "0102030405"},
      {"AAAA with 4 bytes", "000080000000000100000000" "0161" "00" "001c000100000078" "0004" "01020304"},
      {"rdata past the end", "000080000000000100000000" "0161" "00" "0010000100000078" "0010" "0161"},
      {"TXT string past its record", "000080000000000100000000" "0161" "00" "0010000100000078" "0002" "0561"},
      {"PTR name shorter than rdata", "000080000000000100000000" "0161" "00" "000c000100000078" "0004" "016200" "ff"},
      {"PTR name longer than rdata", "000080000000000100000000" "0161" "00" "000c000100000078" "0002" "016200"},
      {"SRV too short", "000080000000000100000000" "0161" "00" "0021000100000078" "0004" "00000000"},
      {"bytes after the last record", "000000000000000000000000" "00"},
  };
  // Among these, "PTR name shorter than rdata" and "PTR name longer than rdata" reach finish's
  // length check, and "SRV too short" hits the len < 7 test.
  for (const auto& c : cases) {
    auto m = decode(H(c.hex));
    ASSERT_FALSE(m) << c.what;
    EXPECT_TRUE(is(m.error(), errMalformed)) << c.what << ": " << m.error().message();
  }
}

// 9100 bytes of data make the message legal under kMaxMessage but over kMaxMdnsMessage, so the
// same bytes decode or fail depending only on max_size.
TEST(DnsMsg, EnforcesTheSizeLimit) {
  Message m;
  m.answers.push_back(Record{"big.local", static_cast<RRType>(99), kClassIN, 0, RawData{base::Bytes(9100, 7)}});
  auto bytes = encode(m);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(decode(*bytes));
  auto r = decode(*bytes, kMaxMdnsMessage);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errTooLarge));
}

// Each record fails either in split_name or in the TXT string length check, and encode must report
// errMalformed.
TEST(DnsMsg, RejectsUnencodableMessages) {
  const struct {
    std::string_view what;
    Record rec;
  } cases[] = {
      {"label over 63", Record::a(std::string(64, 'a') + ".local", 0, {})},
      {"empty label", Record::a("a..local", 0, {})},
      {"leading dot", Record::a(".local", 0, {})},
      {"name over 255", Record::a([] {
         // Five 60-byte labels and "local" come to 1 + 5*61 + 6 = 312 wire bytes, over 255 even
         // though every label is legal.
         std::string s;
         for (int i = 0; i < 5; ++i) s += std::string(60, 'a') + ".";
         return s + "local";
       }(), 0, {})},
      {"dangling escape", Record::a("a\\", 0, {})},
      {"decimal escape over 255", Record::a("a\\256", 0, {})},
      {"short decimal escape", Record::a("a\\25", 0, {})},
      {"TXT string over 255", Record::txt("a.local", 0, {std::string(256, 'x')})},
      {"bad PTR target", Record::ptr("a.local", 0, "b..local")},
  };
  for (const auto& c : cases) {
    Message m;
    m.answers.push_back(c.rec);
    auto b = encode(m);
    ASSERT_FALSE(b) << c.what;
    EXPECT_TRUE(is(b.error(), errMalformed)) << c.what;
  }
}

// Checks that case and a trailing dot are ignored, and that a suffix must begin a label. "x_p2p"
// has no dot before the suffix, an escaped dot does not split labels, and an escaped backslash
// before the dot leaves the dot unescaped.
TEST(DnsMsg, ComparesNames) {
  EXPECT_TRUE(name_equal("_P2P._udp.Local", "_p2p._udp.local."));
  EXPECT_FALSE(name_equal("a.local", "b.local"));
  EXPECT_TRUE(name_has_suffix("inst._p2p._udp.local", "_p2p._udp.LOCAL"));
  EXPECT_TRUE(name_has_suffix("_p2p._udp.local", "_p2p._udp.local"));
  EXPECT_FALSE(name_has_suffix("x_p2p._udp.local", "_p2p._udp.local"));
  EXPECT_FALSE(name_has_suffix("inst\\._p2p._udp.local", "_p2p._udp.local"));  // one label
  EXPECT_TRUE(name_has_suffix("inst\\\\._p2p._udp.local", "_p2p._udp.local"));  // "inst\" + "."
  EXPECT_TRUE(name_has_suffix("anything", ""));
}

}  // namespace
}  // namespace p2p::dns
