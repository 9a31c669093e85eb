#include "app/platform/win_clipboard.h"

#include <gtest/gtest.h>

#include "app/platform/clip_formats.h"
#include "app/platform/fake/clipboard.h"
#include "app/platform/image_codec.h"
#include "base/encoding.h"

namespace tarnel::platform {
namespace {

using namespace std::chrono_literals;

Image picture(int w, int h) {
  Image img;
  img.width = w;
  img.height = h;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.rgba.insert(img.rgba.end(), {uint8_t(40 * x), uint8_t(60 * y), 200, 255});
  return img;
}

base::Bytes le16_text(std::u16string_view s) {
  base::Bytes b;
  for (char16_t u : s) b.insert(b.end(), {uint8_t(u), uint8_t(u >> 8)});
  return b;
}

struct Clip : ::testing::Test {
  FakeClipApi api;
  std::vector<std::string> lines;
  WinClipboard clip{api, [this](const std::string& l) { lines.push_back(l); }};

  // The rules that hold after every operation, whatever happened in it.
  void expect_balanced(const char* what) {
    auto c = api.counts();
    EXPECT_FALSE(api.is_open()) << what;
    EXPECT_EQ(c.opens, c.closes) << what;
    EXPECT_EQ(c.allocs, c.frees + c.owned) << what << ": a block was neither freed nor handed over";
    EXPECT_EQ(c.wrong_frees, 0) << what;
    EXPECT_EQ(c.locked, 0) << what;
  }
};

TEST_F(Clip, TextRoundTripsAndEndsAtTheBlockWithoutAZero) {
  ASSERT_TRUE(clip.set_text("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_EQ(base::hex_encode(*api.contents(kCfUnicodeText)), "6800e9006c006c006f0020003dd800de0000");
  EXPECT_EQ(clip.text(), "h\xC3\xA9llo \xF0\x9F\x98\x80");

  // Another program's text without its zero: the read stops at the block.
  api.put({{kCfUnicodeText, "", le16_text(u"hi")}});
  EXPECT_EQ(clip.text(), "hi");
  // Up to the first zero, when there is one.
  api.put({{kCfUnicodeText, "", le16_text(std::u16string(u"ab\0cd", 5))}});
  EXPECT_EQ(clip.text(), "ab");
  // An odd byte at the end is no unit.
  api.put({{kCfUnicodeText, "", {'x', 0, 'y'}}});
  EXPECT_EQ(clip.text(), "x");
  // Empty text reads as none, and so does no text.
  api.put({{kCfUnicodeText, "", {0, 0}}});
  EXPECT_EQ(clip.text(), std::nullopt);
  api.put({{kCfDib, "", base::Bytes(40, 0)}});
  EXPECT_EQ(clip.text(), std::nullopt);
  // A zero character can't be written; the clipboard keeps what it had.
  EXPECT_FALSE(clip.set_text(std::string("a\0b", 3)));
  EXPECT_TRUE(api.contents(kCfDib));
  expect_balanced("text");
}

TEST_F(Clip, FileListMatchesTheBlockByteForByteAndReadsBack) {
  ASSERT_TRUE(clip.set_files({"C:\\Users\\me\\a.txt", "C:\\Users\\me\\\xF0\x9F\x93\x81 folder"}));
  std::u16string a = u"C:\\Users\\me\\a.txt";
  std::u16string b = u"C:\\Users\\me\\\U0001F4C1 folder";
  base::Bytes want = *base::hex_decode("1400000000000000000000000000000001000000");
  for (const auto* p : {&a, &b}) {
    auto t = le16_text(*p);
    want.insert(want.end(), t.begin(), t.end());
    want.insert(want.end(), {0, 0});
  }
  want.insert(want.end(), {0, 0});
  EXPECT_EQ(*api.contents(kCfHdrop), want);
  auto back = clip.files();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<std::string>{"C:\\Users\\me\\a.txt", "C:\\Users\\me\\\xF0\x9F\x93\x81 folder"}));

  // An empty list fails without opening the clipboard.
  int tries = api.counts().open_tries;
  EXPECT_FALSE(clip.set_files({}));
  EXPECT_EQ(api.counts().open_tries, tries);
  // A block without entries reads as none, and so does a list that is not
  // ended inside its block (the reader stays within the block's size).
  for (const char* block : {"14000000000000000000000000000000010000000000",
                            "1400000000000000000000000000000001000000" "43003a005c006100",
                            "1400000000000000000000000000000001000000" "43003a005c0061000000"}) {
    api.put({{kCfHdrop, "", *base::hex_decode(block)}});
    EXPECT_EQ(clip.files(), std::nullopt) << block;
  }
  expect_balanced("files");
}

TEST_F(Clip, ImageReaderPrefersPngOverEightBytesThenTheBitmap) {
  Image img = picture(3, 2);
  base::Bytes dib = bmp_file(img);
  dib.erase(dib.begin(), dib.begin() + 14);

  // More than 8 bytes of "PNG" are returned as stored, not decoded.
  base::Bytes nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  api.put({{0, "PNG", nine}, {kCfDib, "", dib}});
  EXPECT_EQ(clip.image_png(), nine);
  EXPECT_EQ(lines, (std::vector<std::string>{"clipimg: formats = [PNG CF#8]", "clipimg: using PNG format (9 bytes)"}));

  // 8 bytes are not a PNG: the bitmap is converted instead.
  lines.clear();
  api.put({{kCfUnicodeText, "", {0, 0}}, {0, "PNG", base::Bytes(8, 1)}, {kCfDib, "", dib}});
  auto png = clip.image_png();
  ASSERT_TRUE(png);
  auto back = decode_image(*png);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->rgba, img.rgba);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "clipimg: formats = [CF#13 PNG CF#8]");
  EXPECT_EQ(lines[1], "clipimg: CF_DIB → PNG (" + std::to_string(png->size()) + " bytes)");

