/*
 * Encodes and decodes the multiformats uvarint: seven bits per byte, low group first, at most nine
 * bytes and 63 bits. Decoding also rejects a redundant trailing zero byte.
 */
#include "p2p/util/varint.h"

#include <cassert>

namespace p2p {

void uvarint_append(base::Bytes& out, uint64_t v) {
  assert(v <= kMaxUvarint);
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

size_t uvarint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

base::Result<std::pair<uint64_t, size_t>> uvarint_decode(base::BytesView b) {
  uint64_t v = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == kMaxUvarintLen) return errVarintOverflow;
    const uint8_t c = b[i];
    v |= uint64_t{c & 0x7fu} << (7 * i);
    if (c < 0x80) {
      // A last byte of zero adds nothing: a shorter form exists.
      if (c == 0 && i > 0) return errVarintNotMinimal;
      return std::pair{v, i + 1};
    }
  }
  // Nine continuation bytes can never end within the limit, so they count as overflow. Fewer mean
  // the input stopped early.
  return b.size() >= kMaxUvarintLen ? errVarintOverflow : errVarintTruncated;
}

}  // namespace p2p
