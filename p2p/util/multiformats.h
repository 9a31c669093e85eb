// Multihash structure and multibase text, as peer ids, CIDs and certificate
// hashes in addresses use them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace p2p {

inline constexpr uint64_t kMultihashIdentity = 0x00;
inline constexpr uint64_t kMultihashSha256 = 0x12;
inline constexpr uint64_t kCodecLibp2pKey = 0x72;

struct MultihashView {
  uint64_t code = 0;
  base::BytesView digest;  // a view into the decoded bytes
};

// Checks the structure <code varint><length varint><digest of that length> and
// that nothing follows; the hash function is not checked.
base::Result<MultihashView> multihash_decode(base::BytesView mh);

// Multibase text: one prefix character naming the base, then the data. Decodes
// b/B (base32 lower/upper, unpadded), z (base58btc), f/F (hex), u/U (base64url
// without/with padding) and m/M (base64 without/with padding).
base::Result<base::Bytes> multibase_decode(std::string_view text);

enum class Multibase : char { base32 = 'b', base58btc = 'z', base64url = 'u' };
std::string multibase_encode(Multibase base, base::BytesView data);

}  // namespace p2p
