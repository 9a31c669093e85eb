#include "app/platform/image_codec.h"

#include <fmt/format.h>

#include <climits>
#include <cstring>

// clang-format off
#include "app/platform/stb_config.h"
#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>
// clang-format on

namespace tarnel::platform {

base::Error check_image_size(int64_t width, int64_t height, const ImageCap& cap) {
  if (width > cap.max_side || height > cap.max_side || uint64_t(width) * uint64_t(height) > cap.max_pixels)
    return base::Error::make(fmt::format("image too large: {}×{}", width, height));
  return {};
}

bool is_png(base::BytesView data) {
  static constexpr uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return data.size() >= 8 && std::memcmp(data.data(), kSig, 8) == 0;
}

namespace {

uint32_t be32(base::BytesView b, size_t o) { return base::get_be32(b.data() + o); }
uint32_t le32(base::BytesView b, size_t o) {
  return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24;
}

// The dimensions a PNG, GIF or BMP header claims, read here because stb's
// header reader gives up on large claims without saying what they were.
bool claimed_size(base::BytesView d, int64_t& w, int64_t& h) {
  if (is_png(d) && d.size() >= 24) {
    w = be32(d, 16);
    h = be32(d, 20);
    return true;
  }
  if (d.size() >= 10 && d[0] == 'G' && d[1] == 'I' && d[2] == 'F') {
    w = d[6] | d[7] << 8;
    h = d[8] | d[9] << 8;
    return true;
  }
  if (d.size() >= 26 && d[0] == 'B' && d[1] == 'M' && le32(d, 14) >= 40) {
    w = static_cast<int32_t>(le32(d, 18));
    h = static_cast<int32_t>(le32(d, 22));
    if (h < 0) h = -h;
    return true;
  }
  return false;
}

}  // namespace

base::Result<Image> decode_image(base::BytesView data, const ImageCap& cap) {
  if (data.empty() || data.size() > size_t(INT_MAX)) return base::Error::make("image: no data");
  // The header alone first: the cap holds before the decoder makes its buffer.
  int64_t cw = 0, ch = 0;
  if (claimed_size(data, cw, ch)) {
    if (auto err = check_image_size(cw, ch, cap)) return err;
  }
  int w = 0, h = 0, n = 0;
  const auto* p = reinterpret_cast<const stbi_uc*>(data.data());
  const int len = static_cast<int>(data.size());
  if (!stbi_info_from_memory(p, len, &w, &h, &n)) {
    const char* why = stbi_failure_reason();
    return base::Error::make(fmt::format("image: {}", why ? why : "unknown format"));
  }
  // stb's header reader gives a top-down BMP's height as stored, negative;
  // its decoder reads such a file the right way up.
  if (h < 0 && data.size() >= 2 && data[0] == 'B' && data[1] == 'M') h = -h;
  if (w <= 0 || h <= 0) return base::Error::make(fmt::format("image: {}×{} pixels", w, h));
  if (auto err = check_image_size(w, h, cap)) return err;
  stbi_uc* pixels = stbi_load_from_memory(p, len, &w, &h, &n, 4);
  if (!pixels) {
    const char* why = stbi_failure_reason();
    return base::Error::make(fmt::format("image: {}", why ? why : "can't decode"));
  }
  Image img;
  img.width = w;
  img.height = h;
  img.rgba.assign(pixels, pixels + size_t(w) * size_t(h) * 4);
  stbi_image_free(pixels);
  return img;
}

base::Result<base::Bytes> encode_png(const Image& image) {
  if (image.empty()) return base::Error::make("png: empty image");
  base::Bytes out;
  auto sink = [](void* ctx, void* data, int size) {
    auto* o = static_cast<base::Bytes*>(ctx);
    const auto* b = static_cast<const uint8_t*>(data);
    o->insert(o->end(), b, b + size);
  };
  if (!stbi_write_png_to_func(sink, &out, image.width, image.height, 4, image.rgba.data(), image.width * 4))
    return base::Error::make("png: can't encode");
  return out;
}

Image resize_catmull_rom(const Image& image, int width, int height) {
  Image out;
  if (image.empty() || width < 1 || height < 1) return out;
  out.width = width;
  out.height = height;
  out.rgba.resize(size_t(width) * size_t(height) * 4);
  if (!stbir_resize_uint8_generic(image.rgba.data(), image.width, image.height, image.width * 4, out.rgba.data(), width,
                                  height, width * 4, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                                  STBIR_COLORSPACE_LINEAR, nullptr))
    return Image{};
  return out;
}

}  // namespace tarnel::platform
