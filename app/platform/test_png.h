// PNG files made byte by byte for tests and benchmarks: chunks with their
// CRCs, and images whose data inflates to as many zeros as asked, whatever
// their header says.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include "base/bytes.h"

namespace tarnel::platform::testpng {

inline void be32(base::Bytes& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

// One chunk: length, type, body and the CRC of type and body.
inline void chunk(base::Bytes& out, const char* type, base::BytesView body) {
  base::Bytes c(type, type + 4);
  c.insert(c.end(), body.begin(), body.end());
  be32(out, uint32_t(body.size()));
  out.insert(out.end(), c.begin(), c.end());
  be32(out, uint32_t(::crc32(0, c.data(), uInt(c.size()))));
}

// A PNG of the given header whose one IDAT holds raw_size bytes of zeros
// (each row's filter byte none, every pixel 0), deflated at `level`: about
// a thousandth of raw_size on the wire. Palette images get a PLTE of one
// black entry.
inline base::Bytes png_of_zeros(uint32_t w, uint32_t h, int depth, int color, int interlace, uint64_t raw_size,
                                int level = 9) {
  base::Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  base::Bytes ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr.insert(ihdr.end(), {uint8_t(depth), uint8_t(color), 0, 0, uint8_t(interlace)});
  chunk(out, "IHDR", ihdr);
  if (color == 3) chunk(out, "PLTE", base::Bytes(3, 0));
  z_stream z{};
  deflateInit(&z, level);
  const base::Bytes zeros(1 << 20, 0);
  base::Bytes buf(1 << 16), packed;
  uint64_t left = raw_size;
  int flush = Z_NO_FLUSH;
  do {
    const size_t take = size_t(std::min<uint64_t>(left, zeros.size()));
    z.next_in = const_cast<Bytef*>(zeros.data());
    z.avail_in = uInt(take);
    left -= take;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = buf.data();
      z.avail_out = uInt(buf.size());
      deflate(&z, flush);
      packed.insert(packed.end(), buf.begin(), buf.begin() + (buf.size() - z.avail_out));
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", {});
  return out;
}

}  // namespace tarnel::platform::testpng
