#include "core/pairing/pairingcode.h"

#include <sodium.h>

#include <array>

#include "base/encoding.h"

namespace tarnel {

std::string connectingCodeOf(base::BytesView random) {
  std::string s = base::base32_crock_encode(random);
  s.resize(12, '0');
  return s.substr(0, 4) + "-" + s.substr(4, 4) + "-" + s.substr(8, 4);
}

base::Result<std::string> newConnectingCode() {
  if (sodium_init() < 0) return base::Error::make("connecting code: random source unavailable");
  std::array<uint8_t, 15> b{};
  randombytes_buf(b.data(), b.size());
  return connectingCodeOf(b);
}

std::vector<std::string> myCaps(const std::vector<std::string>& localCaps) {
  std::vector<std::string> out;
  out.reserve(localCaps.size() + 1);
  out.emplace_back(kCapClipReceipt);
  out.insert(out.end(), localCaps.begin(), localCaps.end());
  return out;
}

}  // namespace tarnel
