// The libp2p Noise handshake as a state machine without I/O: the XX messages
// with our signed identity in the payloads of messages 2 and 3 (message 1 has
// an empty payload), and the check of the peer's. The prologue is empty.
#pragma once

#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "p2p/crypto/keys.h"
#include "p2p/noise/handshake_state.h"
#include "p2p/noise/payload.h"
#include "p2p/peer/peer_id.h"

namespace p2p::noise {

class Handshake {
 public:
  using Role = HandshakeState::Role;

  // A fresh static Noise key is drawn when none is given; e is for tests.
  Handshake(Role role, const PrivateKey& identity, std::optional<KeyPair> s = std::nullopt,
            std::optional<KeyPair> e = std::nullopt);

  bool my_turn() const { return !failed_ && hs_.my_turn(); }
  // Both sides' messages done and the peer's identity verified.
  bool finished() const { return !failed_ && hs_.finished() && remote_.has_value(); }

  // Our next message body (without the 2-byte frame length).
  base::Result<base::Bytes> write_next();
  // The peer's next message body; after message 2 (initiator) or 3 (responder)
  // the peer's identity is verified and known.
  base::Error read_next(base::BytesView msg);

  // Set once the peer's payload has been verified.
  const std::optional<RemoteIdentity>& remote() const { return remote_; }
  const Key32& handshake_hash() const { return hs_.handshake_hash(); }
  base::Result<HandshakeState::Ciphers> split() const { return hs_.split(); }

 private:
  const PrivateKey& identity_;
  KeyPair s_;
  HandshakeState hs_;
  int step_ = 0;  // messages done
  bool failed_ = false;
  std::optional<RemoteIdentity> remote_;
};

}  // namespace p2p::noise
