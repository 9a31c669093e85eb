/*
 * Builds, encodes, decodes and checks the identity payload sent in the Noise handshake.
 * make_handshake_payload signs the prefix followed by our static key. encode writes the result as
 * protobuf fields 1 and 2. verify_handshake_payload decodes a peer's bytes and checks the
 * signature against the static key the handshake delivered.
 */
#include "p2p/noise/payload.h"

#include "p2p/core/errors.h"
#include "p2p/util/protobuf.h"

namespace p2p::noise {
base::Bytes encode_handshake_payload(const HandshakePayload& p) {
  pb::Writer w;
  // Empty fields are left out, and decode reads that back as the same empty fields.
  if (!p.identity_key.empty()) w.bytes(1, p.identity_key);
  if (!p.identity_sig.empty()) w.bytes(2, p.identity_sig);
  return std::move(w).take();
}

base::Result<HandshakePayload> decode_handshake_payload(base::BytesView in) {
  HandshakePayload p;
  auto err = pb::for_each_field(in, [&](const pb::Field& f) -> base::Error {
    // Other field numbers, extensions included, are skipped. If field 1 or 2 repeats, each copy
    // overwrites the one before, so the last one wins.
    if (f.number != 1 && f.number != 2) return {};
    if (f.type != pb::WireType::len) return pb::wrong_type(f);
    (f.number == 1 ? p.identity_key : p.identity_sig).assign(f.bytes.begin(), f.bytes.end());
    return {};
  });
  if (err) return base::Error::wrapped("noise: malformed handshake payload: " + err.message(), errProtocol);
  return p;
}

HandshakePayload make_handshake_payload(const PrivateKey& identity, const Key32& static_pub) {
  base::Bytes msg = base::to_bytes(kStaticKeySigPrefix);
  msg.insert(msg.end(), static_pub.begin(), static_pub.end());
  return HandshakePayload{identity.public_key().marshal(), identity.sign(msg)};
}

base::Result<RemoteIdentity> verify_handshake_payload(base::BytesView data, const Key32& remote_static) {
  auto p = decode_handshake_payload(data);
  if (!p) return p.error();
  if (p->identity_key.empty()) return protocol_error("noise: handshake payload without identity key");
  auto key = PublicKey::unmarshal(p->identity_key);
  if (!key) return base::Error::wrapped("noise: bad identity key: " + key.error().message(), errProtocol);
  // The message is rebuilt from remote_static, not from the payload, so a signature made over any
  // other static key fails here.
  base::Bytes msg = base::to_bytes(kStaticKeySigPrefix);
  msg.insert(msg.end(), remote_static.begin(), remote_static.end());
  if (!key->verify(msg, p->identity_sig)) return protocol_error("noise: invalid static key signature");
  return RemoteIdentity{*key, PeerId::from_public_key(*key)};
}

}  // namespace p2p::noise
