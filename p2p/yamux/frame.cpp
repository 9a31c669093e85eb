/*
 * Converts the 12-byte frame header to and from big-endian bytes. The array form of encode_header
 * wraps the span form, and decode_header reads the fields back. decode_header fails with
 * errProtocol on a bad version, a bad type, or a stream id that does not suit the type.
 */
#include "p2p/yamux/frame.h"

#include "base/bytes.h"
#include "p2p/core/errors.h"

namespace p2p::yamux {
namespace {

// Writes the high byte first: flags 0x8001 become 80 01.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) { base::put_be32(p, v); }
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t* p) { return base::get_be32(p); }

}  // namespace

void encode_header(const Header& h, std::span<uint8_t, kHeaderSize> out) {
  out[0] = kVersion;
  out[1] = static_cast<uint8_t>(h.type);
  put16(&out[2], h.flags);
  put32(&out[4], h.stream_id);
  put32(&out[8], h.length);
}

HeaderBytes encode_header(const Header& h) {
  HeaderBytes b;
  encode_header(h, b);
  return b;
}

base::Result<Header> decode_header(std::span<const uint8_t, kHeaderSize> in) {
  if (in[0] != kVersion) return base::wrap(fmt::format("yamux: invalid frame version {}", in[0]), errProtocol);
  if (in[1] > static_cast<uint8_t>(FrameType::GoAway))
    return base::wrap(fmt::format("yamux: invalid frame type {}", in[1]), errProtocol);
  Header h{static_cast<FrameType>(in[1]), get16(&in[2]), get32(&in[4]), get32(&in[8])};
  bool session_frame = h.type == FrameType::Ping || h.type == FrameType::GoAway;
  // Session frames need stream 0 and stream frames need a nonzero id. Comparing the two booleans
  // rejects both mismatches, such as a Ping on stream 5 or Data on stream 0.
  if (session_frame != (h.stream_id == 0))
    return base::wrap(fmt::format("yamux: frame type {} on stream {}", in[1], h.stream_id), errProtocol);
  return h;
}

}  // namespace p2p::yamux
