/*
 * X25519 key pairs, the ChaCha20-Poly1305 cipher state and the XX handshake state, all built on
 * libsodium. HandshakeState keeps a running transcript hash h and a chaining key ck. Each token of
 * the current message either appends and hashes a public key or mixes a Diffie-Hellman result into
 * ck, and each mix installs a fresh key in cs_. Once cs_ has a key, static keys and payloads
 * travel encrypted with h as associated data. write_message and read_message walk the same pattern
 * table, so both sides derive identical h and ck, and split turns the final ck into the two
 * transport ciphers.
 */
#include "p2p/noise/handshake_state.h"

#include <sodium.h>

#include <cstring>
#include <limits>

#include "p2p/core/errors.h"

namespace p2p::noise {
namespace {

// The buffers and constants here assume these libsodium sizes; a mismatch stops the build.
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kKeyLen);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kTagLen);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == 12);
static_assert(crypto_scalarmult_BYTES == kKeyLen && crypto_hash_sha256_BYTES == kKeyLen);


void ensure_sodium() {
  // The function-local static runs sodium_init only on the first call; every entry point that uses
  // libsodium calls this first.
  static const bool ok = sodium_init() >= 0;
  (void)ok;
}

// 4 zero bytes, then the counter in little-endian order.
std::array<uint8_t, 12> nonce_bytes(uint64_t n) {
  std::array<uint8_t, 12> b{};
  // Example: n = 0x0102 gives b[4] = 0x02 and b[5] = 0x01, with all other bytes zero.
  for (int i = 0; i < 8; ++i) b[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  return b;
}

// HMAC-SHA256 over a followed by b; an empty b adds nothing.
Key32 hmac(base::BytesView key, base::BytesView a, base::BytesView b = {}) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, a.data(), a.size());
  if (!b.empty()) crypto_auth_hmacsha256_update(&st, b.data(), b.size());
  Key32 out;
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

// HKDF(chaining_key, ikm) with two outputs.
std::pair<Key32, Key32> hkdf2(const Key32& ck, base::BytesView ikm) {
  Key32 temp = hmac(ck, ikm);
  static constexpr uint8_t one = 1, two = 2;
  // o1 = HMAC(temp, 0x01); o2 = HMAC(temp, o1 || 0x02), chained on o1.
  Key32 o1 = hmac(temp, {&one, 1});
  Key32 o2 = hmac(temp, o1, {&two, 1});
  sodium_memzero(temp.data(), temp.size());
  return {o1, o2};
}

// The three XX messages as token lists.
enum class Tok { e, s, ee, es, se };
struct Pattern {
  // Fixed room for the longest pattern, four tokens; n says how many are used.
  Tok toks[4];
  int n;
};
// Indexed by msg_, the number of messages already processed.
constexpr Pattern kXX[3] = {
    {{Tok::e}, 1},
    {{Tok::e, Tok::ee, Tok::s, Tok::es}, 4},
    {{Tok::s, Tok::se}, 2},
};

}  // namespace

KeyPair KeyPair::generate() {
  ensure_sodium();
  Key32 priv;
  randombytes_buf(priv.data(), priv.size());
  KeyPair kp = from_private(priv);
  sodium_memzero(priv.data(), priv.size());
  return kp;
}

KeyPair KeyPair::from_private(const Key32& priv) {
  ensure_sodium();
  KeyPair kp;
  kp.priv = priv;
  // The public key is the private scalar times the X25519 base point.
  crypto_scalarmult_base(kp.pub.data(), kp.priv.data());
  return kp;
}

CipherState::~CipherState() { sodium_memzero(k_.data(), k_.size()); }

base::Error CipherState::check_nonce() const {
  if (!has_key_) return base::Error::make("noise: cipher has no key");
  // The value 2^64-1 is reserved, so 2^64-2 is the last nonce that ever encrypts.
  if (n_ == std::numeric_limits<uint64_t>::max()) return base::Error::make("noise: nonce exhausted");
  return {};
}

base::Error CipherState::encrypt(base::BytesView ad, base::BytesView pt, uint8_t* out) {
  BASE_TRY_ERR(check_nonce());
  auto nonce = nonce_bytes(n_);
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &clen, pt.data(), pt.size(), ad.data(), ad.size(), nullptr,
                                            nonce.data(), k_.data());
  // The counter advances only after a successful operation.
  ++n_;
  return {};
}

