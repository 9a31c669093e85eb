// The connecting code a user types on the other device, and the capabilities
// this node announces to its peers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace tarnel {

// The capability every build announces first.
inline constexpr const char* kCapClipReceipt = "clip_receipt";

// "7K3M-Q9TX-2HDA": 15 random bytes in base32 with the alphabet
// "0123456789ABCDEFGHJKMNPQRSTVWXYZ", the first 12 characters in three groups
// of four. Fails only when the random source does.
base::Result<std::string> new_connecting_code();
// The code of the given bytes (at least 8 of them).
std::string connecting_code_of(base::BytesView random);

// The alphabet of connecting codes.
inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// Whether text is a connecting code: twelve characters of the alphabet once
// blanks, tabs and hyphens are taken out and letters upper-cased.
bool is_connecting_code(std::string_view text);

// "clip_receipt" followed by local_caps.
std::vector<std::string> my_caps(const std::vector<std::string>& local_caps);

}  // namespace tarnel
