/*
 * Builds exact-length, varint and length-prefixed reads and writes on ByteStream's read_some and
 * write. read_full loops read_some until the buffer is full; read_uvarint reads through read_full
 * one byte at a time; read_delimited chains read_uvarint, a size check and read_full.
 */
#include "p2p/core/bytestream.h"

#include "p2p/core/errors.h"
#include "p2p/util/varint.h"

namespace p2p {

Task<base::Error> read_full(ByteStream& s, base::MutBytesView buf) {
  size_t got = 0;
  while (got < buf.size()) {
    // Each call fills only the part not yet read; any error, errEOF part-way included, ends the
    // loop.
    auto r = co_await s.read_some(buf.subspan(got));
    if (!r) co_return r.error();
    got += *r;
  }
  co_return base::Error();
}

Task<base::Result<uint64_t>> read_uvarint(ByteStream& s) {
  uint8_t buf[kMaxUvarintLen];
  for (size_t i = 0; i < kMaxUvarintLen; ++i) {
    if (auto e = co_await read_full(s, base::MutBytesView(buf + i, 1))) co_return e;
    // A byte with the high bit clear ends the varint, e.g. 0xAC 0x02 stops at i = 1 and decodes to
    // 300.
    if (!(buf[i] & 0x80)) {
      auto r = uvarint_decode(base::BytesView(buf, i + 1));
      if (!r) co_return r.error();
      co_return r->first;
    }
  }
  co_return errVarintOverflow;
}

Task<base::Result<base::Bytes>> read_delimited(ByteStream& s, size_t max) {
  auto n = co_await read_uvarint(s);
  if (!n) co_return n.error();
  if (*n > max) co_return errMessageTooLarge;
  base::Bytes b(static_cast<size_t>(*n));
  if (auto e = co_await read_full(s, b)) co_return e;
  co_return b;
}

Task<base::Error> write_delimited(ByteStream& s, base::BytesView msg) {
  base::Bytes out;
  out.reserve(msg.size() + kMaxUvarintLen);
  uvarint_append(out, msg.size());
  out.insert(out.end(), msg.begin(), msg.end());
  co_return co_await s.write(out);
}

}  // namespace p2p
