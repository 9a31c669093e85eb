// The status icons read back by ImageMagick: the drawn 32 × 32 pictures are
// written as PNG files and their pixels named by convert; the scaling's
// premultiplied alpha is checked on pictures convert makes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "app/model/test_jq.h"
#include "app/platform/image_codec.h"
#include "app/tray/tray.h"
#include "os/os.h"

namespace tarnel::app {
namespace {

using platform::Image;
using test::have_program;
using test::run_command;

struct Dir {
  std::filesystem::path path = *os::make_temp_dir("tray-icon-");
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::filesystem::path write_png(const Image& img, const std::filesystem::path& file) {
  auto png = platform::encode_png(img);
  EXPECT_TRUE(png.ok());
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  return file;
}

// ImageMagick's reading of one pixel, as "r,g,b,a" in 0-255.
std::string pixel(const std::filesystem::path& file, int x, int y) {
  return run_command("convert '" + file.string() + "' -format '%[fx:int(255*p{" + std::to_string(x) + "," +
                     std::to_string(y) + "}.r+0.5)],%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) +
                     "}.g+0.5)],%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) +
                     "}.b+0.5)],%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}.a+0.5)]' info: 2>&1");
}

const uint8_t* at(const Image& img, int x, int y) { return &img.rgba[(size_t(y) * size_t(img.width) + size_t(x)) * 4]; }

TEST(TrayIcon, DotsReadBackByImageMagick) {
  if (!have_program("convert")) GTEST_SKIP() << "needs ImageMagick's convert";
  Dir dir;
  auto base = status_base(status_picture());
  ASSERT_TRUE(base.ok()) << base.error().message();
  ASSERT_EQ(base->width, 32);
  ASSERT_EQ(base->height, 32);
  const Image ok = status_icon_of(*base, "ok"), warn = status_icon_of(*base, "warn");
  const auto ok_png = write_png(ok, dir.path / "ok.png"), warn_png = write_png(warn, dir.path / "warn.png");
  EXPECT_EQ(run_command("identify -format '%w×%h' '" + ok_png.string() + "'"), "32×32");

  EXPECT_EQ(pixel(ok_png, 25, 25), "52,199,89,255");
  EXPECT_EQ(pixel(warn_png, 25, 25), "255,159,10,255");
  // The dot reaches the right and bottom edges; the white ring around it is
  // cut there and shows only above and to the left.
  EXPECT_EQ(pixel(ok_png, 31, 25), "52,199,89,255");
  EXPECT_EQ(pixel(ok_png, 25, 31), "52,199,89,255");
  for (auto [x, y] : {std::pair{18, 25}, {25, 18}, {20, 21}})
    EXPECT_EQ(pixel(warn_png, x, y), "255,255,255,255") << x << "," << y;

  // Outside the white disc every pixel is the picture's own: nothing is drawn
  // past an edge onto the next row or elsewhere.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const int dx = x - 25, dy = y - 25;
      if (dx * dx + dy * dy <= 49) continue;
      ASSERT_EQ(std::memcmp(at(ok, x, y), at(*base, x, y), 4), 0) << x << "," << y;
    }
}

TEST(TrayIcon, ScalingLeavesAlphaPremultiplied) {
  if (!have_program("convert")) GTEST_SKIP() << "needs ImageMagick's convert";
  Dir dir;
  // Top half opaque blue, bottom half white with no alpha at all; and one
  // half-transparent colour all over.
  const auto halves = dir.path / "halves.png", veil = dir.path / "veil.png";
  ASSERT_EQ(run_command("convert -size 256x256 xc:'rgba(255,255,255,0)' -fill 'rgb(0,0,255)' -draw 'rectangle 0,0 "
                        "255,127' PNG32:'" + halves.string() + "' 2>&1"),
            "");
  ASSERT_EQ(run_command("convert -size 256x256 xc:'rgba(200,100,50,0.6)' PNG32:'" + veil.string() + "' 2>&1"), "");
  auto read = [](const std::filesystem::path& f) {
    std::ifstream in(f, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    return base::Bytes(s.begin(), s.end());
  };

  auto h = status_base(read(halves));
  ASSERT_TRUE(h.ok());
  struct Want {
    int y;
    uint8_t px[4];
  };
  // Rows away from the seam; the transparent white premultiplies to nothing.
  const Want rows[] = {{0, {0, 0, 255, 255}}, {12, {0, 0, 255, 255}}, {19, {0, 0, 0, 0}}, {31, {0, 0, 0, 0}}};
  for (const auto& w : rows)
    for (int x : {0, 15, 31}) {
      const uint8_t* p = at(*h, x, w.y);
      EXPECT_EQ(std::vector<int>(p, p + 4), std::vector<int>(w.px, w.px + 4)) << x << "," << w.y;
    }

  auto v = status_base(read(veil));
  ASSERT_TRUE(v.ok());
  // Alpha 153 (0.6): each channel times 153/255, rounded.
  const std::string want = pixel(veil, 100, 100);
  EXPECT_EQ(want, "200,100,50,153");
  for (auto [x, y] : {std::pair{0, 0}, {16, 16}, {31, 31}}) {
    const uint8_t* p = at(*v, x, y);
    EXPECT_EQ(std::vector<int>(p, p + 4), (std::vector<int>{120, 60, 30, 153})) << x << "," << y;
  }
}

}  // namespace
}  // namespace tarnel::app
