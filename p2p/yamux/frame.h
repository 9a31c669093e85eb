// The yamux frame header: 12 bytes, big-endian, in front of every frame.
//
//   version:8 (always 0) | type:8 | flags:16 | stream id:32 | length:32
//
//   00 00 00 01 00 00 00 03 00 00 00 00   Data, SYN, stream 3, no payload
//   00 02 00 02 00 00 00 00 00 00 00 07   Ping, ACK, session, opaque value 7
//
// For Data the length is the payload that follows; for WindowUpdate it is the
// window delta (or, with RST, an error code); for Ping an opaque value that the
// answer echoes; for GoAway the reason code. Data and WindowUpdate address a
// stream (id > 0); Ping and GoAway address the session (id 0).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace p2p::yamux {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kVersion = 0;
// The window every stream starts with on both sides.
inline constexpr uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

namespace flag {
inline constexpr uint16_t kSyn = 0x1;  // opens a stream; on a ping: a request
inline constexpr uint16_t kAck = 0x2;  // accepts a stream; on a ping: the answer
inline constexpr uint16_t kFin = 0x4;  // half-close: the sender writes no more
inline constexpr uint16_t kRst = 0x8;  // aborts the stream
}  // namespace flag

enum class GoAwayCode : uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

struct Header {
  FrameType type = FrameType::Data;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  bool has(uint16_t f) const { return (flags & f) == f; }
  bool operator==(const Header&) const = default;
};

using HeaderBytes = std::array<uint8_t, kHeaderSize>;

void encode_header(const Header& h, std::span<uint8_t, kHeaderSize> out);
HeaderBytes encode_header(const Header& h);

// Decodes and checks a header: a version other than 0, an unknown type, a stream
// frame on stream 0 or a session frame on a stream is an error wrapping
// errProtocol. Unknown flag bits are kept and ignored by the session.
base::Result<Header> decode_header(std::span<const uint8_t, kHeaderSize> in);

}  // namespace p2p::yamux
