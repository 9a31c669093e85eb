// Peer ids: the multihash of a marshalled public key (identity multihash when it
// is 42 bytes or shorter, as for Ed25519; SHA-256 otherwise).
#pragma once

#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "p2p/crypto/keys.h"

namespace p2p {

class PeerId {
 public:
  PeerId() = default;  // empty: no peer
  static PeerId from_public_key(const PublicKey& k);
  // The binary multihash form.
  static base::Result<PeerId> from_bytes(base::BytesView mh);
  // Base58btc text ("12D3KooW…", "Qm…") or a CIDv1 with the libp2p-key codec
  // in multibase ("b…" base32 or "z…" base58).
  static base::Result<PeerId> parse(std::string_view text);

  bool empty() const { return bytes_.empty(); }
  const base::Bytes& bytes() const { return bytes_; }
  std::string to_string() const;  // base58btc
  // The public key when it is inlined (identity multihash), else none.
  std::optional<PublicKey> extract_public_key() const;
  bool matches(const PublicKey& k) const { return *this == from_public_key(k); }

  auto operator<=>(const PeerId&) const = default;

 private:
  base::Bytes bytes_;
};

}  // namespace p2p

template <>
struct std::hash<p2p::PeerId> {
  size_t operator()(const p2p::PeerId& p) const noexcept {
    return std::hash<std::string_view>()(std::string_view(
        reinterpret_cast<const char*>(p.bytes().data()), p.bytes().size()));
  }
};

template <>
struct fmt::formatter<p2p::PeerId> : fmt::formatter<std::string_view> {
  auto format(const p2p::PeerId& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.to_string(), ctx);
  }
};
