// multistream-select 1.0: agreeing on the protocol a connection or stream
// speaks next. Every message is an unsigned varint length, the text and "\n"
// (counted in the length):
//
//   dialer:   13 "/multistream/1.0.0\n" 07 "/noise\n"
//   listener: 13 "/multistream/1.0.0\n" 07 "/noise\n"      (or 03 "na\n")
//
// Both sides read exactly the negotiation's bytes, so whatever the peer sends
// next under the agreed protocol stays in the stream.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "p2p/core/bytestream.h"

namespace p2p::mss {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
inline constexpr std::string_view kList = "ls";
// Longest message accepted (text and newline).
inline constexpr size_t kMaxMessage = 1024;
// Proposals (and "ls" requests) a listener answers before giving up.
inline constexpr int kMaxProposals = 64;

// The tasks hold s and the protocol lists by reference: co_await them directly,
// or keep the arguments alive until they finish.
//
// Dialer: proposes protos in order (the header and the first proposal in one
// write) and returns the one the listener accepted. When it declines them all,
// the error wraps errProtocolsNotSupported.
Task<base::Result<std::string>> select(ByteStream& s, const std::vector<std::string>& protos);

// Listener: answers proposals with the protocol (when in supported) or "na",
// and "ls" with the list, until one is agreed; returns it. A malformed
// message fails with an error wrapping errProtocol, one longer than
// kMaxMessage with one wrapping errMessageTooLarge.
Task<base::Result<std::string>> handle(ByteStream& s, const std::vector<std::string>& supported);

// The wire form of one message: varint length, text, newline.
base::Bytes encode_message(std::string_view text);
// Reads one message without reading past it; returns the text without "\n".
Task<base::Result<std::string>> read_message(ByteStream& s);

}  // namespace p2p::mss
