// The length-prefixed JSON frame of the node's own protocols (pairing,
// heartbeat, sync, grants, locks, update notices): 4 bytes of big-endian
// length, then that many bytes of one JSON document.
#pragma once

#include <functional>

#include "base/bytes.h"
#include "base/error.h"
#include "base/jsonx.h"
#include "base/result.h"

namespace tarnel {

inline constexpr size_t kMaxFrame = 1 << 20;  // largest body read_json accepts

inline const base::Error errFrameTooLarge = base::Error::sentinel("frame too large");
// The stream ended inside a frame (Go's io.ErrUnexpectedEOF).
inline const base::Error errUnexpectedEOF = base::Error::sentinel("unexpected EOF");

// What a frame is read from and written to: a blocking stream or a test fake.
struct FrameIO {
  // Reads at least one byte; p2p::errEOF at the end of the stream.
  std::function<base::Result<size_t>(base::MutBytesView)> read;
  std::function<base::Error(base::BytesView)> write;
};

template <class S>
FrameIO frame_io(S& s) {
  return {[&s](base::MutBytesView b) { return s.read(b); }, [&s](base::BytesView b) { return s.write(b); }};
}

class Stream;
// Fills buf. A stream ending before the first byte gives p2p::errEOF, one
// ending part of the way errUnexpectedEOF; other read errors as they come.
base::Error read_full(const FrameIO& io, base::MutBytesView buf);
base::Error read_full(Stream& s, base::MutBytesView buf);

// Writes the length and then the body, as two writes; no size limit.
base::Error write_json(const FrameIO& io, const base::json& v);
// Reads one frame. A length above kMaxFrame fails with errFrameTooLarge before
// any body byte is read; a stream ending before anything was read gives
// p2p::errEOF, one ending inside the frame errUnexpectedEOF.
base::Error read_json(const FrameIO& io, base::json& out);

// On a stream: a frame refused for its length also resets the stream, so a
// peer still sending its body is not left blocked.
base::Error read_json(Stream& s, base::json& out);

template <class S>
base::Error write_json(S& s, const base::json& v) {
  return write_json(frame_io(s), v);
}
template <class S>
base::Error read_json(S& s, base::json& out) {
  return read_json(frame_io(s), out);
}

}  // namespace tarnel
