#include "core/shares/filesource.h"
#include "core/shares/filesource_internal.h"
#include "os/os.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace tarnel {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void write_all(const fs::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

// share/ holds a folder, a file and links of every kind; outside/ sits beside it.
class OSSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = os::make_temp_dir("filesource-");
    ASSERT_TRUE(tmp.ok()) << tmp.error().message();
    base_ = *tmp;
    share_ = base_ / "share";
    out_ = base_ / "outside";
    fs::create_directories(share_ / "a");
    fs::create_directories(out_ / "dir");
    write_all(share_ / "b", "bee");
    write_all(share_ / "ten", "0123456789");
    write_all(out_ / "secret", "top secret");
    write_all(out_ / "dir" / "f", "outside file");
    fs::create_symlink("b", share_ / "in-file");
    fs::create_symlink("a", share_ / "in-dir");
    fs::create_symlink(share_ / "a", share_ / "abs-in");
    fs::create_symlink(out_ / "secret", share_ / "out-file");
    fs::create_symlink(out_ / "dir", share_ / "out-dir");
    fs::create_symlink("../../outside", share_ / "a" / "up");
    fs::create_symlink(out_ / "missing", share_ / "dangling-out");
  }
  void TearDown() override { fs::remove_all(base_); }

  OsFileSource src() { return new_os_source(share_.string()); }

  fs::path base_, share_, out_;
};

TEST_F(OSSourceTest, ConfinesEveryPath) {
  enum Want { kRefused, kMissing, kFound };
  struct Case {
    std::string rel;
    Want want;
    std::string name;  // Stat's name when found
  } cases[] = {
      {"", kFound, "share"},
      {"/", kFound, "share"},
      {".", kFound, "share"},
      {"a/../b", kFound, "b"},
      {"a/./", kFound, "a"},
      {"..", kRefused, ""},
      {"/..", kRefused, ""},
      {"a/../..", kRefused, ""},
      {"../x", kRefused, ""},
      {"//../outside/secret", kRefused, ""},
      {"../outside/secret", kRefused, ""},
      {"/etc/passwd", kMissing, ""},  // a leading "/" means the share's root
      {"//etc/passwd", kMissing, ""},
      {"in-file", kFound, "in-file"},  // links inside are followed
      {"in-dir", kFound, "in-dir"},
      {"abs-in", kFound, "abs-in"},
      {"out-file", kRefused, ""},
      {"out-dir", kRefused, ""},
      {"out-dir/f", kRefused, ""},
      {"out-dir/not-yet", kRefused, ""},
      {"a/up", kRefused, ""},
      {"a/up/secret", kRefused, ""},
      {"dangling-out", kRefused, ""},
      {"dangling-out/x", kRefused, ""},
      {std::string("..\0/a", 5), kRefused, ""},
      {"nothing/here", kMissing, ""},
  };
  auto s = src();
  for (const auto& c : cases) {
    SCOPED_TRACE("rel=" + c.rel);
    auto st = s.stat(c.rel);
    switch (c.want) {
      case kRefused:
        ASSERT_FALSE(st);
        EXPECT_TRUE(is(st.error(), errPermission)) << st.error().message();
        EXPECT_EQ(st.error().message(), "permission denied");
        break;
      case kMissing:
        ASSERT_FALSE(st);
        EXPECT_TRUE(is_not_exist(st.error())) << st.error().message();
        break;
      case kFound: {
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(st->name, c.name);
        break;
      }
    }
  }
}

