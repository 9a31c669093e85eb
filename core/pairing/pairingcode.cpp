#include "core/pairing/pairingcode.h"

#include <sodium.h>

#include <array>

#include "base/encoding.h"
#include "core/pairing/pairing.h"

namespace tarnel {

std::string connecting_code_of(base::BytesView random) {
  std::string s = base::base32_crock_encode(random);
  s.resize(12, '0');
  return s.substr(0, 4) + "-" + s.substr(4, 4) + "-" + s.substr(8, 4);
}

base::Result<std::string> new_connecting_code() {
  if (sodium_init() < 0) return base::Error::make("connecting code: random source unavailable");
  std::array<uint8_t, 15> b{};
  randombytes_buf(b.data(), b.size());
  return connecting_code_of(b);
}

bool is_connecting_code(std::string_view text) {
  base::Bytes key = normalize_code(text);
  if (key.size() != 12) return false;
  for (uint8_t c : key)
    if (kCodeAlphabet.find(static_cast<char>(c)) == std::string_view::npos) return false;
  return true;
}

std::vector<std::string> my_caps(const std::vector<std::string>& local_caps) {
  std::vector<std::string> out;
  out.reserve(local_caps.size() + 1);
  out.emplace_back(kCapClipReceipt);
  out.insert(out.end(), local_caps.begin(), local_caps.end());
  return out;
}

}  // namespace tarnel