base::Error CipherState::decrypt(base::BytesView ad, base::BytesView ct, uint8_t* out) {
  BASE_TRY_ERR(check_nonce());
  if (ct.size() < kTagLen) return protocol_error("noise: ciphertext shorter than its tag");
  auto nonce = nonce_bytes(n_);
  unsigned long long mlen = 0;
  // On a bad tag this returns before incrementing, so n_ stays where it was.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out, &mlen, nullptr, ct.data(), ct.size(), ad.data(), ad.size(),
                                                nonce.data(), k_.data()) != 0)
    return protocol_error("noise: message authentication failed");
  ++n_;
  return {};
}

HandshakeState::HandshakeState(Role role, const KeyPair& s, base::BytesView prologue, std::optional<KeyPair> e)
    : role_(role), s_(s), e_(e ? *e : KeyPair::generate()) {
  ensure_sodium();
  // The protocol name is exactly HASHLEN bytes, so it is h itself, unhashed.
  static_assert(kNoiseProtocolName.size() == kKeyLen);
  std::memcpy(h_.data(), kNoiseProtocolName.data(), kKeyLen);
  ck_ = h_;
  // This runs even for an empty prologue, so h becomes SHA-256(name || prologue) rather than the
  // bare name.
  mix_hash(prologue);
}

HandshakeState::~HandshakeState() {
  sodium_memzero(s_.priv.data(), s_.priv.size());
  sodium_memzero(e_.priv.data(), e_.priv.size());
  sodium_memzero(ck_.data(), ck_.size());
}

bool HandshakeState::my_turn() const {
  if (failed_ || msg_ >= 3) return false;
  // Even counts (0, 2) are initiator writes and 1 is the responder's; at 3 neither side writes.
  bool initiator_writes = msg_ % 2 == 0;
  return initiator_writes == (role_ == Role::initiator);
}

void HandshakeState::mix_hash(base::BytesView data) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, h_.data(), h_.size());
  crypto_hash_sha256_update(&st, data.data(), data.size());
  crypto_hash_sha256_final(&st, h_.data());
}

void HandshakeState::mix_key(base::BytesView ikm) {
  // Replacing cs_ resets the nonce to 0 under the new key.
  auto [ck, k] = hkdf2(ck_, ikm);
  ck_ = ck;
  cs_ = CipherState(k);
  sodium_memzero(k.data(), k.size());
}

base::Error HandshakeState::mix_dh(const Key32& priv, const Key32& pub) {
  Key32 shared;
  // libsodium refuses a low-order point (an all-zero result).
  if (crypto_scalarmult(shared.data(), priv.data(), pub.data()) != 0)
    return protocol_error("noise: invalid public key");
  mix_key(shared);
  sodium_memzero(shared.data(), shared.size());
  return {};
}

void HandshakeState::encrypt_and_hash(base::BytesView pt, base::Bytes& out) {
  size_t at = out.size();
  // Before the first DH mix (message 1) there is no key, so data goes out in clear but is still
  // hashed.
  if (!cs_.has_key()) {
    out.insert(out.end(), pt.begin(), pt.end());
  } else {
    out.resize(at + pt.size() + kTagLen);
    // A handshake uses a handful of nonces from a fresh key: this cannot fail.
    (void)cs_.encrypt(h_, pt, out.data() + at).ok();
  }
  // Hashes the bytes actually appended, ciphertext when keyed, which matches decrypt_and_hash
  // hashing ct.
  mix_hash(base::BytesView(out).subspan(at));
}

base::Error HandshakeState::decrypt_and_hash(base::BytesView ct, base::Bytes& out) {
  size_t at = out.size();
  if (!cs_.has_key()) {
    out.insert(out.end(), ct.begin(), ct.end());
  } else {
    if (ct.size() < kTagLen) return protocol_error("noise: handshake message too short");
    // Plaintext is the ciphertext minus its 16-byte tag.
    out.resize(at + ct.size() - kTagLen);
    BASE_TRY_ERR(cs_.decrypt(h_, ct, out.data() + at));
  }
  mix_hash(ct);
  return {};
}

base::Error HandshakeState::fail(base::Error e) {
  // Sticky: my_turn and read_message refuse every later step.
  failed_ = true;
  return e;
}

