// The direct link: a text this device gives out so that another device can
// dial it, and parses when the user pastes one.
//
//   qxt1:eyJpZCI6IjEyRDNLb29X… (URL-safe base64, no padding, of)
//   {"id":"12D3KooW…","name":"Studio PC",
//    "addrs":["/ip4/203.0.113.5/udp/4001/quic-v1/p2p/12D3KooW…","/ip4/203.0.113.5/tcp/4001/p2p/12D3KooW…"]}
//
// The keys are written in that order and "name" is left out when empty. A
// reader identifies the device by the final "/p2p/" part of the addresses,
// never by "id". A pasted text that is not a link is read as one multiaddress
// that must end in "/p2p/<id>".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/peer/peer_id.h"

namespace tarnel {

inline constexpr std::string_view kDirectLinkPrefix = "qxt1:";
inline constexpr size_t kDirectLinkMaxAddrs = 4;

inline constexpr std::string_view kLinkEmpty = "paste the other device's direct link first";
inline constexpr std::string_view kLinkMalformed = "that direct link is malformed";
inline constexpr std::string_view kLinkNoUsableAddr = "that direct link has no usable address";
inline constexpr std::string_view kLinkNotAddress = "that's not a valid direct link or address";
inline constexpr std::string_view kLinkNoDeviceId = "that address is missing the device id";

// The JSON body of a direct link.
struct DirectPayload {
  std::string id;                  // base58 peer id
  std::string name;                // left out when empty
  std::vector<std::string> addrs;  // each ending in "/p2p/" and the id
};

std::string direct_payload_json(const DirectPayload& p);
// "qxt1:" and the URL-safe unpadded base64 of the payload's JSON.
std::string encode_direct_link(const DirectPayload& p);

struct ParsedLink {
  p2p::PeerId peer;
  std::vector<p2p::Multiaddr> addrs;  // without the device's "/p2p/" part
  std::string name;
};
// A pasted link or multiaddress, surrounding white space ignored; the errors
// are the sentences above.
base::Result<ParsedLink> parse_direct_link(std::string_view text);

}  // namespace tarnel
