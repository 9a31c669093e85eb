#include "app/junk/received.h"

#include <gtest/gtest.h>

#include "app/junk/test_junk.h"
#include "base/statefile.h"

namespace tarnel::app {
namespace {

namespace fs = std::filesystem;
using test::JunkRig;

base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

ClipboardItem clip(std::string kind, std::string text = {}, base::Bytes data = {}, std::vector<ClipFile> files = {},
                   std::string from = {}) {
  ClipboardItem c;
  c.kind = std::move(kind);
  c.text = std::move(text);
  c.data = std::move(data);
  c.files = std::move(files);
  c.from = std::move(from);
  return c;
}

TEST(JunkReceived, SenderNameAsAFolderName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"A/B:C", "A-B-C"},
      {"A<B>|C", "A-B--C"},
      {"q\"?*\\x", "q----x"},
      {std::string("tab\tnul") + '\x01', "tab-nul-"},
      {"", "device"},
      {std::string(100, 'm'), std::string(64, 'm')},
      {"Zoë’s Mac", "Zoë’s Mac"},
  };
  for (const auto& c : cases) EXPECT_EQ(received_name_part(c.in), c.want) << c.in;
  // 64 characters, not bytes: a multi-byte name is not cut inside a character.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "é";
  EXPECT_EQ(received_name_part(wide), wide.substr(0, 128));
}

TEST(JunkReceived, FilesOfAnAwkwardlyNamedSenderAndOffers) {
  JunkRig rig;
  ClipboardItem item;
  item.kind = "files";
  item.from = "  A<B>|C  ";
  item.from_peer = "12D3peer";
  item.files = {{"a.txt", false, bytes("alpha"), "", 0},
                {"dir/b.txt", false, bytes("beta"), "", 0},
                {"big.iso", false, {}, "offer-1", 7'000'000'000},
                {"..", false, bytes("x"), "", 0},
                {"Movies", true, {}, "offer-2", 9}};
  const auto got = ingest_received(*rig.store, item, 0);
  EXPECT_EQ(got.origin, "A<B>|C");
  auto items = rig.store->items();
  ASSERT_EQ(items.size(), 3u);  // two shadows, then the files
  const auto& files = items[0];
  EXPECT_EQ(got.description, "a.txt, b.txt");
  EXPECT_EQ(files.kind, "files");
  EXPECT_EQ(files.names, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(files.ttl_hours, 24);
  EXPECT_EQ(files.xfer, "sent") << "the receipt's mark, not the shadow's";
  const fs::path folder = files.path;
  EXPECT_EQ(folder.parent_path(), rig.store->dir());
  EXPECT_EQ(folder.filename().string().substr(0, 11), "from-A-B--C");
  EXPECT_EQ(folder.filename().string().size(), 11u + 1 + 12);
  EXPECT_EQ(base::as_text(*base::read_file(folder / "a.txt")), "alpha");
  EXPECT_EQ(base::as_text(*base::read_file(folder / "b.txt")), "beta");
  EXPECT_EQ(items[1].shadow_id, "offer-2");
  EXPECT_TRUE(items[1].shadow_dir);
  EXPECT_EQ(items[1].xfer, "shadow");
  EXPECT_EQ(items[2].shadow_id, "offer-1");
  EXPECT_EQ(items[2].shadow_peer, "12D3peer");
  EXPECT_EQ(items[2].shadow_size, 7'000'000'000);
  EXPECT_EQ(items[2].preview, "big.iso");
  EXPECT_EQ(items[2].xfer, "shadow");
}

TEST(JunkReceived, WhatStoresNothing) {
  JunkRig rig;
  ClipboardItem text = clip("text", "hi");
  auto got = ingest_received(*rig.store, text, 5);
  EXPECT_EQ(got.origin, "your Mac");
  EXPECT_EQ(got.description, "hi");
  EXPECT_EQ(rig.store->items()[0].ttl_hours, 5);
  rig.store->add_text(kThisPC.data(), "mine", 0);
  // Nothing stored: no description of another scrap.
  for (const ClipboardItem& item :
       {clip("files", {}, {}, {{"..", false, bytes("x"), "", 0}}), clip("image"), clip("odd", "x"),
        clip("text", "  ")}) {
    SCOPED_TRACE(item.kind);
    got = ingest_received(*rig.store, item, 0);
    EXPECT_EQ(got.description, "");
    EXPECT_EQ(rig.store->items().size(), 2u);
  }
}

TEST(JunkReceived, AnImageClaimingHugeSizeKeepsItsScrap) {
  JunkRig rig;
  auto png = test::test_png(2, 2);
  // The header's width and height (big-endian, after "IHDR") become 100,000.
  for (size_t at : {16u, 20u}) {
    png[at] = 0x00;
    png[at + 1] = 0x01;
    png[at + 2] = 0x86;
    png[at + 3] = 0xA0;
  }
  ClipboardItem item = clip("image", {}, png, {}, "Mac");
  auto got = ingest_received(*rig.store, item, 0);
  EXPECT_EQ(got.description, "Image");
  auto it = rig.store->items().at(0);
  EXPECT_EQ(it.thumb, "");
  EXPECT_EQ(*base::read_file(it.path), png);
  EXPECT_EQ(it.xfer, "sent");
}

TEST(JunkReceived, BrokenArchiveFailsAndNothingIsListed) {
  JunkRig rig;
  EXPECT_TRUE(unzip_bytes(bytes("PK not a zip"), rig.state));
  auto saved = save_received_files(*rig.store, "Mac", {{"Folder.zip", true, bytes("junk"), "", 0}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "nothing saved");
}

}  // namespace
}  // namespace tarnel::app
