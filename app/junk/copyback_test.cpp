/*
 * Tests junk_copy_back, junk_detail and junk_open against a JunkRig store and a fake platform.
 * Copying a text or image scrap back is expected to put it on the fake clipboard, set the suppress
 * flag and record the text or the PNG's img_key. A missing image file or a shadow scrap must leave
 * the flags and the clipboard's sequence untouched. A long text is expected to go back whole while
 * its detail shows only the head. The files scrap's detail JSON is checked field by field, along
 * with what opening a text or files scrap does.
 */
#include "app/junk/copyback.h"

#include <gtest/gtest.h>

#include "app/junk/test_junk.h"
#include "app/platform/clip_formats.h"
#include "app/platform/fake/backend.h"

namespace tarnel::app {
namespace {

namespace fs = std::filesystem;
using test::JunkRig;

// Owns the storage a CopyMarks points into: view() hands out raw pointers, so a Marks must outlive
// every view passed to junk_copy_back.
struct Marks {
  std::mutex mu;
  bool suppress = false;
  std::optional<std::string> last_text;
  std::string last_img;
  CopyMarks view() { return CopyMarks{&mu, &suppress, &last_text, &last_img}; }
};

TEST(JunkCopyBack, WritesAndMarks) {
  JunkRig rig;
  platform::FakePlatform p;
  Marks m;
  auto& clip = p.clipboard();
  const auto text = *rig.store->get(rig.store->add_text("Mac", "héllo", 0));
  EXPECT_TRUE(junk_copy_back(text, clip, m.view()));
  EXPECT_EQ(clip.text(), "héllo");
  EXPECT_TRUE(m.suppress);
  EXPECT_EQ(m.last_text, "héllo");
  // Cleared so the image case below must set suppress again by itself.
  m.suppress = false;
  const auto png = test::test_png(3, 3);
  const auto img = *rig.store->get(rig.store->add_image_png("Mac", png, 0));
  EXPECT_TRUE(junk_copy_back(img, clip, m.view()));
  // The recorded image mark equals img_key of the very PNG bytes the store was given.
  EXPECT_EQ(m.last_img, platform::img_key(png));
  EXPECT_TRUE(m.suppress);
  // The image's file is gone: nothing is written and the next real change
  // is not taken for ours.
  fs::remove(img.path);
  m.suppress = false;
  // Taken before the failing copy; an equal sequence afterwards shows nothing reached the
  // clipboard.
  const uint32_t seq = clip.sequence();
  EXPECT_FALSE(junk_copy_back(img, clip, m.view()));
  EXPECT_FALSE(m.suppress);
  EXPECT_EQ(clip.sequence(), seq);
  // A shadow is fetched, not written.
  const auto sh = *rig.store->get(rig.store->add_shadow("Mac", "p", "o", "big", 1, false, 0));
  EXPECT_FALSE(junk_copy_back(sh, clip, m.view()));
  EXPECT_FALSE(m.suppress);
  EXPECT_EQ(clip.sequence(), seq);
}

// A long text goes back whole; its preview carries the head alone.
TEST(JunkCopyBack, ALongTextWholeOnTheClipboardItsHeadInTheDetail) {
  JunkRig rig;
  platform::FakePlatform p;
  Marks m;
  std::string text;
  while (text.size() <= kTextHeadBytes) text += "0123456789\n";
  const auto it = *rig.store->get(rig.store->add_text("Mac", text, 0));
  // Stops here if the text was not stored as a long text, since the checks below depend on its
  // payload file.
  ASSERT_FALSE(it.text_file.empty());
  EXPECT_TRUE(junk_copy_back(it, p.clipboard(), m.view()));
  EXPECT_EQ(p.clipboard().text(), text);
  EXPECT_EQ(m.last_text, text);
  const base::json d = junk_detail(*rig.store, it.id);
  // The text is ASCII, so text_head cuts at exactly kTextHeadBytes bytes and the detail shows that
  // head plus the ellipsis.
  EXPECT_EQ(d["text"], text.substr(0, kTextHeadBytes) + "…");
}

TEST(JunkCopyBack, DetailAndOpen) {
  JunkRig rig;
  platform::FakePlatform p;
  const fs::path folder = rig.store->dir() / "local-1";
  test::write_file(folder / "a.txt", "abc");
  fs::create_directories(folder / "sub");
  // "gone" is named but never created; the expected detail still lists it, as a plain entry of
  // size 0.
  const std::string files = rig.store->add_files(kThisPC.data(), folder, {"a.txt", "sub", "gone"}, 0);
  // An unknown id gives an object whose kind is empty and which has no other keys.
  EXPECT_EQ(base::dump_json(junk_detail(*rig.store, "nope")), "{\"kind\":\"\"}");
  EXPECT_EQ(base::dump_json(junk_detail(*rig.store, files)),
            "{\"kind\":\"files\",\"origin\":\"This PC\",\"text\":\"\",\"thumb\":\"\",\"preview\":\"a.txt, sub, gone\","
            "\"path\":" + base::dump_json(base::json(folder.string())) +
                ",\"files\":[{\"name\":\"a.txt\",\"dir\":false,\"size\":3},{\"name\":\"sub\",\"dir\":true,\"size\":0},"
                "{\"name\":\"gone\",\"dir\":false,\"size\":0}]}");
  const std::string text = rig.store->add_text("Mac", "t", 0);
  // Both calls are expected to return false. The fake shell is expected to record only the files
  // scrap's folder as opened.
  EXPECT_FALSE(junk_open(*rig.store, p.shell(), text));
  EXPECT_FALSE(junk_open(*rig.store, p.shell(), files));
  EXPECT_EQ(static_cast<platform::FakeShell&>(p.shell()).opened(), std::vector<std::string>{folder.string()});
}

}  // namespace
}  // namespace tarnel::app
