// identify "/ipfs/id/1.0.0" and identify push "/ipfs/id/push/1.0.0": one
// length-prefixed protobuf message with what a peer wants others to know.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "p2p/core/bytestream.h"
#include "p2p/multiaddr/multiaddr.h"

namespace p2p::identify {

inline constexpr std::string_view kProtocolId = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPushProtocolId = "/ipfs/id/push/1.0.0";
inline constexpr size_t kMaxMessageSize = 64 * 1024;

// message Identify { optional string protocolVersion = 5; optional string
// agentVersion = 6; optional bytes publicKey = 1; repeated bytes listenAddrs = 2;
// optional bytes observedAddr = 4; repeated string protocols = 3;
// optional bytes signedPeerRecord = 8; }
struct Message {
  base::Bytes public_key;
  std::vector<Multiaddr> listen_addrs;
  std::vector<std::string> protocols;
  Multiaddr observed_addr;
  std::string protocol_version;
  std::string agent_version;
};

base::Bytes encode(const Message& m);
// Addresses that don't decode are skipped, as other implementations do.
base::Result<Message> decode(base::BytesView b);

Task<base::Result<Message>> read_message(ByteStream& s);
Task<base::Error> write_message(ByteStream& s, const Message& m);

}  // namespace p2p::identify
