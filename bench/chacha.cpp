// The single-core ceiling for a Noise channel: libsodium's ChaCha20-Poly1305
// (IETF) sealing 1 GiB in 65519-byte frames, as Noise transport frames are.
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <vector>

int main() {
  if (sodium_init() < 0) return 1;
  // The loop seals whole frames until done reaches kTotal, so it seals one partly past 1 GiB.
  constexpr size_t kFrame = 65519, kTotal = size_t{1} << 30;
  // out has room for the 16-byte Poly1305 tag after each sealed frame.
  std::vector<unsigned char> key(crypto_aead_chacha20poly1305_ietf_KEYBYTES), in(kFrame), out(kFrame + 16);
  randombytes_buf(key.data(), key.size());
  randombytes_buf(in.data(), in.size());
  unsigned char nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {0};
  auto t0 = std::chrono::steady_clock::now();
  uint64_t n = 0;
  for (size_t done = 0; done < kTotal; done += kFrame, ++n) {
    // The frame count goes little-endian into bytes 4 to 11 of the 12-byte nonce, so no two frames
    // share a nonce under the one key.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(n >> (8 * i));
    unsigned long long olen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &olen, in.data(), kFrame, nullptr, 0, nullptr, nonce,
                                              key.data());
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The rate is in MB of 10^6 bytes a second.
  std::printf("{\"bytes\":%zu,\"seconds\":%.3f,\"mbps\":%.1f}\n", kTotal, secs, kTotal / 1e6 / secs);
  return 0;
}
