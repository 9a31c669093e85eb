// The AutoNAT v1 messages ("/libp2p/autonat/1.0.0"): one varint-length-prefixed
// protobuf Message each way, a Dial request and its DialResponse.
//
//   message Message {
//     enum MessageType { DIAL = 0; DIAL_RESPONSE = 1; }
//     enum ResponseStatus { OK = 0; E_DIAL_ERROR = 100; E_DIAL_REFUSED = 101;
//                           E_BAD_REQUEST = 200; E_INTERNAL_ERROR = 300; }
//     message PeerInfo { optional bytes id = 1; repeated bytes addrs = 2; }
//     message Dial { optional PeerInfo peer = 1; }
//     message DialResponse { optional ResponseStatus status = 1;
//                            optional string statusText = 2; optional bytes addr = 3; }
//     optional MessageType type = 1;
//     optional Dial dial = 2;
//     optional DialResponse dialResponse = 3;
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/peer/peer_id.h"

namespace p2p::autonat {

inline constexpr std::string_view kProtocolId = "/libp2p/autonat/1.0.0";
// go-libp2p's limit for one message; its servers take at most 16 addresses.
inline constexpr size_t kMaxMessageSize = 4096;
inline constexpr size_t kMaxDialAddrs = 16;

enum MessageType : int32_t { kDial = 0, kDialResponse = 1 };
enum ResponseStatus : int32_t {
  kOK = 0,
  kDialError = 100,
  kDialRefused = 101,
  kBadRequest = 200,
  kInternalError = 300,
};

// "OK", "E_DIAL_ERROR", …; the number for a value the protocol does not define.
std::string status_name(int32_t status);

struct PeerInfo {
  base::Bytes id;  // the peer id's multihash bytes
  std::vector<Multiaddr> addrs;
  bool operator==(const PeerInfo&) const = default;
};

struct Dial {
  std::optional<PeerInfo> peer;
  bool operator==(const Dial&) const = default;
};

struct DialResponse {
  // Enum values are kept as sent, known or not; a missing status reads as
  // OK, its protobuf default.
  int32_t status = kOK;
  std::string status_text;
  Multiaddr addr;  // empty when absent or not decodable
  bool operator==(const DialResponse&) const = default;
};

struct Message {
  int32_t type = kDial;
  std::optional<Dial> dial;
  std::optional<DialResponse> dial_response;
  bool operator==(const Message&) const = default;
};

base::Bytes encode(const Message& m);
// Fails on malformed protobuf and on known fields of the wrong wire type;
// unknown fields are skipped, and so are addresses that do not decode (as
// other implementations skip them). A repeated optional field: the last wins.
base::Result<Message> decode(base::BytesView b);

// A Dial request for our own peer id and the addresses to dial back.
Message dial_request(const PeerId& self, const std::vector<Multiaddr>& addrs);

}  // namespace p2p::autonat
