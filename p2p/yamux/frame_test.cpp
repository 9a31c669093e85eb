/*
 * Checks that headers encode to the expected big-endian bytes and decode back unchanged, and that
 * each malformed header fails with an error wrapping errProtocol.
 */
#include "p2p/yamux/frame.h"

#include <gtest/gtest.h>

#include "p2p/core/errors.h"

namespace p2p::yamux {
namespace {

TEST(YamuxFrame, EncodesBigEndianHeaders) {
  struct Case {
    Header h;
    HeaderBytes bytes;
  };
  // In the second case the flags kAck|kFin are 0x2|0x4 = 6, giving bytes 00 06, and length
  // 0x00040000 gives 00 04 00 00. The last case shows that the unknown flag bit 0x8000 and
  // all-ones fields survive the round trip.
  const Case cases[] = {
      {{FrameType::Data, flag::kSyn, 3, 0}, {0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0}},
      {{FrameType::WindowUpdate, flag::kAck | flag::kFin, 0x01020304, 0x00040000},
       {0, 1, 0, 6, 1, 2, 3, 4, 0, 4, 0, 0}},
      {{FrameType::Ping, flag::kAck, 0, 7}, {0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7}},
      {{FrameType::GoAway, 0, 0, 1}, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {{FrameType::WindowUpdate, 0x8001, 0xffffffff, 0xffffffff},
       {0, 1, 0x80, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_header(c.h), c.bytes);
    auto d = decode_header(c.bytes);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, c.h);
  }
}

TEST(YamuxFrame, RejectsMalformedHeaders) {
  const HeaderBytes bad[] = {
      {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},  // version 1
      {0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},  // type 4
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // data on stream 0
      {0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},  // window update on stream 0
      {0, 2, 0, 1, 0, 0, 0, 5, 0, 0, 0, 0},  // ping on a stream
      {0, 3, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0},  // go away on a stream
  };
  // Failing alone is not enough: the error must also wrap errProtocol, as every check in
  // decode_header does.
  for (const auto& b : bad) {
    auto d = decode_header(b);
    ASSERT_FALSE(d);
    EXPECT_TRUE(is(d.error(), errProtocol)) << d.error().message();
  }
}

}  // namespace
}  // namespace p2p::yamux
