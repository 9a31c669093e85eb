/*
 * Tests the share-naming rules, path resolution, paged listings and TarnelFS, the per-session file
 * system that serves shares from a temporary folder. The TarnelFS tests build real share folders
 * on disk and check results both through the API and directly on disk. One test uses an in-memory
 * storage that lacks the optional abilities. The last test drives a session policy whose answer
 * the test changes between calls.
 */
#include "core/shares/sharedfolder.h"
#include "os/os.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tarnel {
namespace {

namespace fs = std::filesystem;

// Leaves source empty, so TarnelFS serves each share from its folder on disk.
SharedFolder share(std::string name, std::string path, bool rw = false) {
  SharedFolder s;
  s.name = std::move(name);
  s.path = std::move(path);
  s.read_write = rw;
  return s;
}

TEST(shares, NormalizeNames) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> in;  // name, path
    std::vector<std::string> want;
  } cases[] = {
      {{{"Photos", "/p1"}, {" photos ", "/p2"}, {"PHOTOS", "/p3"}}, {"Photos", "photos (2)", "PHOTOS (3)"}},
      {{{"/:\\", "/home/u/Docs"}, {" // ", "/home/u/Music/"}, {"/ /", "/x"}}, {"Docs", "Music", " "}},
      {{{"", "D:\\"}, {"", "D:\\Work\\Photos"}, {"", "\\"}}, {"D drive", "Photos", "Shared folder"}},
      {{{"a", "/1"}, {"a (2)", "/2"}, {"A", "/3"}}, {"a", "a (2)", "A (3)"}},
      {{{"\u00a0Über\u3000", "/1"}, {"über", "/2"}, {"ΣΟΦΊΑ", "/3"}, {"σοφία", "/4"}},
       {"Über", "über (2)", "ΣΟΦΊΑ", "σοφία (2)"}},
      {{{":Docs:", "/1"}, {"Do cs", "/2"}}, {"Docs", "Do cs"}},
  };
  // Apart from the name, each share must come back unchanged and in its input position.
  for (const auto& c : cases) {
    std::vector<SharedFolder> in;
    for (const auto& [n, p] : c.in) in.push_back(share(n, p, true));
    auto out = normalize_shares(in);
    ASSERT_EQ(out.size(), c.want.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].name, c.want[i]) << "input " << c.in[i].first;
      EXPECT_EQ(out[i].path, c.in[i].second);
      EXPECT_TRUE(out[i].read_write);
    }
  }
}

// "1:\\" is not a drive root because a drive needs a letter, so its last element "1:" is kept. A
// lone "." or separator falls through to "Shared folder".
TEST(shares, FallbackNames) {
  std::pair<std::string, std::string> cases[] = {
      {"c:\\", "C drive"},        {"d:", "D drive"},         {" E:/ ", "E drive"},
      {"D:\\Work\\Photos", "Photos"}, {"/home/u/Docs/", "Docs"}, {"\\", "Shared folder"},
      {"", "Shared folder"},      {".", "Shared folder"},    {"1:\\", "1:"},
      {"C:\\Users\\", "Users"},   {"relative", "relative"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(fallback_share_name(path), want) << path;
}

// Cleaning is lexical and never climbs above "/", so "../../Docs" still reaches share 1. A share
// is matched by exact case, so "/photos" fails even though naming compares names without case.
TEST(shares, Resolve) {
  std::vector<SharedFolder> shares{share("Photos", "/p"), share("Docs", "/d")};
  struct Case {
    std::string path;
    int share;  // -2: no such share
    std::string rel;
  } cases[] = {
      {"/Photos/../Docs/a.txt", 1, "a.txt"},
      {"/", -1, ""},
      {"", -1, ""},
      {"/..", -1, ""},
      {"../../Docs", 1, ""},
      {"\\Docs\\x\\y", 1, "x/y"},
      {"/Photos", 0, ""},
      {"/Photos/", 0, ""},
      {"//Photos//a/./b/../c", 0, "a/c"},
      {"/photos", -2, ""},
      {"/Nope/x", -2, ""},
  };
  for (const auto& c : cases) {
    auto r = resolve(shares, c.path);
    // -2 rows expect the errNotExist message rather than a result.
    if (c.share == -2) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), "file does not exist");
      continue;
    }
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->share, c.share) << c.path;
    EXPECT_EQ(r->rel, c.rel) << c.path;
  }
}

