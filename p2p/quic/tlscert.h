// The libp2p TLS certificate that QUIC connections authenticate with.
//
// Each side presents one self-signed X.509 certificate for a fresh ECDSA P-256
// key. The identity key is not the certificate's key: it travels in the critical
// extension 1.3.6.1.4.1.53594.1.1,
//
//   SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
//
// where publicKey is the protobuf PublicKey record and signature is the identity
// key's signature over "libp2p-tls-handshake:" || the certificate's
// SubjectPublicKeyInfo (DER). The peer id follows from that key.
#pragma once

#include <chrono>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "p2p/crypto/keys.h"
#include "p2p/peer/peer_id.h"

namespace p2p::quic {

inline constexpr std::string_view kAlpn = "libp2p";
inline constexpr std::string_view kExtensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";

// Every rejection of a peer's certificate wraps this.
inline const base::Error errBadCertificate = base::Error::sentinel("invalid libp2p certificate");

using SystemTime = std::chrono::system_clock::time_point;

// A certificate and its private key, both DER (the key as PKCS#8).
struct CertifiedKey {
  base::Bytes cert_der;
  base::Bytes key_der;
};

// Who the certificate says the peer is.
struct RemoteIdentity {
  PeerId peer;
  PublicKey key;
};

// A new certificate key and certificate for the identity, valid from an hour
// before now for 100 years.
base::Result<CertifiedKey> make_certificate(const PrivateKey& identity,
                                            SystemTime now = std::chrono::system_clock::now());

// Checks a peer's chain (exactly one certificate, DER): valid at now, correctly
// self-signed, no critical extension we don't know, and the libp2p extension
// present once with a valid signature. Failures wrap errBadCertificate, except
// an identity key of a type other than Ed25519 (errUnsupportedKeyType).
base::Result<RemoteIdentity> verify_chain(std::span<const base::BytesView> chain,
                                          SystemTime now = std::chrono::system_clock::now());

// The SignedKey structure's DER encoding, for tests and tools.
base::Bytes encode_signed_key(base::BytesView public_key, base::BytesView signature);

}  // namespace p2p::quic