TEST_F(OSSourceTest, NothingLeavesTheShare) {
  auto s = src();
  // Reads through links out, writes and folders below them: refused, nothing made outside.
  for (std::string rel : {"out-file", "out-dir/f", "a/up/secret", "in-dir/up/secret", "abs-in/up/secret"}) {
    auto r = s.read(rel, 0, 100);
    ASSERT_FALSE(r) << rel;
    EXPECT_TRUE(is(r.error(), errPermission)) << rel;
  }
  EXPECT_EQ(base::to_string(*s.read("in-dir/../in-file", 0, 100)), "bee");
  EXPECT_TRUE(is(s.write("out-dir/planted", 0, base::as_bytes("x")).err, errPermission));
  EXPECT_TRUE(is(s.write("dangling-out", 0, base::as_bytes("x")).err, errPermission));
  EXPECT_TRUE(is(s.mkdir("out-dir/d/e"), errPermission));
  EXPECT_TRUE(is(s.write("a/up/planted", 0, base::as_bytes("x")).err, errPermission));
  EXPECT_TRUE(is(s.truncate("out-file", 0), errPermission));
  EXPECT_TRUE(is(s.set_mod_time("out-file", 0), errPermission));
  EXPECT_TRUE(is(s.rename("b", "out-dir/b"), errPermission));
  EXPECT_TRUE(is(s.remove("out-file"), errPermission));
  EXPECT_FALSE(fs::exists(out_ / "dir" / "planted"));
  EXPECT_FALSE(fs::exists(out_ / "missing"));
  EXPECT_FALSE(fs::exists(out_ / "dir" / "d"));
  EXPECT_FALSE(fs::exists(out_ / "planted"));
  EXPECT_EQ(read_all(out_ / "secret"), "top secret");
  // The shared folder itself is never removed or moved.
  fs::create_directories(base_ / "empty");
  auto empty = new_os_source((base_ / "empty").string());
  for (std::string rel : {"", "/", ".", "x/.."}) {
    EXPECT_TRUE(is(empty.remove(rel), errPermission)) << rel;
    EXPECT_TRUE(is(empty.rename(rel, "y"), errPermission)) << rel;
  }
  EXPECT_TRUE(fs::is_directory(base_ / "empty"));
}

TEST_F(OSSourceTest, ListDescribesLinksAndStatFollowsThem) {
  auto s = src();
  auto es = s.list("");
  ASSERT_TRUE(es) << es.error().message();
  std::vector<std::string> names;
  for (const auto& e : *es) {
    names.push_back(e.name);
    if (e.name == "in-dir") {
      EXPECT_FALSE(e.is_dir);  // the link itself
    }
    if (e.name == "a") {
      EXPECT_TRUE(e.is_dir);
    }
    if (e.name == "ten") {
      EXPECT_EQ(e.size, 10);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "abs-in", "b", "dangling-out", "in-dir", "in-file", "out-dir",
                                             "out-file", "ten"}));
  auto st = s.stat("in-dir");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_dir);

  fs::create_directories(share_ / "a" / "empty");
  auto empty = s.list("a/empty");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

TEST_F(OSSourceTest, ReadsAndWritesAtOffsets) {
  auto s = src();
  struct {
    int64_t off;
    int count;
    std::string want;
  } reads[] = {{0, 4, "0123"}, {8, 10, "89"}, {10, 5, ""}, {99, 5, ""}, {3, 0, ""}};
  for (const auto& r : reads) {
    auto got = s.read("ten", r.off, r.count);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(base::to_string(*got), r.want) << r.off;
  }
  EXPECT_FALSE(s.read("ten", -1, 1));

  auto w = s.write("ten", 0, base::as_bytes("abc"));
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, 3);
  EXPECT_EQ(read_all(share_ / "ten"), std::string("abc3456789"));  // nothing cut
  EXPECT_FALSE(s.write("b", 5, base::as_bytes("!")).err);
  EXPECT_EQ(read_all(share_ / "b"), std::string("bee\0\0!", 6));
  EXPECT_FALSE(s.write("a/new", 0, base::as_bytes("n")).err);
  EXPECT_EQ(read_all(share_ / "a" / "new"), "n");
  EXPECT_TRUE(is_not_exist(s.write("nope/new", 0, base::as_bytes("n")).err));

  EXPECT_FALSE(s.truncate("ten", 4));
  EXPECT_EQ(read_all(share_ / "ten"), "abc3");
  EXPECT_FALSE(s.truncate("missing", 0));  // nothing to cut: success
  EXPECT_FALSE(s.truncate("a", 0));

  EXPECT_FALSE(s.set_mod_time("ten", 1000000000));
  EXPECT_EQ(s.stat("ten")->mod_unix, 1000000000);

  auto can = s.abilities();
  EXPECT_TRUE(can.set_mod_time && can.remove_tree && can.truncate);
}