// Five entries paged two at a time. From 0 it copies 2 and has not reached the end. From 4 it
// copies 1, which ends the list. From 3 it copies 2 that exactly fill the page and also end the
// list, so it returns true. From 9 it copies 0 and still returns true.
TEST(shares, ListeratPages) {
  std::vector<EntryInfo> all;
  for (int i = 0; i < 5; ++i) all.push_back(EntryInfo{file_entry(std::to_string(i), 0, false, 0)});
  ListerAt l(all);
  std::vector<EntryInfo> page(2);
  size_t n = 0;
  EXPECT_FALSE(l.list_at(page, 0, &n));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(page[1].name(), "1");
  EXPECT_TRUE(l.list_at(page, 4, &n));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(page[0].name(), "4");
  EXPECT_TRUE(l.list_at(page, 3, &n));  // the copy reaches the end
  EXPECT_EQ(n, 2u);
  EXPECT_TRUE(l.list_at(page, 9, &n));
  EXPECT_EQ(n, 0u);
}

// The root itself, or name in the share folder d.
std::string at(const std::string& d, const char* name) { return d == "/" ? d : d + "/" + name; }

// A read-only share "ro" and a read-write share "rw" (and "rw2") on disk.
class TarnelFSTest : public ::testing::Test {
 protected:
  // Each share folder gets a "sub" folder. ro and rw also get a 20-byte f.txt ("a long first
  // version"), and later tests compare file sizes against that length. rw2 holds only "sub".
  void SetUp() override {
    auto tmp = os::make_temp_dir("tarnelfs-");
    ASSERT_TRUE(tmp.ok()) << tmp.error().message();
    base_ = *tmp;
    for (const char* d : {"ro", "rw", "rw2"}) fs::create_directories(base_ / d / "sub");
    for (const char* d : {"ro", "rw"}) std::ofstream(base_ / d / "f.txt") << "a long first version";
    shares_ = {share("ro", (base_ / "ro").string()), share("rw", (base_ / "rw").string(), true),
               share("rw2", (base_ / "rw2").string(), true)};
  }
  // Removes the whole temporary tree, including anything the tests created.
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_;
  std::vector<SharedFolder> shares_;
};

