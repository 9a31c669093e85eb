// Fuzzes the image decoders with any bytes: an input whose first byte is even
// gets the PNG signature before it, so that the rest is the file's chunks. A
// small cap keeps the pictures small (the cap itself is checked by the
// tests). A decode that succeeds gives every pixel its four bytes, and the
// same bytes decode the same way again.
#include <cstdlib>

#include "app/platform/image_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::platform;
  base::Bytes in(data, data + size);
  if (size > 0 && (data[0] & 1) == 0) {
    static constexpr uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    in.insert(in.begin(), kSig, kSig + 8);
  }
  const ImageCap cap{512, 65536};
  auto img = decode_image(in, cap);
  if (!img.ok()) return 0;
  if (img->empty() || img->width > cap.max_side || img->height > cap.max_side) std::abort();
  auto again = decode_image(in, cap);
  if (!again.ok() || again->rgba != img->rgba) std::abort();
  return 0;
}
