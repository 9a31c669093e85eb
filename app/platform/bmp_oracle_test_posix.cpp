// ImageMagick as the oracle of the bitmap path: it writes BMP files of each
// kind other programs put on the clipboard; their 14-byte file header dropped,
// the bitmap goes through the clipboard's image reader (over the in-memory
// clipboard), and ImageMagick's compare must find the PNG's pixels equal to
// its own file's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "app/platform/clip_formats.h"
#include "app/platform/fake/clipboard.h"
#include "app/platform/win_clipboard.h"
#include "os/os.h"

namespace tarnel::platform {
namespace {

constexpr const char* kConvert = "/usr/bin/convert";
constexpr const char* kCompare = "/usr/bin/compare";

base::Bytes read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return base::Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

uint32_t u32(base::BytesView b, size_t o) { return b[o] | b[o + 1] << 8 | b[o + 2] << 16 | uint32_t(b[o + 3]) << 24; }

// What compare -metric AE prints: the number of pixels that differ.
std::string differing_pixels(const std::string& a, const std::string& b) {
  std::string cmd = std::string(kCompare) + " -metric AE '" + a + "' '" + b + "' null: 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct Variant {
  const char* name;
  const char* convert_args;  // between "rose:" and the output
  const char* coder;
  uint32_t header;
};

TEST(BmpOracle, ImageMagicksBitmapsKeepTheirOffsetAndPixels) {
  if (::access(kConvert, X_OK) != 0 || ::access(kCompare, X_OK) != 0) GTEST_SKIP() << "needs ImageMagick";
  auto dir = os::make_temp_dir("bmp-oracle-");
  ASSERT_TRUE(dir.ok());
  const std::string d = dir->string();
  const std::string alpha = "-alpha set -channel A -fx i/w +channel";
  const Variant variants[] = {
      {"24-bit", "-type TrueColor", "BMP3", 40},
      {"8-bit palette", "-colors 64 -type Palette -compress None", "BMP3", 40},
      {"4-bit palette", "-colors 16 -type Palette -compress None", "BMP3", 40},
      {"V5 with alpha", alpha.c_str(), "BMP", 124},
  };
  FakeClipApi api;
  WinClipboard clip(api);
  base::Bytes v5;
  std::string v5_path;
  auto through_clipboard = [&](const std::string& name, const base::Bytes& dib, const std::string& ref) {
    api.put({{kCfDib, "", dib}});
    auto png = clip.image_png();
    ASSERT_TRUE(png) << name;
    std::string out = d + "/out.png";
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    EXPECT_EQ(differing_pixels(ref, out), "0") << name;
  };
  for (const auto& v : variants) {
    std::string path = d + "/in.bmp";
    std::string cmd = std::string(kConvert) + " rose: " + v.convert_args + " " + v.coder + ":" + path;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    base::Bytes file = read_file(path);
    ASSERT_GT(file.size(), 54u) << v.name;
    base::Bytes dib(file.begin() + 14, file.end());
    ASSERT_EQ(u32(dib, 0), v.header) << v.name;
    EXPECT_EQ(dib_pixel_offset(dib), u32(file, 10)) << v.name;
    EXPECT_EQ(dib_to_bmp(dib), file) << v.name << ": the rebuilt file is ImageMagick's";
    through_clipboard(v.name, dib, path);
    if (v.header == 124) {
      v5 = dib;
      v5_path = d + "/v5.bmp";
      std::rename(path.c_str(), v5_path.c_str());
    }
  }
  ASSERT_FALSE(v5.empty());
  ASSERT_EQ(u32(v5, 16), 3u);  // bit fields, masks inside the header
  base::Bytes pixels(v5.begin() + 124, v5.end());

  // A V4 header: the V5 one cut to 108 bytes, the same pixels.
  base::Bytes v4(v5.begin(), v5.begin() + 108);
  v4[0] = 108;
  v4.insert(v4.end(), pixels.begin(), pixels.end());
  EXPECT_EQ(dib_pixel_offset(v4), 14u + 108);
  through_clipboard("V4 with alpha", v4, v5_path);

  // A 40-byte header with bit fields: the colour masks move after it. It has
  // no alpha mask, so it reads opaque.
  base::Bytes bf(v5.begin(), v5.begin() + 40);
  bf[0] = 40;
  bf.insert(bf.end(), v5.begin() + 40, v5.begin() + 52);
  bf.insert(bf.end(), pixels.begin(), pixels.end());
  EXPECT_EQ(dib_pixel_offset(bf), 66u);
  std::string opaque = d + "/opaque.png";
  ASSERT_EQ(std::system((std::string(kConvert) + " " + v5_path + " -alpha off " + opaque).c_str()), 0);
  through_clipboard("40-byte bit fields", bf, opaque);

  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
}

}  // namespace
}  // namespace tarnel::platform
