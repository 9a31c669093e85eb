/*
 * Builds, validates, parses and prints peer ids, which are held as multihash bytes.
 * from_public_key inlines a short marshalled key under the identity code and hashes a longer one
 * with SHA-256. from_bytes accepts only those two shapes. parse turns a base58 bare multihash or a
 * multibase CIDv1 into bytes and hands them to from_bytes. extract_public_key can read a key back
 * only from an inlined id.
 */
#include "p2p/peer/peer_id.h"

#include <sodium.h>

#include "base/encoding.h"
#include "p2p/util/multiformats.h"
#include "p2p/util/varint.h"

namespace p2p {

namespace {

// Public keys that marshal to at most this many bytes are inlined.
constexpr size_t kMaxInlineKeyLen = 42;
// Longer texts are no peer id of ours and would only cost decoding time.
constexpr size_t kMaxTextLen = 512;

}  // namespace

PeerId PeerId::from_public_key(const PublicKey& k) {
  const base::Bytes pk = k.marshal();
  PeerId id;
  // For example, a 36-byte marshalled key gives the identity code, the length 36 and the 36 key
  // bytes. A 43-byte key gives the sha2-256 code, 32 and the 32-byte digest.
  if (pk.size() <= kMaxInlineKeyLen) {
    uvarint_append(id.bytes_, kMultihashIdentity);
    uvarint_append(id.bytes_, pk.size());
    id.bytes_.insert(id.bytes_.end(), pk.begin(), pk.end());
  } else {
    uvarint_append(id.bytes_, kMultihashSha256);
    uvarint_append(id.bytes_, crypto_hash_sha256_BYTES);
    // The digest is written in place after the two varints, so the buffer must be resized before
    // hashing into it.
    const size_t at = id.bytes_.size();
    id.bytes_.resize(at + crypto_hash_sha256_BYTES);
    crypto_hash_sha256(id.bytes_.data() + at, pk.data(), pk.size());
  }
  return id;
}

base::Result<PeerId> PeerId::from_bytes(base::BytesView mh) {
  if (mh.empty()) return base::Error::make("empty peer id");
  auto h = multihash_decode(mh);
  if (!h) return base::wrap("invalid peer id", h.error());
  if (h->code == kMultihashSha256) {
    if (h->digest.size() != crypto_hash_sha256_BYTES)
      return base::errorf("invalid peer id: sha2-256 digest of {} bytes", h->digest.size());
  } else if (h->code == kMultihashIdentity) {
    // Longer keys are hashed, so no peer id inlines more than this.
    if (h->digest.empty() || h->digest.size() > kMaxInlineKeyLen)
      return base::errorf("invalid peer id: identity digest of {} bytes", h->digest.size());
  } else {
    return base::errorf("invalid peer id: unsupported multihash code {:#x}", h->code);
  }
  PeerId id;
  // The input is stored exactly as given, not re-encoded.
  id.bytes_.assign(mh.begin(), mh.end());
  return id;
}

base::Result<PeerId> PeerId::parse(std::string_view text) {
  if (text.empty()) return base::Error::make("failed to parse peer ID: empty text");
  // Both length checks run before any decoding, so an overlong text costs no base58 or multibase
  // work.
  if (text.size() > kMaxTextLen) return base::Error::make("failed to parse peer ID: text too long");
  auto fail = [](const base::Error& e) { return base::wrap("failed to parse peer ID", e); };
  // A bare base58btc multihash: "Qm…" (sha2-256) or "1…" (identity).
  if (text.starts_with("Qm") || text.starts_with('1')) {
    auto b = base::base58_decode(text);
    if (!b) return fail(b.error());
    auto id = from_bytes(*b);
    if (!id) return fail(id.error());
    return id;
  }
  // Otherwise a CIDv1 in multibase: <version 1><codec libp2p-key><multihash>.
  auto b = multibase_decode(text);
  if (!b) return fail(b.error());
  base::BytesView rest = *b;
  auto version = uvarint_decode(rest);
  if (!version) return fail(base::wrap("cid version", version.error()));
  if (version->first != 1) return fail(base::errorf("cid version {} is not 1", version->first));
  // uvarint_decode returns the value and the number of bytes it used. That count moves rest past
  // the version, then past the codec, leaving only the multihash for from_bytes.
  rest = rest.subspan(version->second);
  auto codec = uvarint_decode(rest);
  if (!codec) return fail(base::wrap("cid codec", codec.error()));
  if (codec->first != kCodecLibp2pKey)
    return fail(base::errorf("can't convert CID of codec {:#x} to a peer ID", codec->first));
  auto id = from_bytes(rest.subspan(codec->second));
  if (!id) return fail(id.error());
  return id;
}

// Prints the stored multihash bytes in base58, with no multibase prefix and no CID wrapper.
std::string PeerId::to_string() const { return base::base58_encode(bytes_); }

std::optional<PublicKey> PeerId::extract_public_key() const {
  auto h = multihash_decode(bytes_);
  // A sha2-256 id holds only a digest, so no key can be recovered from it. A failed multihash
  // decode or key unmarshal also gives nullopt.
  if (!h || h->code != kMultihashIdentity) return std::nullopt;
  auto k = PublicKey::unmarshal(h->digest);
  if (!k) return std::nullopt;
  return *k;
}

}  // namespace p2p
