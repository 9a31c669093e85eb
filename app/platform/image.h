// A picture as the platform layer takes it: width × height pixels, 4 bytes each
// in red, green, blue, alpha order (straight alpha), rows top to bottom.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnel::platform {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes

  bool empty() const { return width <= 0 || height <= 0 || rgba.size() != size_t(width) * size_t(height) * 4; }
};

}  // namespace tarnel::platform