// Each row runs at "/", "/ro" and "/rw". At "/", at() returns "/" itself, so the root is stat'ed,
// renamed and so on. Rows run in order on one session, and later rows rely on earlier ones. rename
// leaves g.txt in rw, which remove then deletes. setstat cuts rw's f.txt to 3 bytes before rename
// moves it.
TEST_F(TarnelFSTest, WhatEachPlaceAllows) {
  enum Want { kOK, kRefused, kUnsupported, kMissing };
  using Op = std::function<base::Error(TarnelFS&, const std::string& dir)>;
  struct Row {
    const char* what;
    Op op;
    Want at_root, in_ro, in_rw;
  } rows[] = {
      {"list", [](TarnelFS& f, const std::string& d) { return f.list(d).error(); }, kOK, kOK, kOK},
      {"stat", [](TarnelFS& f, const std::string& d) { return f.stat(at(d, "f.txt")).error(); }, kOK, kOK, kOK},
      {"lstat", [](TarnelFS& f, const std::string& d) { return f.lstat(at(d, "f.txt")).error(); }, kOK, kOK, kOK},
      {"readlink", [](TarnelFS& f, const std::string& d) { return f.readlink(at(d, "f.txt")); }, kUnsupported,
       kUnsupported, kUnsupported},
      {"get", [](TarnelFS& f, const std::string& d) { return f.open_read(at(d, "f.txt")); }, kRefused, kOK, kOK},
      {"put",
       [](TarnelFS& f, const std::string& d) { return f.open_write(at(d, "n.txt"), {.write = true, .create = true}); },
       kRefused, kRefused, kOK},
      {"mkdir", [](TarnelFS& f, const std::string& d) { return f.mkdir(at(d, "new")); }, kRefused, kRefused, kOK},
      {"setstat", [](TarnelFS& f, const std::string& d) { return f.setstat(at(d, "f.txt"), 3); }, kRefused, kRefused,
       kOK},
      {"rename", [](TarnelFS& f, const std::string& d) { return f.rename(at(d, "f.txt"), at(d, "g.txt")); },
       kRefused, kRefused, kOK},
      {"remove", [](TarnelFS& f, const std::string& d) { return f.remove(at(d, "g.txt")); }, kRefused, kRefused, kOK},
      {"rmdir", [](TarnelFS& f, const std::string& d) { return f.rmdir(at(d, "sub")); }, kRefused, kRefused, kOK},
      {"symlink", [](TarnelFS& f, const std::string& d) { return f.symlink("x", at(d, "l")); }, kRefused, kRefused,
       kUnsupported},
      {"no such share", [](TarnelFS& f, const std::string& d) { return f.open_write("/nope/x", {.write = true}); },
       kMissing, kMissing, kMissing},
  };
  // One session is shared by all rows so their effects on disk accumulate.
  TarnelFS fsys(shares_);
  for (const auto& row : rows) {
    std::pair<std::string, Want> places[] = {{"/", row.at_root}, {"/ro", row.in_ro}, {"/rw", row.in_rw}};
    for (const auto& [dir, want] : places) {
      SCOPED_TRACE(std::string(row.what) + " in " + dir);
      base::Error e = row.op(fsys, dir);
      switch (want) {
        case kOK: EXPECT_FALSE(e) << e.message(); break;
        case kRefused: EXPECT_TRUE(is(e, errPermission)) << e.message(); break;
        case kUnsupported: EXPECT_TRUE(is(e, errUnsupported)) << e.message(); break;
        case kMissing: EXPECT_TRUE(is(e, errNotExist)) << e.message(); break;
      }
    }
  }
  // The disk state confirms that the refused operations in ro changed nothing, including its
  // 20-byte f.txt, while the allowed ones in rw took effect.
  EXPECT_FALSE(fs::exists(base_ / "rw" / "g.txt"));
  EXPECT_FALSE(fs::exists(base_ / "rw" / "sub"));
  EXPECT_TRUE(fs::exists(base_ / "rw" / "new"));
  EXPECT_TRUE(fs::exists(base_ / "ro" / "sub"));
  EXPECT_EQ(fs::file_size(base_ / "ro" / "f.txt"), 20u);
}

// A share's own folder can't be removed or renamed, even when spelled "/rw2/.". A rename can't
// leave its share. Each case is refused with errPermission, even when the target share does not
// exist.
TEST_F(TarnelFSTest, ShareFoldersAndOtherSharesStayOutOfReach) {
  TarnelFS fsys(shares_);
  // Emptying rw2 means rmdir could succeed on disk, so the refusal must come from the share rule.
  fs::remove(base_ / "rw2" / "sub");  // an empty share
  EXPECT_TRUE(is(fsys.rmdir("/rw2"), errPermission));
  EXPECT_TRUE(is(fsys.remove("/rw2/."), errPermission));
  EXPECT_TRUE(is(fsys.rename("/rw2", "/rw2/x"), errPermission));
  EXPECT_TRUE(is(fsys.rename("/rw/sub", "/rw"), errPermission));
  EXPECT_TRUE(is(fsys.rename("/rw/f.txt", "/rw2/f.txt"), errPermission));
  EXPECT_TRUE(is(fsys.rename("/rw/f.txt", "/nope/f.txt"), errPermission));
  EXPECT_TRUE(fs::is_directory(base_ / "rw2"));
  EXPECT_TRUE(fs::exists(base_ / "rw" / "f.txt"));

  // The root lists the shares in their list order as read-only folders.
  auto root = fsys.list("/");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 3u);
  EXPECT_EQ((*root)[2].name(), "rw2");
  EXPECT_TRUE((*root)[2].is_dir());
  EXPECT_EQ((*root)[2].mode(), kModeDir | 0555);
  EXPECT_EQ(fsys.stat("/")->name(), "/");
  // realpath only cleans the path: "/x/y" is returned though no share "x" exists.
  EXPECT_EQ(*fsys.realpath("/rw/../x/./y/"), "/x/y");
  EXPECT_EQ(*fsys.realpath("."), "/");
}

