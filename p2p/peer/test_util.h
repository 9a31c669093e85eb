// Helpers the tests share: fresh and seeded peer ids, addresses and bytes
// from text.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/encoding.h"
#include "p2p/crypto/keys.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/peer/peer_id.h"

namespace p2p::test_util {

inline PeerId new_peer() { return PeerId::from_public_key(PrivateKey::generate()->public_key()); }
// The same id for the same seed.
inline PeerId peer(uint8_t seed) {
  base::Bytes s(32, seed);
  return PeerId::from_public_key(PrivateKey::from_seed(s)->public_key());
}
inline Multiaddr M(std::string_view s) { return Multiaddr::parse(s).value(); }
inline base::Bytes H(std::string_view hex) { return base::hex_decode(hex).value(); }

}  // namespace p2p::test_util