base::Result<base::Bytes> HandshakeState::write_message(base::BytesView payload) {
  if (!my_turn()) return fail(base::Error::make("noise: handshake message out of turn"));
  const Pattern& p = kXX[msg_];
  bool initiator = role_ == Role::initiator;
  base::Bytes out;
  // Largest layout: e (32), encrypted s (32 + 16), payload and its tag.
  out.reserve(2 * kKeyLen + kTagLen + payload.size() + kTagLen);
  for (int i = 0; i < p.n; ++i) {
    base::Error err;
    switch (p.toks[i]) {
      case Tok::e:
        out.insert(out.end(), e_.pub.begin(), e_.pub.end());
        mix_hash(e_.pub);
        break;
      case Tok::s:
        encrypt_and_hash(s_.pub, out);
        break;
      case Tok::ee:
        err = mix_dh(e_.priv, *re_);
        break;
      case Tok::es:
        // es always pairs the initiator's ephemeral key with the responder's static key, and each
        // side supplies its own private half.
        err = initiator ? mix_dh(e_.priv, *rs_) : mix_dh(s_.priv, *re_);
        break;
      case Tok::se:
        err = initiator ? mix_dh(s_.priv, *re_) : mix_dh(e_.priv, *rs_);
        break;
    }
    if (err) return fail(err);
  }
  encrypt_and_hash(payload, out);
  // Checked after building, so an oversized payload also fails the whole state.
  if (out.size() > kMaxMessage) return fail(base::Error::make("noise: handshake message too large"));
  ++msg_;
  return out;
}

base::Result<base::Bytes> HandshakeState::read_message(base::BytesView msg) {
  if (failed_ || msg_ >= 3 || my_turn()) return fail(base::Error::make("noise: handshake message out of turn"));
  if (msg.size() > kMaxMessage) return fail(protocol_error("noise: handshake message too large"));
  const Pattern& p = kXX[msg_];
  bool initiator = role_ == Role::initiator;
  base::Bytes payload;
  for (int i = 0; i < p.n; ++i) {
    base::Error err;
    switch (p.toks[i]) {
      case Tok::e: {
        // An e token needs 32 bytes; an empty or 31-byte message 1 fails here.
        if (msg.size() < kKeyLen) return fail(protocol_error("noise: handshake message too short"));
        Key32 k;
        std::memcpy(k.data(), msg.data(), kKeyLen);
        re_ = k;
        mix_hash(k);
        msg = msg.subspan(kKeyLen);
        break;
      }
      case Tok::s: {
        // 32 bytes in clear, or 48 once a key exists; in message 2 it is always 48 because ee ran
        // first.
        size_t len = kKeyLen + (cs_.has_key() ? kTagLen : 0);
        if (msg.size() < len) return fail(protocol_error("noise: handshake message too short"));
        base::Bytes k;
        err = decrypt_and_hash(msg.first(len), k);
        if (err) return fail(err);
        Key32 rs;
        std::memcpy(rs.data(), k.data(), kKeyLen);
        rs_ = rs;
        msg = msg.subspan(len);
        break;
      }
      case Tok::ee:
        err = mix_dh(e_.priv, *re_);
        break;
      case Tok::es:
        err = initiator ? mix_dh(e_.priv, *rs_) : mix_dh(s_.priv, *re_);
        break;
      case Tok::se:
        err = initiator ? mix_dh(s_.priv, *re_) : mix_dh(e_.priv, *rs_);
        break;
    }
    if (err) return fail(err);
  }
  // Whatever follows the tokens is the payload, carrying a tag when keyed.
  if (auto err = decrypt_and_hash(msg, payload)) return fail(err);
  ++msg_;
  return payload;
}

base::Result<HandshakeState::Ciphers> HandshakeState::split() const {
  if (!finished()) return base::Error::make("noise: handshake not finished");
  // Derived with empty input key material; k1 protects the initiator-to-responder direction.
  auto [k1, k2] = hkdf2(ck_, {});
  Ciphers c;
  // The first key encrypts what the initiator sends.
  if (role_ == Role::initiator) {
    c.send = CipherState(k1);
    c.recv = CipherState(k2);
  } else {
    c.send = CipherState(k2);
    c.recv = CipherState(k1);
  }
  sodium_memzero(k1.data(), k1.size());
  sodium_memzero(k2.data(), k2.size());
  return c;
}

}  // namespace p2p::noise
