// Multiaddr: text and binary codec, and the address classes the program uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "p2p/peer/peer_id.h"

namespace p2p {

// Multicodec codes of the protocols we know.
enum class Proto : uint32_t {
  ip4 = 0x04, tcp = 0x06, dns = 0x35, dns4 = 0x36, dns6 = 0x37, dnsaddr = 0x38,
  udp = 0x0111, ip6 = 0x29, ip6zone = 0x2a, p2p = 0x01a5, p2p_circuit = 0x0122,
  quic = 0x01cc, quic_v1 = 0x01cd, webtransport = 0x01d1, certhash = 0x01d2,
  ws = 0x01dd, wss = 0x01de, tls = 0x01c0, sni = 0x01c1, http = 0x01e0,
  noise = 0x01c6, webrtc_direct = 0x0118, webrtc = 0x0119, unix_ = 0x0190,
};

// The protocol's name in text form ("ip4", "quic-v1", "p2p-circuit" …).
std::string_view proto_name(Proto p);

struct Component {
  Proto proto;
  base::Bytes value;  // binary value as on the wire (empty for protocols without one)
  // Value in text form ("127.0.0.1", "4001", the peer id text …); empty if none.
  std::string value_text() const;
  // A component from its protocol and value text (empty for protocols without one).
  static base::Result<Component> from_text(Proto p, std::string_view value);
  bool operator==(const Component&) const = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  // "/ip4/1.2.3.4/tcp/4001/p2p/12D3KooW…": trailing slashes are ignored, "ipfs"
  // is read as p2p, whose value may also be a CID; certhash takes any multibase
  // we decode. Unknown protocols, bad values and empty text are errors.
  static base::Result<Multiaddr> parse(std::string_view text);
  // <code varint>(<fixed value> | <length varint><value>)…, every value checked
  // so that the text form reads back to the same bytes.
  static base::Result<Multiaddr> from_bytes(base::BytesView b);
  explicit Multiaddr(std::vector<Component> c) : c_(std::move(c)) {}

  std::string to_string() const;  // canonical: base58 peer ids, base64url certhashes
  base::Bytes to_bytes() const;
  const std::vector<Component>& components() const { return c_; }
  bool empty() const { return c_.empty(); }

  // Concatenation and splitting.
  Multiaddr encapsulate(const Multiaddr& inner) const;
  Multiaddr with(Component c) const;
  // The first value of a protocol, if present.
  std::optional<Component> first(Proto p) const;
  bool has(Proto p) const { return first(p).has_value(); }
  // The trailing /p2p/<id> part's peer id, if the address ends in one.
  std::optional<PeerId> peer_id() const;
  // The address without a trailing /p2p/<id> part.
  Multiaddr without_peer_id() const;

  bool operator==(const Multiaddr&) const = default;
  bool operator<(const Multiaddr& o) const { return to_bytes() < o.to_bytes(); }

 private:
  std::vector<Component> c_;
};

// Address classes: the first ip4, ip6 or DNS component decides (an ip6zone
// component is skipped; any other first component makes the address neither).
bool is_private_addr(const Multiaddr& a);
bool is_public_addr(const Multiaddr& a);
bool is_loopback_addr(const Multiaddr& a);     // IP in 127.0.0.0/8 or ::1
bool is_unspecified_addr(const Multiaddr& a);  // IP 0.0.0.0 or ::

}  // namespace p2p

template <>
struct fmt::formatter<p2p::Multiaddr> : fmt::formatter<std::string_view> {
  auto format(const p2p::Multiaddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