TEST_F(OSSourceTest, FoldersRenamesAndRemoval) {
  auto s = src();
  EXPECT_FALSE(s.mkdir("a/b/c"));
  EXPECT_TRUE(fs::is_directory(share_ / "a" / "b" / "c"));
  EXPECT_FALSE(s.mkdir("a/b"));  // exists
  EXPECT_TRUE(s.mkdir("b"));     // a file is in the way

  EXPECT_FALSE(s.rename("in-file", "a/moved-link"));  // the link moves, not its target
  EXPECT_TRUE(fs::is_symlink(share_ / "a" / "moved-link"));
  EXPECT_FALSE(s.rename("b", "ten"));  // replaces, as the platform's rename does
  EXPECT_EQ(read_all(share_ / "ten"), "bee");

  EXPECT_TRUE(s.remove("a/b"));  // not empty
  EXPECT_FALSE(s.remove("a/b/c"));
  EXPECT_FALSE(s.remove("in-dir"));  // the link, not the folder it names
  EXPECT_TRUE(fs::is_directory(share_ / "a"));
  EXPECT_TRUE(is_not_exist(s.remove("gone")));
}

TEST_F(OSSourceTest, RemoveTreeNeverFollowsALinkOut) {
  auto s = src();
  fs::create_directories(share_ / "t" / "sub");
  write_all(share_ / "t" / "sub" / "f", "x");
  fs::create_symlink(out_ / "dir", share_ / "t" / "sub" / "to-out-dir");
  fs::create_symlink(out_ / "secret", share_ / "t" / "to-out-file");
  EXPECT_FALSE(s.remove_tree("t"));
  EXPECT_FALSE(fs::exists(share_ / "t"));
  EXPECT_EQ(read_all(out_ / "dir" / "f"), "outside file");
  EXPECT_EQ(read_all(out_ / "secret"), "top secret");

  for (std::string rel : {"", "/", ".", "a/..", "\\", "a\\.."}) EXPECT_TRUE(is(s.remove_tree(rel), errPermission)) << rel;
  EXPECT_FALSE(s.remove_tree("not/there"));
  EXPECT_TRUE(is(s.remove_tree("out-dir"), errPermission));
  EXPECT_TRUE(fs::is_directory(out_ / "dir"));
}

// The walk that removes a tree on Windows, over a file system of paths: a
// reparse point is removed as an entry and never listed, whatever it leads to.
class FakeTreeFs : public filesource_internal::TreeFs {
 public:
  struct Node {
    bool dir = false, link = false;
    int dir_err = 0, file_err = 0;  // what removing it as a folder or as a file gives
  };
  std::map<std::string, Node> nodes;
  std::vector<std::string> listed, removed;

  base::Result<Entry> entry(const std::string& p) override {
    auto it = nodes.find(p);
    if (it == nodes.end()) return Entry{};
    return Entry{true, it->second.dir, it->second.link};
  }
  base::Result<std::vector<std::string>> names(const std::string& dir) override {
    listed.push_back(dir);
    std::vector<std::string> out;
    for (const auto& [p, n] : nodes)
      if (p.size() > dir.size() + 1 && p.starts_with(dir + "/") && p.find('/', dir.size() + 1) == std::string::npos)
        out.push_back(p.substr(dir.size() + 1));
    return out;
  }
  int remove_dir(const std::string& p) override { return gone(p, nodes.at(p).dir_err); }
  int remove_file(const std::string& p) override { return gone(p, nodes.at(p).file_err); }

 private:
  int gone(const std::string& p, int err) {
    if (err) return err;
    removed.push_back(p);
    nodes.erase(p);
    return 0;
  }
};