  // A bitmap under 40 bytes is no image.
  lines.clear();
  api.put({{kCfDib, "", base::Bytes(39, 0)}});
  EXPECT_EQ(clip.image_png(), std::nullopt);
  EXPECT_EQ(lines.back(), "clipimg: no CF_DIB / PNG image present");
  api.put({});
  EXPECT_EQ(clip.image_png(), std::nullopt);
  EXPECT_EQ(lines.back(), "clipimg: no CF_DIB / PNG image present");
  EXPECT_EQ(lines[lines.size() - 2], "clipimg: formats = []");
  expect_balanced("image read");
}

TEST_F(Clip, BitmapsClaimingMoreThanTheyHoldAreRefusedAndLogged) {
  // 50,000 × 50,000 at 32 bits in a 40-byte block: about 10 GB if believed.
  base::Bytes huge(40, 0);
  huge[0] = 40;
  huge[4] = 0x50, huge[5] = 0xC3;  // 50,000
  huge[8] = 0x50, huge[9] = 0xC3;
  huge[12] = 1;
  huge[14] = 32;
  api.put({{kCfDib, "", huge}});
  EXPECT_EQ(clip.image_png(), std::nullopt);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "clipimg: bmp.Decode failed: image too large: 50000×50000");

  // Within the cap and holding every row (12.5 MB at 1 bit a pixel), but
  // 400 MB as RGBA.
  base::Bytes wide(40 + 8 + size_t(2048) * 6103, 0);
  wide[0] = 40;
  wide[5] = 0x40;                  // 16,384
  wide[8] = 0xD7, wide[9] = 0x17;  // 6,103
  wide[12] = 1;
  wide[14] = 1;
  api.put({{kCfDib, "", wide}});
  EXPECT_EQ(clip.image_png(), std::nullopt);
  EXPECT_EQ(lines.back(),
            "clipimg: bmp.Decode failed: bitmap of 16384×6103 pixels would take 399966208 bytes as RGBA, more than "
            "268435456");

  // Within the cap, but rows missing from the block.
  base::Bytes short_rows = bmp_file(picture(4, 4));
  short_rows.erase(short_rows.begin(), short_rows.begin() + 14);
  short_rows.resize(short_rows.size() - 1);
  api.put({{kCfDib, "", short_rows}});
  EXPECT_EQ(clip.image_png(), std::nullopt);
  EXPECT_EQ(lines.back().rfind("clipimg: bmp.Decode failed: bitmap of 4×4 pixels at 32 bits needs", 0), 0u)
      << lines.back();

  // A header stb can't read (52 bytes): its decode line, nothing else.
  base::Bytes odd(52 + 16, 0);
  odd[0] = 52, odd[4] = 2, odd[8] = 2, odd[12] = 1, odd[14] = 32, odd[16] = 3;
  api.put({{kCfDib, "", odd}});
  EXPECT_EQ(clip.image_png(), std::nullopt);
  EXPECT_EQ(lines.back().rfind("clipimg: bmp.Decode failed: ", 0), 0u) << lines.back();
  expect_balanced("bad bitmaps");
}

TEST_F(Clip, ImageWriterPutsA40ByteBitmapThatReadsBack) {
  Image img = picture(5, 3);
  auto png = *encode_png(img);
  ASSERT_TRUE(clip.set_image_png(png));
  auto dib = api.contents(kCfDib);
  ASSERT_TRUE(dib);
  EXPECT_EQ((*dib)[0], 40);
  EXPECT_EQ(dib->size(), 40u + 5 * 3 * 4);
  auto back = clip.image_png();
  ASSERT_TRUE(back);
  EXPECT_EQ(decode_image(*back)->rgba, img.rgba);
  // What isn't a PNG isn't written, and the clipboard isn't opened for it.
  int tries = api.counts().open_tries;
  EXPECT_FALSE(clip.set_image_png(dib_to_bmp(*dib)));
  EXPECT_FALSE(clip.set_image_png(base::BytesView(png).first(20)));
  EXPECT_EQ(api.counts().open_tries, tries);
  expect_balanced("image write");
}

