// Unsigned varints as multiformats uses them (multicodec codes, multihash and
// multiaddr lengths, length prefixes): LEB128, at most 9 bytes and 63 bits,
// minimally encoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"

namespace p2p {

inline constexpr size_t kMaxUvarintLen = 9;
inline constexpr uint64_t kMaxUvarint = (uint64_t{1} << 63) - 1;

// The input ended inside the varint: with a stream, read more and try again.
inline const base::Error errVarintTruncated =
    base::Error::sentinel("varints malformed, could not reach the end");
inline const base::Error errVarintOverflow =
    base::Error::sentinel("varints larger than uint63 not supported");
inline const base::Error errVarintNotMinimal = base::Error::sentinel("varint not minimally encoded");

// Appends v (at most kMaxUvarint; larger values are a programming error).
void uvarint_append(base::Bytes& out, uint64_t v);
// Number of bytes uvarint_append writes for v.
size_t uvarint_size(uint64_t v);
// Decodes the varint at the start of b: the value and the number of bytes it took.
base::Result<std::pair<uint64_t, size_t>> uvarint_decode(base::BytesView b);

}  // namespace p2p