// Sizes traced: the open without truncate keeps 20 bytes and the truncating open leaves 0. "short"
// makes 5 bytes, and the append ignores offset 999, giving 6. setstat then cuts the file to 2.
TEST_F(TarnelFSTest, TruncatingOpensAndSizes) {
  TarnelFS fsys(shares_);
  const std::string f = "/rw/f.txt";
  ASSERT_FALSE(fsys.open_write(f, {.write = true, .create = true}));
  EXPECT_EQ(fs::file_size(base_ / "rw" / "f.txt"), 20u);  // no truncate flag: kept
  ASSERT_FALSE(fsys.open_write(f, {.write = true, .create = true, .truncate = true}));
  EXPECT_EQ(fs::file_size(base_ / "rw" / "f.txt"), 0u);
  ASSERT_FALSE(fsys.write_at(f, 0, base::as_bytes("short")).err);
  ASSERT_FALSE(fsys.write_at(f, 999, base::as_bytes("!"), true).err);  // append: at the end
  EXPECT_EQ(fs::file_size(base_ / "rw" / "f.txt"), 6u);
  ASSERT_FALSE(fsys.setstat(f, 2));
  EXPECT_EQ(fs::file_size(base_ / "rw" / "f.txt"), 2u);
  // A missing file fails with or without a size, and nothing is created.
  EXPECT_TRUE(is_not_exist(fsys.setstat("/rw/none", std::nullopt)));
  EXPECT_TRUE(is_not_exist(fsys.setstat("/rw/none", 0)));
  EXPECT_FALSE(fs::exists(base_ / "rw" / "none"));
  // create with exclusive refuses the existing file.
  EXPECT_TRUE(fsys.open_write(f, {.write = true, .create = true, .exclusive = true}));
  EXPECT_TRUE(is_not_exist(fsys.open_write("/rw/none", {.write = true})));
  ASSERT_FALSE(fsys.open_write("/rw/empty", {.write = true, .create = true}));
  EXPECT_TRUE(fs::exists(base_ / "rw" / "empty"));
}

// A storage holding one file "f" and none of the optional abilities.
class OneFileSource final : public FileSource {
 public:
  std::string data = "0123456789";

  base::Result<std::vector<FileEntry>> list(std::string_view) override { return std::vector<FileEntry>{entry()}; }
  base::Error mkdir(std::string_view) override { return errPermission; }
  // The offset is clamped to the data, and substr clamps the count, so reads at or past the end
  // give empty bytes rather than an error.
  base::Result<base::Bytes> read(std::string_view rel, int64_t off, int count) override {
    if (rel != "f") return errNotExist;
    size_t at = std::min(static_cast<size_t>(off), data.size());
    return base::to_bytes(data.substr(at, static_cast<size_t>(count)));
  }
  base::Error remove(std::string_view) override { return errPermission; }
  base::Error rename(std::string_view, std::string_view) override { return errPermission; }
  base::Result<FileEntry> stat(std::string_view rel) override {
    // An empty rel is the share's folder, answered as a directory.
    if (rel.empty()) return file_entry("mem", 0, true, 0);
    if (rel != "f") return errNotExist;
    return entry();
  }
  WriteResult write(std::string_view, int64_t, base::BytesView) override { return {0, errPermission}; }

 private:
  FileEntry entry() const { return file_entry("f", static_cast<int64_t>(data.size()), false, 0); }
};

