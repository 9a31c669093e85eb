// Text encodings of bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace base {

std::string hex_encode(BytesView b);  // lower case
Result<Bytes> hex_decode(std::string_view s);  // either case

std::string base64_std_encode(BytesView b);   // standard alphabet, padded
Result<Bytes> base64_std_decode(std::string_view s);
// Decodes into out, which ends up holding exactly the decoded bytes; its
// storage is reused when large enough, so a big field is decoded in place of
// being copied. On failure out is left empty.
Error base64_std_decode_into(std::string_view s, Bytes& out);
std::string base64_url_encode(BytesView b);   // URL-safe alphabet, unpadded
Result<Bytes> base64_url_decode(std::string_view s);

// Base32, unpadded. The standard alphabet (RFC 4648, upper case) and the
// alphabet "0123456789ABCDEFGHJKMNPQRSTVWXYZ".
std::string base32_std_encode(BytesView b);
Result<Bytes> base32_std_decode(std::string_view s);
std::string base32_crock_encode(BytesView b);
Result<Bytes> base32_crock_decode(std::string_view s);
// RFC 4648 lower-case alphabet, unpadded: the multibase "b" form of CIDs.
std::string base32_lower_encode(BytesView b);
Result<Bytes> base32_lower_decode(std::string_view s);

// Base58 with the Bitcoin alphabet (leading zero bytes as '1').
std::string base58_encode(BytesView b);
Result<Bytes> base58_decode(std::string_view s);

}  // namespace base
