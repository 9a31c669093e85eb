/*
 * Tests how received clipboard items enter the Junk Yard: the names made from senders and files,
 * how ingest_received turns files, offers, text and images into scraps, and how unzip_bytes and
 * save_received_files handle broken, colliding and oversized archives. Each test builds a fresh
 * JunkRig store. make_zip builds real archives with libzip at test time, and understated rewrites
 * their declared sizes so only the count kept while inflating can catch them. listing turns a
 * folder back into sorted relative paths, so each expectation compares a whole tree, down to
 * nothing written beside an item's folder.
 */
#include "app/junk/received.h"

#include <gtest/gtest.h>
#include <zip.h>

#include "app/junk/test_junk.h"
#include "base/statefile.h"
#include "core/env/test_env.h"
#include "core/offers/offers.h"
#include "os/os.h"

namespace tarnel::app {
namespace {

namespace fs = std::filesystem;
using test::JunkRig;

base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Sets only the five fields the tests vary; every other field keeps ClipboardItem's default, so
// from_peer stays empty.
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
  // Each "é" is two bytes in UTF-8, so the first 64 characters of the 70 are the first 128 of its
  // 140 bytes.
  EXPECT_EQ(received_name_part(wide), wide.substr(0, 128));
}

TEST(JunkReceived, FilesOfAnAwkwardlyNamedSenderAndOffers) {
  JunkRig rig;
  ClipboardItem item;
  item.kind = "files";
  // The outer blanks are trimmed from the origin, while the inner <>| still become "-" in the
  // folder name.
  item.from = "  A<B>|C  ";
  item.from_peer = "12D3peer";
  // Two inline files, one keeping only its base name; an offered file and an offered folder with
  // no bytes; and a ".." that names nothing and is dropped.
  item.files = {{"a.txt", false, bytes("alpha"), "", 0},
                {"dir/b.txt", false, bytes("beta"), "", 0},
                {"big.iso", false, {}, "offer-1", 7'000'000'000},
                {"..", false, bytes("x"), "", 0},
                {"Movies", true, {}, "offer-2", 9}};
  // A ttl of 0 becomes the 24 hours checked below.
  const auto got = ingest_received(*rig.store, item, 0);
  EXPECT_EQ(got.origin, "A<B>|C");
  auto items = rig.store->items();
  // items() lists newest first, so the files scrap is at 0 and offer-2, stored after offer-1,
  // comes before it.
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
  // "from-A-B--C" is 11 characters, then one "-" and a 12-character id: 24 in all.
  EXPECT_EQ(folder.filename().string().size(), 11u + 1 + 12);
  EXPECT_EQ(base::as_text(*base::read_file(folder / "a.txt")), "alpha");
  EXPECT_EQ(base::as_text(*base::read_file(folder / "b.txt")), "beta");
  EXPECT_EQ(items[1].shadow_id, "offer-2");
  EXPECT_TRUE(items[1].shadow_dir);
  EXPECT_EQ(items[1].xfer, "shadow");
  EXPECT_EQ(items[2].shadow_id, "offer-1");
  // The shadow keeps the sender's peer, so the offered file can be fetched from it on demand.
  EXPECT_EQ(items[2].shadow_peer, "12D3peer");
  EXPECT_EQ(items[2].shadow_size, 7'000'000'000);
  EXPECT_EQ(items[2].preview, "big.iso");
  EXPECT_EQ(items[2].xfer, "shadow");
}

TEST(JunkReceived, WhatStoresNothing) {
  JunkRig rig;
  ClipboardItem text = clip("text", "hi");
  // A ttl above 0 is kept as given.
  auto got = ingest_received(*rig.store, text, 5);
  // An empty from gives "your Mac".
  EXPECT_EQ(got.origin, "your Mac");
  EXPECT_EQ(got.description, "hi");
  EXPECT_EQ(rig.store->items()[0].ttl_hours, 5);
  // This scrap is this PC's own; a later item that stores nothing must not report its description.
  rig.store->add_text(kThisPC.data(), "mine", 0);
  // Nothing stored: no description of another scrap.
  for (const ClipboardItem& item :
       {clip("files", {}, {}, {{"..", false, bytes("x"), "", 0}}), clip("image"), clip("odd", "x"),
        clip("text", "  ")}) {
    SCOPED_TRACE(item.kind);
    // Four items that each store nothing: a file naming nothing, an image with no bytes, an
    // unknown kind, and text of blanks only. The count stays at the received text plus the own
    // scrap.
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
  // The claimed size leaves thumb empty, yet the scrap keeps the exact bytes sent.
  auto got = ingest_received(*rig.store, item, 0);
  EXPECT_EQ(got.description, "Image");
  auto it = rig.store->items().at(0);
  EXPECT_EQ(it.thumb, "");
  EXPECT_EQ(*base::read_file(it.path), png);
  EXPECT_EQ(it.xfer, "sent");
}

TEST(JunkReceived, BrokenArchiveFailsAndNothingIsListed) {
  JunkRig rig;
  // base::Error tests true when it holds an error: these bytes begin with "PK" but do not open as
  // an archive.
  EXPECT_TRUE(unzip_bytes(bytes("PK not a zip"), rig.state));
  // The only entry fails, so the call fails instead of listing an empty folder.
  auto saved = save_received_files(*rig.store, "Mac", {{"Folder.zip", true, bytes("junk"), "", 0}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "nothing saved");
}

// A zip archive of the entries (name, bytes), deflated, made by libzip.
base::Bytes make_zip(const fs::path& scratch, const std::vector<std::pair<std::string, std::string>>& entries) {
  const fs::path file = scratch / "made.zip";
  std::error_code ec;
  // Clears a file left in the same scratch folder by an earlier call.
  fs::remove(file, ec);
  int err = 0;
  zip_t* za = zip_open(file.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return {};
  for (const auto& [name, data] : entries) {
    // A name ending in "/" becomes a folder entry with no data.
    if (!name.empty() && name.back() == '/') {
      zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // The entries outlive zip_close, which reads them.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    // ZIP_FL_OVERWRITE makes a repeated name replace the earlier entry instead of failing.
    const zip_int64_t at = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    // Level-9 deflate shrinks a run of zeros far below its inflated size, which the bomb cases
    // need.
    if (at >= 0) zip_set_file_compression(za, static_cast<zip_uint64_t>(at), ZIP_CM_DEFLATE, 9);
  }
  // Every failure returns empty bytes, which callers catch with ASSERT_FALSE(zip.empty()).
  if (zip_close(za) != 0) return {};
  return base::read_file(file).value_or(base::Bytes{});
}

// An unreadable file reads as empty text, so a comparison fails instead of crashing.
std::string text_of(const fs::path& p) { return std::string(base::as_text(base::read_file(p).value_or(base::Bytes{}))); }

// The archive with every entry's uncompressed size given as 1 byte, in its
// local header and in the central directory.
base::Bytes understated(base::Bytes zip) {
  // Writes 1 as a 4-byte little-endian value, the way zip stores its sizes.
  auto put = [&](size_t at) { zip[at] = 1, zip[at + 1] = 0, zip[at + 2] = 0, zip[at + 3] = 0; };
  // Stops 46 bytes before the end, the fixed size of a central directory header, so every write
  // stays inside the buffer.
  for (size_t i = 0; i + 46 <= zip.size(); ++i) {
    if (zip[i] != 'P' || zip[i + 1] != 'K') continue;
    // "PK\3\4" starts a local header, whose uncompressed size is at offset 22.
    if (zip[i + 2] == 3 && zip[i + 3] == 4) put(i + 22);
    // "PK\1\2" starts a central directory entry, whose uncompressed size is at offset 24.
    if (zip[i + 2] == 1 && zip[i + 3] == 2) put(i + 24);
  }
  return zip;
}

// Every file and folder under root, relative, folders with a final "/".
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
  {
    std::string rel = os::utf8_of(it->path().lexically_relative(root));
    // Backslash separators become "/", so one expectation fits each system.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    out.push_back(rel + (it->is_directory() ? "/" : ""));
  }
  // Sorted because directory iteration order is unspecified.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(JunkReceived, NamesWindowsCantHoldAreMadeSafeEverywhere) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"D:x-drive.txt", "D-x-drive.txt"}, {"CON", "_CON"},        {"NUL.txt", "_NUL.txt"},
      {"com1.log", "_com1.log"},          {"end.", "end-"},       {"end ", "end-"},
      {std::string("a\0b.txt", 7), "a-b.txt"}, {"q?<|>*\".txt", "q------.txt"}, {"Zoë.txt", "Zoë.txt"},
      {"..", ""},                          {".", ""},              {"", ""},
      {"CONSOLE.txt", "CONSOLE.txt"},      {"...", "..-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(received_file_name(c.in), c.want) << c.in;
    if (!c.want.empty()) {
      // Whatever a name becomes must draw no complaint from windows_name_problem.
      EXPECT_EQ(windows_name_problem(c.want), "") << c.in;
    }
  }

  // Plain files and an archive's entries alike: everything lands inside the
  // item's folder, listed as saved.
  JunkRig rig;
  // The archive carries a drive colon, a device-named folder, a pipe and a folder name ending in a
  // dot, so the same rules are tested on entry names.
  const base::Bytes zip = make_zip(rig.state, {{"box/D:inner.txt", "1"}, {"box/CON/aux.txt", "2"},
                                               {"box/n|l.txt", "3"}, {"box/dot./x", "4"}});
  ASSERT_FALSE(zip.empty());
  // "dir\\" is treated as a folder and dropped, keeping "NUL.txt" as the base name; the NUL in the
  // third name becomes "-".
  ClipboardItem item = clip("files", {}, {},
                            {{"D:x-drive.txt", false, bytes("d"), "", 0},
                             {"dir\\NUL.txt", false, bytes("n"), "", 0},
                             {std::string("a\0b", 3), false, bytes("z"), "", 0},
                             {"box.zip", true, zip, "", 0}},
                            "Mac");
  ingest_received(*rig.store, item, 0);
  auto items = rig.store->items();
  ASSERT_EQ(items.size(), 1u);
  // The archive is listed by the top folder it made, "box", not by "box.zip".
  EXPECT_EQ(items[0].names, (std::vector<std::string>{"D-x-drive.txt", "_NUL.txt", "a-b", "box"}));
  EXPECT_EQ(listing(items[0].path),
            (std::vector<std::string>{"D-x-drive.txt", "_NUL.txt", "a-b", "box/", "box/D-inner.txt", "box/_CON/",
                                      "box/_CON/_aux.txt", "box/dot-/", "box/dot-/x", "box/n-l.txt"}));
  // The item's folder plus its 10 entries make 11.
  EXPECT_EQ(listing(rig.store->dir()).size(), 11u) << "nothing beside the item's folder";
}

TEST(JunkReceived, EntriesOfOneNameEachKeepTheirFile) {
  JunkRig rig;
  // "Dup.txt/B" joins the folder made for "dup.txt", and "b" then meets "B" in another case, so it
  // becomes "b (2)".
  const base::Bytes zip = make_zip(rig.state, {{"dup.txt/a", "in the folder"}, {"Dup.txt/B", "b"}, {"dup.txt/b", "b2"}});
  ASSERT_FALSE(zip.empty());
  // Four inline files whose names collide apart from case, one with a final slash, and an archive
  // whose top folder collides too.
  ClipboardItem item = clip("files", {}, {},
                            {{"dup.txt", false, bytes("1"), "", 0},
                             {"dup.txt", false, bytes("2"), "", 0},
                             {"DUP.txt", false, bytes("3"), "", 0},
                             {"dup.txt/", false, bytes("4"), "", 0},
                             {"dup.txt.zip", true, zip, "", 0}},
                            "Mac");
  ingest_received(*rig.store, item, 0);
  auto items = rig.store->items();
  ASSERT_EQ(items.size(), 1u);
  // Each repeat takes the next number, (2) to (5), placed before the extension, and the saved name
  // keeps the case it came with.
  const std::vector<std::string> want{"dup.txt", "dup (2).txt", "DUP (3).txt", "dup (4).txt", "dup (5).txt"};
  EXPECT_EQ(items[0].names, want);
  EXPECT_EQ(items[0].preview, "5 items");
  const fs::path dir = items[0].path;
  // The first four are the plain files, holding "1" to "4" in order.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(text_of(dir / want[i]), std::to_string(i + 1)) << want[i];
  // In the archive too: a folder met again in another case is the first one.
  EXPECT_EQ(listing(dir / "dup (5).txt"), (std::vector<std::string>{"B", "a", "b (2)"}));
  EXPECT_EQ(text_of(dir / "dup (5).txt" / "b (2)"), "b2");
}

TEST(JunkReceived, AnItemPastItsBoundsIsRefusedAndRemoved) {
  // 4 MiB of zeros, which inflate past the 1 MiB byte limit.
  const std::string zeros(4 << 20, '\0');
  std::vector<std::pair<std::string, std::string>> many;
  // 40 files make 41 entries with their folder, against the limit of 30.
  for (int i = 0; i < 40; ++i) many.push_back({"many/f" + std::to_string(i), ""});
  struct Case {
    std::string name;
    // ReceiveLimits holds the byte limit, entry limit, disk reserve and free-space reader, as the
    // reasons show. In the last case 11 bytes would leave 1010 − 11 = 999 free, under the 1000
    // reserve.
    ReceiveLimits limits;
    std::function<std::vector<ClipFile>(const fs::path&)> files;
    std::string why;  // empty: saved
  } cases[] = {
      {"a bomb", {1 << 20, 100, 0, {}},
       [&](const fs::path& s) { return std::vector<ClipFile>{{"bomb.zip", true, make_zip(s, {{"bomb/z", zeros}}), "", 0}}; },
       "more than 1048576 bytes"},
      {"a bomb that understates its size",
       {1 << 20, 100, 0, {}},
       [&](const fs::path& s) {
         // Every declared size reads 1, so only the count kept while inflating can refuse it.
         return std::vector<ClipFile>{{"bomb.zip", true, understated(make_zip(s, {{"bomb/z", zeros}})), "", 0}};
       },
       "more than 1048576 bytes"},
      {"plain files and an archive's entries together", {10, 100, 0, {}},
       [&](const fs::path& s) {
         // 5 plain bytes plus 6 inflated bytes make 11, one past the limit of 10.
         return std::vector<ClipFile>{{"a", false, bytes("12345"), "", 0},
                                      {"b.zip", true, make_zip(s, {{"b/c", "678901"}}), "", 0}};
       },
       "more than 10 bytes"},
      {"just within", {11, 3, 0, {}},
       [&](const fs::path& s) {
         // 11 bytes meet the limit exactly, and "a", the folder "b" and "b/c" make 3 entries.
         return std::vector<ClipFile>{{"a", false, bytes("12345"), "", 0},
                                      {"b.zip", true, make_zip(s, {{"b/c", "678901"}}), "", 0}};
       },
       ""},
      {"many files", {1 << 20, 30, 0, {}},
       [&](const fs::path&) {
         std::vector<ClipFile> v;
         // 31 empty files, one past the limit of 30.
         for (int i = 0; i < 31; ++i) v.push_back({"f" + std::to_string(i), false, {}, "", 0});
         return v;
       },
       "more than 30 files and folders"},
      {"many entries", {1 << 20, 30, 0, {}},
       [&](const fs::path& s) { return std::vector<ClipFile>{{"many.zip", true, make_zip(s, many), "", 0}}; },
       "more than 30 files and folders"},
      {"the disk's reserve", {1 << 20, 100, 1000, [](const fs::path&) { return base::Result<int64_t>(1010); }},
       [&](const fs::path&) { return std::vector<ClipFile>{{"a", false, bytes("12345678901"), "", 0}}; },
       "less than 1000 bytes would stay free on the disk"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    JunkRig rig;
    LogLines log;
    rig.store->set_receive_limits(c.limits);
    ClipboardItem item = clip("files", {}, {}, c.files(rig.state), "Mac");
    // The refusal line names the peer by its last 8 characters, "abcdefgh".
    item.from_peer = "12D3KooWabcdefgh";
    const auto got = ingest_received(*rig.store, item, 0);
    if (c.why.empty()) {
      EXPECT_EQ(rig.store->items().size(), 1u);
      // A saved item writes no "clip: received" info line.
      EXPECT_TRUE(log.info_with("clip: received").empty());
      continue;
    }
    EXPECT_TRUE(rig.store->items().empty());
    EXPECT_EQ(got.description, "");
    // A refused item's folder is removed with every file written before the refusal.
    EXPECT_EQ(listing(rig.store->dir()), std::vector<std::string>{}) << "the item's folder is removed";
    EXPECT_EQ(log.info_with("clip: received"),
              std::vector<std::string>{"clip: received item from abcdefgh refused: " + c.why});
  }
}

}  // namespace
}  // namespace tarnel::app