// Checks the FileSource defaults for a storage that overrides only the required operations.
TEST(FileSourceDefaults, MissingAbilitiesAnswerUnsupported) {
  auto src = std::make_shared<OneFileSource>();
  auto can = src->abilities();
  EXPECT_FALSE(can.set_mod_time || can.remove_tree || can.truncate);
  EXPECT_TRUE(is(src->set_mod_time("f", 1), errUnsupported));
  EXPECT_TRUE(is(src->remove_tree("f"), errUnsupported));
  EXPECT_TRUE(is(src->truncate("f", 1), errUnsupported));

  // Reads into a buffer go through read.
  struct {
    int64_t off;
    size_t room;
    std::string want;
  } reads[] = {{0, 4, "0123"}, {8, 4, "89"}, {10, 4, ""}, {3, 0, ""}};
  for (const auto& r : reads) {
    // The buffer is pre-filled with dots, so only the first *n bytes are compared.
    std::string buf(r.room, '.');
    auto n = src->read_into("f", r.off, base::MutBytesView(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(buf.substr(0, *n), r.want) << r.off;
  }
  uint8_t one;
  EXPECT_TRUE(is(src->read_into("g", 0, base::MutBytesView(&one, 1)).error(), errNotExist));

  // A session over such a storage: truncating is unsupported, reading works.
  SharedFolder s = share("mem", "/not-on-disk", true);
  s.source = src;
  TarnelFS fsys({s});
  // Truncating needs the storage's truncate, which this source lacks. A setstat without a size has
  // nothing to apply and succeeds.
  EXPECT_TRUE(is(fsys.open_write("/mem/f", {.write = true, .truncate = true}), errUnsupported));
  EXPECT_TRUE(is(fsys.setstat("/mem/f", 1), errUnsupported));
  EXPECT_FALSE(fsys.setstat("/mem/f", std::nullopt));
  uint8_t buf[3];
  // Reading from offset 2 into 3 bytes gives "234", and the storage's data stays unchanged.
  auto n = fsys.read_into("/mem/f", 2, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, buf + *n), "234");
  EXPECT_EQ(src->data, "0123456789");
}

// The policy captures now and refusal by reference, so each edit takes effect on the next request.
TEST_F(TarnelFSTest, PolicyIsAskedOnEveryRequest) {
  std::vector<SharedFolder> now = shares_;
  base::Error refusal;
  TarnelFS fsys(shares_, SessionPolicy{[&]() -> base::Result<std::vector<SharedFolder>> {
    if (refusal) return refusal;
    return now;
  }});
  ASSERT_FALSE(fsys.open_write("/rw/a", {.write = true, .create = true}));
  EXPECT_EQ(*fsys.place_of("/rw/a"), TarnelFS::Place::kReadWrite);
  EXPECT_EQ(*fsys.place_of("/ro/../"), TarnelFS::Place::kRoot);

  // Once the listing marks rw read-only, writes are refused while reads still work.
  now[1].read_write = false;  // rw became read-only
  EXPECT_TRUE(is(fsys.write_at("/rw/a", 0, base::as_bytes("x")).err, errPermission));
  EXPECT_TRUE(fsys.read_at("/rw/a", 0, 1).ok());
  EXPECT_EQ(*fsys.place_of("/rw/a"), TarnelFS::Place::kReadOnly);

  // After the erase, now[0] is rw and now[1] is rw2, so the root lists two shares.
  now.erase(now.begin());  // ro is no longer shared
  EXPECT_TRUE(is(fsys.stat("/ro/f.txt").error(), errNotExist));
  EXPECT_EQ(*fsys.place_of("/ro/f.txt"), TarnelFS::Place::kNoShare);
  EXPECT_EQ(fsys.list("/")->size(), 2u);

  // A share whose path changed no longer matches its accepted entry and disappears.
  now[1].path = (base_ / "ro").string();  // rw2 now names another folder: gone
  EXPECT_TRUE(is(fsys.list("/rw2").error(), errNotExist));

  now.push_back(share("late", (base_ / "ro").string(), true));  // added later: not seen
  EXPECT_TRUE(is(fsys.list("/late").error(), errNotExist));

  // The policy's error is returned unchanged for every operation, including realpath and place_of.
  refusal = errPermission;  // sharing paused
  EXPECT_TRUE(is(fsys.list("/").error(), errPermission));
  EXPECT_TRUE(is(fsys.realpath("/").error(), errPermission));
  EXPECT_TRUE(is(fsys.place_of("/").error(), errPermission));
  refusal = errSessionEnd;
  EXPECT_TRUE(is(fsys.read_at("/rw/a", 0, 1).error(), errSessionEnd));
}

}  // namespace
}  // namespace tarnel
