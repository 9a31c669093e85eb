// The libp2p data inside the Noise handshake: each side's identity key and its
// signature over the Noise static key, sent in messages 2 and 3.
//
//   message NoiseHandshakePayload {
//     optional bytes identity_key = 1;   // a marshalled PublicKey
//     optional bytes identity_sig = 2;   // sign("noise-libp2p-static-key:" || static X25519 key)
//     optional NoiseExtensions extensions = 4;
//   }
//
// Extensions and unknown fields are skipped.
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "p2p/crypto/keys.h"
#include "p2p/noise/handshake_state.h"
#include "p2p/peer/peer_id.h"

namespace p2p::noise {

inline constexpr std::string_view kStaticKeySigPrefix = "noise-libp2p-static-key:";

struct HandshakePayload {
  base::Bytes identity_key;
  base::Bytes identity_sig;
};

base::Bytes encode_handshake_payload(const HandshakePayload& p);
// Fails (wrapping errProtocol) on malformed protobuf; missing fields stay empty.
base::Result<HandshakePayload> decode_handshake_payload(base::BytesView data);

// Our payload: identity key and its signature over our static key.
HandshakePayload make_handshake_payload(const PrivateKey& identity, const Key32& static_pub);

struct RemoteIdentity {
  PublicKey key;
  PeerId peer;
};
// Decodes the peer's payload and checks its signature over the static key the
// handshake delivered (wrapping errProtocol on failure).
base::Result<RemoteIdentity> verify_handshake_payload(base::BytesView data, const Key32& remote_static);

}  // namespace p2p::noise
