// How the image helpers build stb: the four decoders the clipboard and the
// clipboard history take, and no file access of its own. stb's own dimension
// limit stays its default, so that its header reader reports what a file
// claims and image_codec.cpp's cap refuses it.
#pragma once

#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_WRITE_NO_STDIO
