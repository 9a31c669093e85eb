// The raw figure beside a benchmark's: plain bytes written on a stream to a
// bench sink ("/tarnel-bench/sink/1.0.0"), which reads to the end and answers
// one byte. Written by bench_clip_folder and by tarnel-node's `bench-raw`
// (for bench/*.sh).
#pragma once

#include <algorithm>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "p2p/host/blocking.h"

namespace tarnel::bench {

// Writes total bytes to s in pieces of 64 KiB, half-closes it, waits for the
// sink's byte and closes the stream; the first error, if any.
inline base::Error write_to_sink(p2p::BlockingStream& s, uint64_t total) {
  const base::Bytes piece(1 << 16, 0x5a);
  base::Error e;
  for (uint64_t sent = 0; sent < total && !e; sent += piece.size())
    e = s.write(base::BytesView(piece.data(), static_cast<size_t>(std::min<uint64_t>(piece.size(), total - sent))));
  if (!e) e = s.close_write();
  uint8_t one = 0;
  if (!e) {
    auto r = s.read(base::MutBytesView(&one, 1));
    if (!r) e = r.error();
  }
  s.close();
  return e;
}

}  // namespace tarnel::bench
