// Awkward pictures made by ImageMagick's convert at test time, received as an
// image and as an image file: each keeps its scrap, and its thumbnail is one
// that ImageMagick's identify reads as a PNG at most 256 pixels on its longer
// side (or there is none where the picture does not decode).
#include <gtest/gtest.h>

#include <fstream>

#include "app/junk/test_junk.h"
#include "app/model/test_jq.h"
#include "base/encoding.h"
#include "base/statefile.h"

namespace tarnel::app {
namespace {

namespace fs = std::filesystem;
using test::JunkRig;
using test::run_command;
using test::have_program;


// identify's "format width height" of the thumbnail a data URI holds.
std::string identify_thumb(const std::string& uri, const fs::path& scratch) {
  const std::string prefix = "data:image/png;base64,";
  if (uri.rfind(prefix, 0) != 0) return "not a PNG data URI: " + uri.substr(0, 40);
  auto png = base::base64_std_decode(uri.substr(prefix.size()));
  if (!png) return "not base64";
  const fs::path f = scratch / "thumb.bin";
  std::ofstream(f, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  return run_command("identify -format '%m %w %h' '" + f.string() + "' 2>&1");
}

// A BMP stored top-down: the height in its header negated.
void make_top_down(const fs::path& bmp) {
  std::fstream f(bmp, std::ios::binary | std::ios::in | std::ios::out);
  f.seekg(22);
  int32_t h = 0;
  f.read(reinterpret_cast<char*>(&h), 4);
  h = -h;
  f.seekp(22);
  f.write(reinterpret_cast<const char*>(&h), 4);
}

TEST(JunkThumb, AwkwardPicturesFromImageMagick) {
  if (!have_program("convert") || !have_program("identify")) GTEST_SKIP() << "needs ImageMagick's convert and identify";
  struct Case {
    const char* name;  // the file's name, its extension the format
    const char* convert;
    const char* thumb;  // identify's answer; "" when it may be missing (a format some decoders refuse)
  } cases[] = {
      {"16-bit.png", "-size 300x200 gradient:red-blue -depth 16 PNG48:", "PNG 256 170"},
      {"palette.png", "-size 300x200 gradient:red-blue -colors 16 PNG8:", "PNG 256 170"},
      {"grey-alpha.png",
       "-size 300x200 gradient:white-black -alpha set -channel A -evaluate set 50% +channel "
       "-define png:color-type=4 ",
       "PNG 256 170"},
      {"interlaced.png", "-size 300x200 gradient:red-blue -interlace PNG ", "PNG 256 170"},
      {"one-pixel.png", "-size 1x1 xc:red PNG24:", "PNG 1 1"},
      {"very-wide.png", "-size 16000x2 gradient:red-blue PNG24:", "PNG 256 1"},
      {"very-tall.png", "-size 3x16000 gradient:red-blue PNG24:", "PNG 1 256"},
      {"progressive.jpg", "-size 300x200 gradient:red-blue -depth 8 -interlace JPEG ", "PNG 256 170"},
      {"cmyk.jpg", "-size 300x200 gradient:red-blue -depth 8 -colorspace CMYK ", ""},
      {"animated.gif", "-size 300x200 -delay 10 xc:red xc:blue -loop 0 ", "PNG 256 170"},
      {"24-bit.bmp", "-size 300x200 gradient:red-blue -depth 8 -type TrueColor BMP3:", "PNG 256 170"},
      {"32-bit.bmp", "-size 300x200 gradient:red-blue -depth 8 -alpha set -channel A -evaluate set 50% +channel BMP:",
       "PNG 256 170"},
      {"top-down.bmp", "-size 300x200 gradient:red-blue -depth 8 -type TrueColor BMP3:", "PNG 256 170"},
  };
  JunkRig rig;
  const fs::path made = rig.state / "made";
  fs::create_directories(made);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = made / c.name;
    ASSERT_EQ(run_command(std::string("convert ") + c.convert + "'" + file.string() + "' 2>&1"), "");
    if (std::string_view(c.name) == "top-down.bmp") make_top_down(file);
    auto bytes = base::read_file(file);
    ASSERT_TRUE(bytes);

    // As an image item: bytes that decode as no PNG still keep their scrap.
    const std::string image_id = rig.store->add_image_png("Test Mac", *bytes, 24);
    ASSERT_FALSE(image_id.empty());
    auto image = rig.store->get(image_id);
    ASSERT_TRUE(image);
    EXPECT_TRUE(fs::exists(image->path));
    // As a received file with the picture's name.
    const fs::path folder = rig.state / "junk" / (std::string("from-Test Mac-") + c.name);
    fs::create_directories(folder);
    fs::copy_file(file, folder / c.name);
    const std::string files_id = rig.store->add_files("Test Mac", folder, {c.name}, 24);
    ASSERT_FALSE(files_id.empty());
    auto files = rig.store->get(files_id);
    ASSERT_TRUE(files);

    for (const JunkItem* it : {&*image, &*files}) {
      SCOPED_TRACE(it->kind);
      if (*c.thumb == 0 && it->thumb.empty()) continue;
      const std::string got = identify_thumb(it->thumb, rig.state);
      // Where it may be missing, when it is there it is the size of the others.
      EXPECT_EQ(got, *c.thumb ? c.thumb : "PNG 256 170");
    }
  }
  // Every scrap is in the list and in junk.json.
  EXPECT_EQ(rig.store->items().size(), 2 * std::size(cases));
  if (test::have_jq()) {
    EXPECT_EQ(test::jq("length", rig.json()), std::to_string(2 * std::size(cases)));
  }
}

}  // namespace
}  // namespace tarnel::app
