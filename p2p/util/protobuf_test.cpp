/*
 * Tests the protobuf Writer and Reader: the exact bytes for each wire type, decoding at the
 * extremes, rejection of malformed input, every truncation point of a multi-field message, and the
 * stop-and-stay-failed rules.
 */
#include "p2p/util/protobuf.h"

#include <gtest/gtest.h>

#include <vector>

namespace p2p::pb {
namespace {

// Each field is kept before any later error is known, so a failed read still returns the fields
// ahead of the bad one. Their bytes views point into msg.
std::vector<Field> read_all(base::BytesView msg, base::Error* err = nullptr) {
  std::vector<Field> out;
  base::Error e = for_each_field(msg, [&](const Field& f) {
    out.push_back(f);
    return base::Error();
  });
  if (err) *err = e;
  return out;
}

TEST(Protobuf, WritesTheWireFormat) {
  Writer inner;
  inner.string(1, "hi");
  Writer w;
  w.varint(1, 1).bytes(2, base::Bytes{0xaa}).boolean(3, true).fixed32(4, 0x01020304)
      .fixed64(5, 1).message(16, inner).varint(2047, 300);
  // varint(2047, 300) gives key 16376, written as 0xf8 0x7f, then 300 as 0xac 0x02. message(16,
  // inner) gives 0x82 0x01, then length 4, then 0x0a 0x02 'h' 'i'.
  const base::Bytes want = {0x08, 0x01, 0x12, 0x01, 0xaa, 0x18, 0x01, 0x25, 0x04, 0x03, 0x02, 0x01,
                            0x29, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x82, 0x01, 0x04, 0x0a, 0x02, 'h',
                            'i', 0xf8, 0x7f, 0xac, 0x02};
  EXPECT_EQ(w.data(), want);
}

TEST(Protobuf, ReadsEveryWireType) {
  Writer w;
  w.varint(1, ~uint64_t{0}).bytes(2, {}).fixed32(3, 0xdeadbeef).fixed64(4, 0x0102030405060708)
      .string(536870911, "last");
  base::Error err;
  auto f = read_all(w.data(), &err);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0].type, WireType::varint);
  EXPECT_EQ(f[0].value, ~uint64_t{0});  // ten-byte varint
  EXPECT_EQ(f[1].type, WireType::len);
  EXPECT_TRUE(f[1].bytes.empty());
  EXPECT_EQ(f[2].type, WireType::i32);
  EXPECT_EQ(f[2].value, 0xdeadbeefu);
  EXPECT_EQ(f[3].type, WireType::i64);
  EXPECT_EQ(f[3].value, 0x0102030405060708u);
  EXPECT_EQ(f[4].number, 536870911u);
  EXPECT_EQ(f[4].text(), "last");
}

TEST(Protobuf, RejectsMalformedInput) {
  // 0x0b, 0x0c, 0x0e and 0x0f are field 1 with wire types 3, 4, 6 and 7. The last case's key is
  // 2^35, which gives field number 2^32.
  const std::vector<base::Bytes> cases = {
      {0x80},                    // tag cut short
      {0x08},                    // varint value missing
      {0x08, 0x80},              // varint value cut short
      {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},  // over 64 bits
      {0x12},                    // length missing
      {0x12, 0x05, 'a'},         // length past the end
      {0x12, 0xff, 0xff, 0xff, 0xff, 0x0f},  // huge length
      {0x09, 1, 2, 3},           // fixed64 cut short
      {0x0d, 1},                 // fixed32 cut short
      {0x0b}, {0x0c}, {0x0e}, {0x0f},  // groups and unknown wire types
      {0x00, 0x01},              // field number 0
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00},  // field number past 2^29-1
  };
  for (const auto& c : cases) {
    base::Error err;
    read_all(c, &err);
    EXPECT_TRUE(err) << ::testing::PrintToString(c);
  }
}

TEST(Protobuf, EveryCutInsideAFieldFails) {
  // Field ends fall at 3, 8, 13, 22 and 25 bytes. A cut at 10 must fail, yet still yield the two
  // whole fields before it.
  const std::vector<Writer> parts = {Writer().varint(1, 150), Writer().string(2, "abc"),
                                     Writer().fixed32(3, 7), Writer().fixed64(4, 9),
                                     Writer().varint(300, 1)};
  base::Bytes msg;
  std::vector<size_t> field_ends;
  for (const auto& p : parts) {
    msg.insert(msg.end(), p.data().begin(), p.data().end());
    field_ends.push_back(msg.size());
  }
  for (size_t n = 0; n <= msg.size(); ++n) {
    base::Error err;
    auto f = read_all(base::BytesView(msg).first(n), &err);
    size_t whole = 0;
    while (whole < field_ends.size() && field_ends[whole] <= n) ++whole;
    const bool at_boundary = n == 0 || (whole > 0 && field_ends[whole - 1] == n);
    EXPECT_EQ(!err, at_boundary) << "cut at " << n;
    EXPECT_EQ(f.size(), whole) << "cut at " << n;
  }
}

TEST(Protobuf, StopsAtTheCallersErrorAndStaysFailed) {
  Writer w;
  w.varint(1, 1).varint(2, 2);
  const base::Error stop = base::Error::make("stop");
  int seen = 0;
  base::Error err = for_each_field(w.data(), [&](const Field&) {
    ++seen;
    return stop;
  });
  EXPECT_TRUE(is(err, stop));
  EXPECT_EQ(seen, 1);

  // 0x0b is a group wire type, so the second next fails. The third fails too, even though a valid
  // field follows, because the reader stays failed.
  const base::Bytes bad = {0x08, 0x01, 0x0b, 0x08, 0x02};
  Reader r(bad);
  Field f;
  EXPECT_TRUE(r.next(f).value_or(false));
  // A false Result here means an error, not the end-of-message value false.
  EXPECT_FALSE(r.next(f));
  EXPECT_FALSE(r.next(f));
}

}  // namespace
}  // namespace p2p::pb
