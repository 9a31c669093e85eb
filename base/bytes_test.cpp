#include "base/bytes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/encoding.h"

namespace base {
namespace {

// The bytes as hex must read as the number printed in hex, the top bit
// included (a shift of a promoted byte into the sign must not leak), and the
// writer touches exactly its four bytes.
TEST(Bytes, BigEndian32AgainstPrintedHex) {
  for (uint32_t v : {0u, 1u, 0xffu, 0x100u, 0x01020304u, 0x7fffffffu, 0x80000000u, 0xdeadbeefu, 0xffffffffu}) {
    uint8_t buf[6] = {0xaa, 0, 0, 0, 0, 0x55};
    put_be32(buf + 1, v);
    EXPECT_EQ(buf[0], 0xaa);
    EXPECT_EQ(buf[5], 0x55);
    EXPECT_EQ(hex_encode(BytesView(buf + 1, 4)), fmt::format("{:08x}", v));
    EXPECT_EQ(get_be32(buf + 1), v);
    // Read into a wider number, the value stays unsigned.
    const uint64_t wide = get_be32(buf + 1);
    EXPECT_EQ(wide, uint64_t{v});
  }
}

}  // namespace
}  // namespace base
