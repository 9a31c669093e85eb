// ping "/ipfs/ping/1.0.0": 32 random bytes echoed back, as often as the dialer likes.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "p2p/core/host.h"

namespace p2p::ping {

inline constexpr std::string_view kProtocolId = "/ipfs/ping/1.0.0";
inline constexpr size_t kPayloadSize = 32;

// Echoes payloads until the dialer closes the stream.
Task<void> serve(std::shared_ptr<Stream> s);
// One round trip on an open ping stream.
Task<base::Result<std::chrono::nanoseconds>> round_trip(ByteStream& s);

}  // namespace p2p::ping