TEST(RemoveTreeWith, RemovesLinksAsEntriesWithoutEnteringThem) {
  constexpr int kNotEmpty = 145, kDenied = 5;
  FakeTreeFs fs;
  fs.nodes = {
      {"/s/t", {true}},
      {"/s/t/f", {}},
      {"/s/t/junction", {true, true}},  // a folder link: a folder entry of its own
      {"/s/t/junction/secret", {}},     // what it leads to, outside
      {"/s/t/file-link", {false, true}},
      // A folder link that only goes as a file, and a file link only as a folder.
      {"/s/t/odd-dir", {true, true, kNotEmpty, 0}},
      {"/s/t/odd-file", {false, true, 0, kDenied}},
  };
  ASSERT_FALSE(filesource_internal::remove_tree_with(fs, "/s/t"));
  EXPECT_EQ(fs.listed, std::vector<std::string>{"/s/t"});
  EXPECT_EQ(fs.nodes.size(), 1u);
  EXPECT_TRUE(fs.nodes.count("/s/t/junction/secret"));
  EXPECT_EQ(fs.removed.back(), "/s/t");
}

TEST(RemoveTreeWith, StopsAtWhatCannotBeRemoved) {
  constexpr int kDenied = 5;
  FakeTreeFs fs;
  fs.nodes = {
      {"/s/t", {true}},
      {"/s/t/a-link", {true, true, kDenied, kDenied}},  // a folder link wine cannot remove
      {"/s/t/a-link/keep", {}},
      {"/s/t/b", {false, false, 0, kDenied}},  // a plain file is not tried as a folder
  };
  auto e = filesource_internal::remove_tree_with(fs, "/s/t");
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("/s/t/a-link"), std::string::npos) << e.message();
  EXPECT_TRUE(fs.nodes.count("/s/t/a-link/keep"));
  EXPECT_TRUE(fs.nodes.count("/s/t"));
  fs.nodes.erase("/s/t/a-link");
  e = filesource_internal::remove_tree_with(fs, "/s/t");
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("/s/t/b"), std::string::npos) << e.message();
  EXPECT_FALSE(filesource_internal::remove_tree_with(fs, "/s/missing"));
}

TEST(FileEntryJson, RoundTripsAndRefusesOtherShapes) {
  std::vector<FileEntry> es = {file_entry("x \"y\"", 3, false, 7), file_entry("d", 0, true, -5)};
  EXPECT_EQ(file_entry_json(es[0]), R"({"name":"x \"y\"","size":3,"isDir":false,"modUnix":7})");
  std::string list = file_entries_json(es);
  EXPECT_EQ(list, R"([{"name":"x \"y\"","size":3,"isDir":false,"modUnix":7},)"
                  R"({"name":"d","size":0,"isDir":true,"modUnix":-5}])");
  EXPECT_EQ(*parse_file_entries(list), es);
  EXPECT_EQ(*parse_file_entry(file_entry_json(es[1])), es[1]);
  EXPECT_EQ(file_entries_json({}), "[]");
  EXPECT_TRUE(parse_file_entries("[]")->empty());
  // Keys are matched ignoring case; a missing one reads as its zero value.
  EXPECT_EQ(*parse_file_entry(R"({"NAME":"a","Size":1,"isdir":true,"modunix":2})"), file_entry("a", 1, true, 2));
  EXPECT_EQ(*parse_file_entry(R"({"name":"a"})"), file_entry("a", 0, false, 0));

  for (std::string bad : {"", "nope", "[]", "3", R"({"name":1})", R"({"size":"1"})", R"({"isDir":0})",
                          R"({"modUnix":1.5})"})
    EXPECT_FALSE(parse_file_entry(bad)) << bad;
  for (std::string bad : {"", "{}", "[1]", R"([{"name":false}])"}) EXPECT_FALSE(parse_file_entries(bad)) << bad;
}

TEST(OSSource, MissingFolderFailsItsOperations) {
#ifdef _WIN32
  const std::string root = "C:/nonexistent-share-folder/x";
#else
  const std::string root = "/nonexistent-share-folder/x";
#endif
  auto s = new_os_source(root + "/");
  EXPECT_EQ(s.root(), root);
  EXPECT_TRUE(is_not_exist(s.list("").error()));
  EXPECT_TRUE(is_not_exist(s.write("f", 0, base::as_bytes("x")).err));
}

}  // namespace
}  // namespace tarnel
