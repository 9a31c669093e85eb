#include "core/wire/frame.h"

#include "core/wire/stream.h"
#include "p2p/core/errors.h"

namespace tarnel {

base::Error read_full(const FrameIO& io, base::MutBytesView buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = io.read(buf.subspan(got));
    if (!r) {
      if (base::is(r.error(), p2p::errEOF)) return got > 0 ? errUnexpectedEOF : p2p::errEOF;
      return r.error();
    }
    got += *r;
  }
  return base::Error();
}

base::Error read_full(Stream& s, base::MutBytesView buf) { return read_full(frame_io(s), buf); }

base::Error write_json(const FrameIO& io, const base::json& v) {
  std::string body = base::dump_json(v);
  uint8_t len[4];
  base::put_be32(len, static_cast<uint32_t>(body.size()));
  if (auto e = io.write(base::BytesView(len, 4))) return e;
  return io.write(base::as_bytes(body));
}

base::Error read_json(const FrameIO& io, base::json& out) {
  uint8_t len[4];
  if (auto e = read_full(io, base::MutBytesView(len, 4))) return e;
  const uint32_t n = base::get_be32(len);
  if (n > kMaxFrame) return errFrameTooLarge;
  std::string body(n, '\0');
  if (n > 0) {
    auto* p = reinterpret_cast<uint8_t*>(body.data());
    // The length was read: an end before the first body byte is inside the frame too.
    if (auto e = read_full(io, base::MutBytesView(p, n))) return base::is(e, p2p::errEOF) ? errUnexpectedEOF : e;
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
