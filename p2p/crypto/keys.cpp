/*
 * Implements Ed25519 identity keys on libsodium, together with their protobuf records: a varint
 * type in field 1 and the key bytes in field 2. Decoding goes through read_key_record, which
 * requires both fields and the Ed25519 type; encoding writes the same two fields. A private key is
 * held as libsodium's 64-byte secret key beside its public key. On decoding it is rebuilt from its
 * 32-byte seed, and the stored public key must match. libsodium is initialised on first use by
 * ensure_sodium.
 */
#include "p2p/crypto/keys.h"

#include <sodium.h>

#include <algorithm>

#include "p2p/util/protobuf.h"

namespace p2p {

namespace {

constexpr uint64_t kKeyTypeEd25519 = 1;

// libsodium is set up once, before the first key is made or used.
bool ensure_sodium() {
  // As a function-local static, sodium_init runs once even when called from several threads. A
  // failure is kept too, so every later call returns false.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

const base::Error errSodium = base::Error::make("libsodium could not be initialised");

// These names are used only in the error text for an unsupported key type.
std::string_view key_type_name(uint64_t t) {
  switch (t) {
    case 0: return "RSA";
    case 1: return "Ed25519";
    case 2: return "Secp256k1";
    case 3: return "ECDSA";
    default: return "unknown";
  }
}

struct KeyRecord {
  uint64_t type = 0;
  base::BytesView data;
};

// Reads a PublicKey or PrivateKey record: both fields are required and the key
// must be Ed25519.
base::Result<KeyRecord> read_key_record(base::BytesView pb) {
  KeyRecord rec;
  bool have_type = false, have_data = false;
  // Unknown field numbers are skipped, and a field that appears twice keeps its last value.
  auto err = pb::for_each_field(pb, [&](const pb::Field& f) -> base::Error {
    if (f.number == 1) {
      if (f.type != pb::WireType::varint) return pb::wrong_type(f);
      rec.type = f.value;
      have_type = true;
    } else if (f.number == 2) {
      if (f.type != pb::WireType::len) return pb::wrong_type(f);
      rec.data = f.bytes;
      have_data = true;
    }
    return {};
  });
  if (err) return err;
  if (!have_type || !have_data) return base::Error::make("key record lacks its type or data");
  // For example, type 0 gives "unsupported key type 0 (RSA)", and base::is still matches it
  // against errUnsupportedKeyType.
  if (rec.type != kKeyTypeEd25519)
    return base::Error::wrapped(
        fmt::format("unsupported key type {} ({})", rec.type, key_type_name(rec.type)),
        errUnsupportedKeyType);
  return rec;
}

base::Bytes marshal_record(base::BytesView data) {
  return pb::Writer().varint(1, kKeyTypeEd25519).bytes(2, data).take();
}

}  // namespace

base::Result<PublicKey> PublicKey::from_raw(base::BytesView raw32) {
  if (raw32.size() != crypto_sign_PUBLICKEYBYTES)
    return base::errorf("ed25519 public key must be {} bytes, not {}",
                        crypto_sign_PUBLICKEYBYTES, raw32.size());
  PublicKey k;
  std::copy(raw32.begin(), raw32.end(), k.raw_.begin());
  return k;
}

base::Result<PublicKey> PublicKey::unmarshal(base::BytesView pb) {
  auto rec = read_key_record(pb);
  if (!rec) return base::wrap("public key", rec.error());
  auto k = from_raw(rec->data);
  if (!k) return base::wrap("public key", k.error());
  return k;
}

base::Bytes PublicKey::marshal() const { return marshal_record(raw_); }

bool PublicKey::verify(base::BytesView msg, base::BytesView sig) const {
  // A signature of the wrong length, or libsodium failing to start, counts as not verified rather
  // than as an error.
  if (sig.size() != crypto_sign_BYTES || !ensure_sodium()) return false;
  return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), raw_.data()) == 0;
}

base::Result<PrivateKey> PrivateKey::generate() {
  if (!ensure_sodium()) return errSodium;
  PrivateKey k;
  std::array<uint8_t, 32> pub;
  if (crypto_sign_keypair(pub.data(), k.sk_.data()) != 0)
    return base::Error::make("ed25519 key generation failed");
  // from_raw cannot fail here, because the array holds exactly the 32 bytes it requires.
  k.pub_ = *PublicKey::from_raw(pub);
  return k;
}

base::Result<PrivateKey> PrivateKey::from_seed(base::BytesView seed32) {
  if (seed32.size() != crypto_sign_SEEDBYTES)
    return base::errorf("ed25519 seed must be {} bytes, not {}", crypto_sign_SEEDBYTES,
                        seed32.size());
  if (!ensure_sodium()) return errSodium;
  PrivateKey k;
  std::array<uint8_t, 32> pub;
  if (crypto_sign_seed_keypair(pub.data(), k.sk_.data(), seed32.data()) != 0)
    return base::Error::make("ed25519 key derivation failed");
  k.pub_ = *PublicKey::from_raw(pub);
  return k;
}

base::Result<PrivateKey> PrivateKey::unmarshal(base::BytesView pb) {
  auto rec = read_key_record(pb);
  if (!rec) return base::wrap("private key", rec.error());
  base::BytesView data = rec->data;
  // The older form repeats the public key at the end.
  if (data.size() == 96) {
    // Bytes 32..63 and 64..95 are the two copies of the public key; they must agree before the
    // extra copy is dropped.
    if (!std::equal(data.begin() + 32, data.begin() + 64, data.begin() + 64))
      return base::Error::make("private key: the two public keys of the 96-byte form differ");
    data = data.first(64);
  }
  if (data.size() != crypto_sign_SECRETKEYBYTES)
    return base::errorf("private key: ed25519 key data must be 64 or 96 bytes, not {}",
                        data.size());
  // The first 32 bytes are the seed. Deriving the key again from it fills sk_ and yields a public
  // key to check against bytes 32..63.
  auto k = from_seed(data.first(32));
  if (!k) return base::wrap("private key", k.error());
  if (!std::equal(k->pub_.raw().begin(), k->pub_.raw().end(), data.begin() + 32))
    return base::Error::make("private key: public key does not match the private key");
  return k;
}

// Writes all 64 bytes of sk_, the seed followed by the public key, which is the form unmarshal
// reads back.
base::Bytes PrivateKey::marshal() const { return marshal_record(sk_); }

base::Bytes PrivateKey::sign(base::BytesView msg) const {
  (void)ensure_sodium();
  base::Bytes sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk_.data());
  return sig;
}

}  // namespace p2p
