// The stb libraries' code, compiled once for the image helpers (image_codec.cpp)
// with the settings stb_config.h gives.
#include "app/platform/stb_config.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>
