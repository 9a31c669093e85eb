// How the image helpers build stb: the four decoders the clipboard and the
// clipboard history take, and no file access of its own. stb's own dimension
// limit stays its default, so that its header reader reports what a file
// claims and image_codec.cpp's cap refuses it. Its decoder's buffers come from
// image_codec.cpp's allocator (large ones are mapped pages of their own, so
// that the decoded pixels can be handed over page by page).
#pragma once

#include <cstddef>

#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_WRITE_NO_STDIO

namespace tarnel::platform {
void* stb_decoder_malloc(size_t size);
void* stb_decoder_realloc(void* p, size_t size);
void stb_decoder_free(void* p);
}  // namespace tarnel::platform

#define STBI_MALLOC(sz) ::tarnel::platform::stb_decoder_malloc(sz)
#define STBI_REALLOC(p, sz) ::tarnel::platform::stb_decoder_realloc(p, sz)
#define STBI_FREE(p) ::tarnel::platform::stb_decoder_free(p)