TEST_F(Clip, HeldClipboardReadsNothingAndWritesFalseWithoutEmptyingIt) {
  api.put({{kCfUnicodeText, "", le16_text(std::u16string(u"keep\0", 5))}});
  api.hold(-1);
  struct Op {
    const char* what;
    std::function<bool()> run;  // true when it did read or write
    int tries;
    std::chrono::milliseconds slept;
  };
  auto png = *encode_png(picture(2, 2));
  const Op ops[] = {
      {"text", [&] { return clip.text().has_value(); }, 6, 90ms},
      {"files", [&] { return clip.files().has_value(); }, 6, 90ms},
      {"set text", [&] { return clip.set_text("new"); }, 6, 90ms},
      {"set files", [&] { return clip.set_files({"C:\\x"}); }, 6, 90ms},
      {"image", [&] { return clip.image_png().has_value(); }, 5, 100ms},
      {"set image", [&] { return clip.set_image_png(png); }, 1, 0ms},
  };
  for (const auto& op : ops) {
    auto before = api.counts();
    EXPECT_FALSE(op.run()) << op.what;
    auto after = api.counts();
    EXPECT_EQ(after.open_tries - before.open_tries, op.tries) << op.what;
    EXPECT_EQ(after.slept - before.slept, op.slept) << op.what;
    EXPECT_EQ(after.empties, 0) << op.what;
    expect_balanced(op.what);
  }
  EXPECT_EQ(lines.back(), "clipimg: OpenClipboard failed");
  api.hold(0);
  EXPECT_EQ(clip.text(), "keep");

  // Held for fewer tries than the retries: the operation goes through.
  api.hold(5);
  EXPECT_TRUE(clip.set_text("late"));
  EXPECT_EQ(clip.text(), "late");
  expect_balanced("short hold");
}

TEST_F(Clip, EveryFailedWriteFreesItsBlockAndClosesTheClipboard) {
  auto png = *encode_png(picture(2, 2));
  struct Write {
    const char* what;
    std::function<bool()> run;
  };
  const Write writes[] = {
      {"text", [&] { return clip.set_text("x"); }},
      {"files", [&] { return clip.set_files({"C:\\x"}); }},
      {"image", [&] { return clip.set_image_png(png); }},
  };
  enum Fault { kNone, kAlloc, kLock, kSet, kBusy };
  for (const auto& w : writes) {
    for (Fault f : {kNone, kAlloc, kLock, kSet, kBusy}) {
      api.fail_alloc = f == kAlloc;
      api.fail_lock = f == kLock;
      api.fail_set_data = f == kSet;
      api.hold(f == kBusy ? -1 : 0);
      uint32_t seq = api.sequence();
      bool ok = w.run();
      api.hold(0);
      EXPECT_EQ(ok, f == kNone) << w.what << " fault " << f;
      if (ok) {
        EXPECT_GT(api.sequence(), seq) << w.what;  // each write raises the sequence number
      }
      expect_balanced(w.what);
    }
  }
  api.fail_alloc = api.fail_lock = api.fail_set_data = false;
  // Reads that fail to lock close the clipboard too.
  api.put({{kCfUnicodeText, "", le16_text(u"t")}, {0, "PNG", base::Bytes(20, 1)}, {kCfHdrop, "", *drop_files_block({"C:\\a"})}});
  api.fail_lock = true;
  EXPECT_EQ(clip.text(), std::nullopt);
  EXPECT_EQ(clip.image_png(), std::nullopt);
  api.fail_lock = false;
  expect_balanced("failed locks");
}

TEST_F(Clip, SequenceAndChangeCallback) {
  int changes = 0;
  clip.set_on_change([&] { ++changes; });
  api.set_sequence(41);
  EXPECT_EQ(clip.sequence(), 41u);
  EXPECT_EQ(clip.sequence(), 41u);  // no change, same number
  ASSERT_TRUE(clip.set_text("a"));
  uint32_t after_text = clip.sequence();
  EXPECT_GT(after_text, 41u);
  EXPECT_EQ(changes, 1);
  api.put({{kCfUnicodeText, "", le16_text(u"b")}});
  EXPECT_GT(clip.sequence(), after_text);
  EXPECT_EQ(changes, 2);
  // Reading changes nothing.
  uint32_t seq = clip.sequence();
  (void)clip.text();
  (void)clip.image_png();
  EXPECT_EQ(clip.sequence(), seq);
  EXPECT_EQ(changes, 2);
  clip.set_on_change(nullptr);
  ASSERT_TRUE(clip.set_text("c"));
  EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace tarnel::platform
