// The Kademlia DHT wire message of "/ipfs/kad/1.0.0": one protobuf Message per
// request and per response, each framed by its length as an unsigned varint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/core/bytestream.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/peer/peer_id.h"

namespace p2p::kad {

inline constexpr std::string_view kProtocolId = "/ipfs/kad/1.0.0";
// The largest frame read or written, as the other implementations cap theirs.
inline constexpr size_t kMaxMessageSize = 4 << 20;
// Peers of one list (closerPeers, providerPeers) and addresses of one peer kept
// from a message; the rest are dropped. A well-behaved server sends k peers.
inline constexpr size_t kMaxPeersPerList = 256;
inline constexpr size_t kMaxAddrsPerPeer = 64;

enum class MessageType : uint8_t {
  put_value = 0,
  get_value = 1,
  add_provider = 2,
  get_providers = 3,
  find_node = 4,
  ping = 5,
};

enum class ConnectionType : uint8_t {
  not_connected = 0,
  connected = 1,
  can_connect = 2,
  cannot_connect = 3,
};

// message Peer { bytes id = 1; repeated bytes addrs = 2; ConnectionType connection = 3; }
struct Peer {
  PeerId id;
  std::vector<Multiaddr> addrs;
  ConnectionType connection = ConnectionType::not_connected;
  bool operator==(const Peer&) const = default;
};

// message Record { bytes key = 1; bytes value = 2; string timeReceived = 5; }
struct Record {
  base::Bytes key, value;
  std::string time_received;
  bool operator==(const Record&) const = default;
};

// message Message { MessageType type = 1; int32 clusterLevelRaw = 10; bytes key = 2;
//   Record record = 3; repeated Peer closerPeers = 8; repeated Peer providerPeers = 9; }
struct Message {
  MessageType type = MessageType::put_value;
  int32_t cluster_level = 0;
  base::Bytes key;
  std::optional<Record> record;
  std::vector<Peer> closer;
  std::vector<Peer> providers;
  bool operator==(const Message&) const = default;
};

base::Bytes encode(const Message& m);
// Unknown fields are skipped and unknown connection types read as
// not_connected; peers whose id is not a peer id and addresses that don't
// decode are dropped (as other implementations do), and so are peers and
// addresses past the limits above. Wrong wire types, an unknown message type
// and malformed protobuf are errors.
base::Result<Message> decode(base::BytesView b);

// One length-prefixed message (at most kMaxMessageSize).
Task<base::Result<Message>> read_message(ByteStream& s);
Task<base::Error> write_message(ByteStream& s, const Message& m);

}  // namespace p2p::kad
