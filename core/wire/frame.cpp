#include "core/wire/frame.h"

#include "core/wire/stream.h"
#include "p2p/core/errors.h"

namespace tarnel {

namespace {
// Fills buf; errEOF when nothing was read, errUnexpectedEOF when part was.
base::Error read_exactly(const FrameIO& io, base::MutBytesView buf, bool part_of_frame) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = io.read(buf.subspan(got));
    if (!r) {
      if (base::is(r.error(), p2p::errEOF)) return (got > 0 || part_of_frame) ? errUnexpectedEOF : p2p::errEOF;
      return r.error();
    }
    got += *r;
  }
  return base::Error();
}
}  // namespace

base::Error write_json(const FrameIO& io, const base::json& v) {
  std::string body = base::dump_json(v);
  uint8_t len[4];
  uint32_t n = static_cast<uint32_t>(body.size());
  len[0] = static_cast<uint8_t>(n >> 24);
  len[1] = static_cast<uint8_t>(n >> 16);
  len[2] = static_cast<uint8_t>(n >> 8);
  len[3] = static_cast<uint8_t>(n);
  if (auto e = io.write(base::BytesView(len, 4))) return e;
  return io.write(base::as_bytes(body));
}

base::Error read_json(const FrameIO& io, base::json& out) {
  uint8_t len[4];
  if (auto e = read_exactly(io, base::MutBytesView(len, 4), false)) return e;
  uint32_t n = (uint32_t(len[0]) << 24) | (uint32_t(len[1]) << 16) | (uint32_t(len[2]) << 8) | uint32_t(len[3]);
  if (n > kMaxFrame) return errFrameTooLarge;
  std::string body(n, '\0');
  if (n > 0) {
    auto* p = reinterpret_cast<uint8_t*>(body.data());
    if (auto e = read_exactly(io, base::MutBytesView(p, n), true)) return e;
  }
  auto j = base::parse_json(body);
  if (!j) return j.error();
  out = std::move(*j);
  return base::Error();
}

base::Error read_json(Stream& s, base::json& out) {
  base::Error e = read_json(frame_io(s), out);
  if (base::is(e, errFrameTooLarge)) s.reset();
  return e;
}

}  // namespace tarnel
