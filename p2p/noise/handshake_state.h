// The Noise protocol framework's state objects for one concrete protocol,
// Noise_XX_25519_ChaChaPoly_SHA256 (X25519, ChaCha20-Poly1305 with the 64-bit
// little-endian nonce, SHA-256 with HMAC-based HKDF):
//
//   XX:  -> e
//        <- e, ee, s, es
//        -> s, se
//
// Plain code without I/O: the channel (noise.h) frames and sends what these
// produce, and the tests drive them with the published test vectors.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace p2p::noise {

inline constexpr std::string_view kNoiseProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr size_t kKeyLen = 32;   // DHLEN, HASHLEN and the cipher key length
inline constexpr size_t kTagLen = 16;   // Poly1305 tag after every ciphertext
inline constexpr size_t kMaxMessage = 65535;

using Key32 = std::array<uint8_t, kKeyLen>;

// An X25519 key pair.
struct KeyPair {
  Key32 priv{};
  Key32 pub{};

  static KeyPair generate();
  // The pair of a given private key (clamped by the scalar multiplication).
  static KeyPair from_private(const Key32& priv);
};

// A cipher key with its message counter. Encryption and decryption work in
// place when out is the input's own buffer.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Key32& k) : k_(k), has_key_(true) {}
  CipherState(const CipherState&) = default;
  CipherState& operator=(const CipherState&) = default;
  ~CipherState();

  bool has_key() const { return has_key_; }
  uint64_t nonce() const { return n_; }
  void set_nonce(uint64_t n) { n_ = n; }

  // Writes pt.size() + kTagLen bytes (ciphertext, tag) to out. Fails once the
  // counter reaches 2^64-1, which is never used.
  base::Error encrypt(base::BytesView ad, base::BytesView pt, uint8_t* out);
  // Writes ct.size() - kTagLen bytes to out. Fails on a short input, a bad tag
  // (the counter then stays) or an exhausted counter.
  base::Error decrypt(base::BytesView ad, base::BytesView ct, uint8_t* out);

 private:
  base::Error check_nonce() const;
  Key32 k_{};
  bool has_key_ = false;
  uint64_t n_ = 0;
};

// The XX handshake for one side. Messages alternate: the initiator writes
// messages 1 and 3 and reads 2; the responder the other way round. Any failure
// leaves the state unusable.
class HandshakeState {
 public:
  enum class Role { initiator, responder };

  // e is for tests with fixed ephemeral keys; normally a fresh one is drawn.
  HandshakeState(Role role, const KeyPair& s, base::BytesView prologue,
                 std::optional<KeyPair> e = std::nullopt);
  HandshakeState(const HandshakeState&) = delete;
  HandshakeState& operator=(const HandshakeState&) = delete;
  ~HandshakeState();

  Role role() const { return role_; }
  // True when the next step is write_message (false once finished).
  bool my_turn() const;
  bool finished() const { return msg_ == 3 && !failed_; }

  // The next handshake message carrying payload (encrypted where a key exists).
  base::Result<base::Bytes> write_message(base::BytesView payload);
  // Processes the peer's next message; returns its payload.
  base::Result<base::Bytes> read_message(base::BytesView msg);

  // The peer's static key, known after message 2 (initiator) or 3 (responder).
  const std::optional<Key32>& remote_static() const { return rs_; }
  const Key32& local_static() const { return s_.pub; }
  // h: binds the transcript; final once finished.
  const Key32& handshake_hash() const { return h_; }

  // After the handshake: the ciphers to send and to receive with on this side.
  struct Ciphers {
    CipherState send;
    CipherState recv;
  };
  base::Result<Ciphers> split() const;

 private:
  void mix_hash(base::BytesView data);
  void mix_key(base::BytesView ikm);
  base::Error mix_dh(const Key32& priv, const Key32& pub);
  void encrypt_and_hash(base::BytesView pt, base::Bytes& out);
  base::Error decrypt_and_hash(base::BytesView ct, base::Bytes& out);
  base::Error fail(base::Error e);

  Role role_;
  KeyPair s_, e_;
  std::optional<Key32> re_, rs_;
  Key32 ck_{}, h_{};
  CipherState cs_;
  int msg_ = 0;  // messages processed so far (0..3)
  bool failed_ = false;
};

}  // namespace p2p::noise
