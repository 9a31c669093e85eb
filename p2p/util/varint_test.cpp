/*
 * Checks uvarint encoding, size and decoding against fixed byte forms up to kMaxUvarint. Also
 * checks that each kind of malformed input yields its specific sentinel error.
 */
#include "p2p/util/varint.h"

#include <gtest/gtest.h>

namespace p2p {
namespace {

TEST(Uvarint, EncodesAndDecodes) {
  const struct {
    uint64_t v;
    base::Bytes b;
  } cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {255, {0xff, 0x01}},
      {300, {0xac, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {0x01a5, {0xa5, 0x03}},
      {kMaxUvarint, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
  };
  for (const auto& c : cases) {
    base::Bytes out;
    uvarint_append(out, c.v);
    EXPECT_EQ(out, c.b) << c.v;
    EXPECT_EQ(uvarint_size(c.v), c.b.size()) << c.v;
    base::Bytes with_tail = c.b;
    // The 0xff must stay unread, so the returned length proves that decoding stops at the first
    // byte below 0x80.
    with_tail.push_back(0xff);  // what follows is not read
    auto d = uvarint_decode(with_tail);
    ASSERT_TRUE(d) << c.v << ": " << d.error().message();
    EXPECT_EQ(d->first, c.v);
    EXPECT_EQ(d->second, c.b.size());
  }
}

TEST(Uvarint, RejectsMalformed) {
  // Eight 0xff bytes are only truncated. Nine can never end within nine bytes, so they report
  // overflow, as does adding a tenth byte.
  const base::Bytes nine_cont(9, 0xff);
  base::Bytes ten = nine_cont;
  ten.push_back(0x01);
  // {0x80, 0x00} encodes 0 in two bytes where {0x00} suffices, so it is not minimal.
  const struct {
    base::Bytes b;
    const base::Error& want;
  } cases[] = {
      {{}, errVarintTruncated},
      {{0x80}, errVarintTruncated},
      {base::Bytes(8, 0xff), errVarintTruncated},
      {nine_cont, errVarintOverflow},
      {ten, errVarintOverflow},  // 2^63 and above
      {{0x80, 0x00}, errVarintNotMinimal},
      {{0xff, 0x00}, errVarintNotMinimal},
      {{0x81, 0x80, 0x00}, errVarintNotMinimal},
  };
  for (const auto& c : cases) {
    auto d = uvarint_decode(c.b);
    ASSERT_FALSE(d) << ::testing::PrintToString(c.b);
    EXPECT_TRUE(is(d.error(), c.want)) << d.error().message();
  }
}

}  // namespace
}  // namespace p2p
