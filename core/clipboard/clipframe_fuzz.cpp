// Fuzzes the clipboard frame's body: read whole (decode_clip_item) and read
// in pieces as it arrives (ClipFrameReader, the pieces cut where the input's
// first bytes say), any body gives the same item or the same first error;
// an item read is written again (ClipBody, copied out in pieces) to a body
// that reads back to it.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/clipboard/clipframe.h"

namespace {

bool same(const base::Result<tarnel::ClipboardItem>& a, const base::Result<tarnel::ClipboardItem>& b) {
  if (a.ok() != b.ok()) return false;
  if (a) return *a == *b;
  return a.error().message() == b.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t a = data[0], b = data[1];
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  auto whole = tarnel::decode_clip_item(body);

  tarnel::ClipFrameReader r(body.size());
  // Pieces of 1 to 256 bytes, their lengths drawn from a small generator.
  uint32_t x = a * 257u + b + 1;
  for (size_t at = 0; at < body.size();) {
    x = x * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(body.size() - at, 1 + ((x >> 16) & (a & 1 ? 255 : 7)));
    r.feed(body.substr(at, n));
    at += n;
  }
  if (!same(r.finish(), whole)) std::abort();

  if (whole) {
    const tarnel::ClipBody out(*whole);
    const std::string s = out.str();
    std::string pieces(out.size(), '\0');
    for (size_t at = 0, n = 1 + b % 13; at < out.size(); at += n) out.copy(at, pieces.data() + at, std::min(n, out.size() - at));
    if (pieces != s || s != tarnel::encode_clip_item(*whole)) std::abort();
    auto back = tarnel::decode_clip_item(s);
    if (!back || !(*back == *whole)) std::abort();
  }
  return 0;
}
