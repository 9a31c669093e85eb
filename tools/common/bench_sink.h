// The raw figure of bench/: a stream's protocol whose server reads everything
// to the end and answers one byte, and the writer of that many bytes. A tool
// that serves the sink and one that writes to it measure the plain stream
// between them, on the link their other traffic rides.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "p2p/host/blocking.h"

namespace tools {

inline constexpr const char* kBenchSink = "/tarnel-bench/sink/1.0.0";

// Serves one sink stream: reads it to its end, then answers one byte.
inline void bench_sink(p2p::BlockingStream& s) {
  std::vector<uint8_t> buf(1 << 16);
  while (s.read(base::MutBytesView(buf.data(), buf.size())).ok()) {
  }
  const uint8_t one = 1;
  (void)s.write(base::BytesView(&one, 1));
  s.close();
}

// Writes total bytes to a sink stream in 64 KiB pieces, half-closes and waits
// for the sink's byte; closes the stream.
inline base::Error bench_write(p2p::BlockingStream& s, uint64_t total) {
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

}  // namespace tools
