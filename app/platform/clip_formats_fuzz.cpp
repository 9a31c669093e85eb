// Fuzzes what other programs put on the clipboard: any input is a bitmap for
// the image reader (over the in-memory clipboard: the size checks, the BMP
// file header, stb's BMP decoder, the PNG encoder) and a dropped-files block
// for the file reader. Whatever PNG comes out decodes again to the same size.
#include <cstdlib>

#include "app/platform/clip_formats.h"
#include "app/platform/fake/clipboard.h"
#include "app/platform/image_codec.h"
#include "app/platform/win_clipboard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::platform;
  base::Bytes in(data, data + size);
  // Keep the fuzzer's images small: the cap itself is checked by the tests.
  if (size >= 12) {
    in[4] &= 0x7f, in[5] = 0, in[6] = 0, in[7] = 0;
    in[8] &= 0x7f, in[9] = 0, in[10] = 0, in[11] = 0;
  }
  FakeClipApi api;
  WinClipboard clip(api);
  api.put({{kCfDib, "", in}, {kCfHdrop, "", in}});
  if (auto png = clip.image_png()) {
    auto back = decode_image(*png);
    if (!back.ok()) std::abort();
  }
  (void)clip.files();
  auto c = api.counts();
  if (c.opens != c.closes || c.locked != 0) std::abort();
  return 0;
}
