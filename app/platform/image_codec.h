// Image helpers shared by the clipboard, the clipboard history and the tray:
// decoding PNG, JPEG, GIF (first frame) and BMP under a size cap, encoding
// PNG, and a Catmull-Rom resize. Built on stb and zlib.
//
// The cap is checked on the dimensions the file's header names, before any
// pixel buffer is made: a header naming 100,000 × 100,000 pixels costs nothing.
// A PNG is decoded here a row at a time (zlib), straight into the Image: a
// decode holds its output and a few rows, and data inflating past what its
// header's pixels take (plus 64 KiB) or short of it is refused, costing no
// more than what it held. JPEG, GIF and BMP are stb's, their pixels moved into
// the Image page by page, never held twice. At most kMaxDecodes decodes run at
// once in the process; others wait for one to end (or, try_decode_image, do
// not run).
#pragma once

#include <cstdint>
#include <optional>

#include "app/platform/image.h"
#include "base/bytes.h"
#include "base/result.h"

namespace tarnel::platform {

inline constexpr int kMaxDecodes = 2;

struct ImageCap {
  int max_side = 16384;                // pixels, width and height each
  uint64_t max_pixels = 100'000'000;   // width × height
};

// Refuses dimensions past the cap ("image too large: W×H").
base::Error check_image_size(int64_t width, int64_t height, const ImageCap& cap = {});

// Decodes a PNG, JPEG, GIF or BMP file into RGBA pixels. Fails with
// "image too large: W×H" past the cap, else with the decoder's reason.
base::Result<Image> decode_image(base::BytesView data, const ImageCap& cap = {});
// decode_image without the wait: none while kMaxDecodes decodes run.
std::optional<base::Result<Image>> try_decode_image(base::BytesView data, const ImageCap& cap = {});
// One of the kMaxDecodes places, held for the object's life (waits for one):
// what a decode holds while it runs.
class DecodePlace {
 public:
  DecodePlace();
  ~DecodePlace();
  DecodePlace(const DecodePlace&) = delete;
  DecodePlace& operator=(const DecodePlace&) = delete;
};
// True when data starts with the PNG signature.
bool is_png(base::BytesView data);
// The PNG file of image (default settings). Fails for an empty image.
base::Result<base::Bytes> encode_png(const Image& image);
// image scaled to width × height with the Catmull-Rom filter (edges clamped,
// alpha weighted). Empty when either side is below 1 or the image is empty.
Image resize_catmull_rom(const Image& image, int width, int height);

}  // namespace tarnel::platform
