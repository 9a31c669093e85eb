// Ed25519 identity keys and their libp2p protobuf encodings:
//   PublicKey/PrivateKey { KeyType Type = 1; bytes Data = 2; }  with Ed25519 = 1.
// A marshalled private key is 08 01 12 40 followed by the 64-byte libsodium
// secret key (seed || public key).
#pragma once

#include <array>
#include <string>

#include "base/bytes.h"
#include "base/result.h"

namespace p2p {

// A key record of a type other than Ed25519 (RSA, Secp256k1, ECDSA).
inline const base::Error errUnsupportedKeyType = base::Error::sentinel("unsupported key type");

class PublicKey {
 public:
  PublicKey() = default;
  static base::Result<PublicKey> from_raw(base::BytesView raw32);
  // Decodes the protobuf PublicKey record (only Ed25519 is accepted).
  static base::Result<PublicKey> unmarshal(base::BytesView pb);

  const std::array<uint8_t, 32>& raw() const { return raw_; }
  base::Bytes marshal() const;  // protobuf PublicKey record (36 bytes)
  bool verify(base::BytesView msg, base::BytesView sig) const;
  bool operator==(const PublicKey& o) const { return raw_ == o.raw_; }

 private:
  std::array<uint8_t, 32> raw_{};
};

class PrivateKey {
 public:
  PrivateKey() = default;
  static base::Result<PrivateKey> generate();
  static base::Result<PrivateKey> from_seed(base::BytesView seed32);
  // Decodes the protobuf PrivateKey record (Ed25519; data of 64 bytes, or the
  // older 96-byte form with the public key repeated).
  static base::Result<PrivateKey> unmarshal(base::BytesView pb);

  base::Bytes marshal() const;  // protobuf PrivateKey record (68 bytes)
  const PublicKey& public_key() const { return pub_; }
  base::Bytes sign(base::BytesView msg) const;  // 64-byte signature

 private:
  std::array<uint8_t, 64> sk_{};  // libsodium secret key: seed || public key
  PublicKey pub_;
};

}  // namespace p2p
