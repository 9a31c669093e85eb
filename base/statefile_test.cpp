/*
 * Tests for the state file functions, each run in its own temporary folder. File modes are read
 * with stat, contents with read_file, and a sorted listing of the folder shows that no temporary
 * file is left behind after a write, whether it succeeds or fails.
 */
#include "base/statefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

namespace base {
namespace {

namespace fs = std::filesystem;

class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the test and emptied first, so files left by an earlier run cannot
    // change the result.
    dir_ = fs::path(::testing::TempDir()) /
           ("statefile-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.string().c_str(), &st);
    // Masks the permission bits only. If stat fails, st stays zeroed and the mode reads 0.
    return st.st_mode & 0777;
  }
  // Dereferences the Result, so the file must exist.
  static std::string slurp(const fs::path& p) { return to_string(*read_file(p)); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Sorted so comparisons do not depend on the order the folder lists its entries in.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(StateFile, MakePrivateDirCreatesEachLevelOwnerOnly) {
  auto deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(make_private_dir(deep).ok());
  for (auto p : {dir_ / "a", dir_ / "a" / "b", deep}) EXPECT_EQ(mode(p), 0700u) << p;
  // An existing folder is not an error.
  EXPECT_TRUE(make_private_dir(deep).ok());  // already there

  std::ofstream(dir_ / "file") << "x";
  // The walk up finds "file", which exists but is not a folder, so the error names "file" and not
  // "sub".
  Error e = make_private_dir(dir_ / "file" / "sub");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.sys_errno(), ENOTDIR);
  EXPECT_EQ(e.message(), "mkdir " + (dir_ / "file").string() + ": not a directory");
}

TEST_F(StateFile, WriteInPlaceTruncatesAndIsOwnerOnly) {
  auto p = dir_ / "pinned.json";
  // A long write followed by a short one shows the truncation: no tail of the first version
  // remains.
  ASSERT_TRUE(write_private_in_place(p, as_bytes("a long first version")).ok());
  ASSERT_TRUE(write_private_in_place(p, as_bytes("short")).ok());
  EXPECT_EQ(slurp(p), "short");
  EXPECT_EQ(mode(p), 0600u);
}

TEST_F(StateFile, AtomicWriteReplacesAndLeavesNoTemporary) {
  // Both styles are tried; the listing shows the temporary was renamed away, and the file is
  // removed so the next style starts fresh.
  for (auto style : {TempStyle::kSibling, TempStyle::kUnique}) {
    auto p = dir_ / "win-state.json";
    ASSERT_TRUE(write_private_atomic(p, as_bytes("one"), style).ok());
    ASSERT_TRUE(write_private_atomic(p, as_bytes("two"), style).ok());
    EXPECT_EQ(slurp(p), "two");
    EXPECT_EQ(mode(p), 0600u);
    EXPECT_EQ(names(), std::vector<std::string>{"win-state.json"});
    fs::remove(p);
  }
}

// A temporary file named by the caller: hidden beside the file, with its own
// ending, and gone after the rename or a failed one (which names it).
TEST_F(StateFile, AtomicWriteThroughANamedTemporary) {
  auto p = dir_ / "record.json";
  ASSERT_TRUE(write_private_atomic_as(p, as_bytes("one"), ".rec-", ".tmp").ok());
  ASSERT_TRUE(write_private_atomic_as(p, as_bytes("two"), ".rec-", ".tmp").ok());
  EXPECT_EQ(slurp(p), "two");
  EXPECT_EQ(names(), std::vector<std::string>{"record.json"});
  fs::remove(p);
  // p is now a non-empty folder, so the rename fails and the error message names the temporary.
  fs::create_directories(p / "inside");
  Error e = write_private_atomic_as(p, as_bytes("x"), ".rec-", ".tmp");
  ASSERT_TRUE(e);
  const std::string tmp = (dir_ / ".rec-").string();
  const size_t at = e.message().find(tmp);
  ASSERT_NE(at, std::string::npos) << e.message();
  // The name runs up to the next space in the message.
  const std::string name = e.message().substr(at, e.message().find(' ', at) - at);
  // Longer than the prefix plus ".tmp", so at least one random character sits between them.
  EXPECT_GT(name.size(), tmp.size() + 4) << e.message();
  EXPECT_TRUE(name.ends_with(".tmp")) << e.message();
  EXPECT_EQ(names(), std::vector<std::string>{"record.json"});
}

TEST_F(StateFile, FailedAtomicWriteKeepsOldFileAndRemovesTemporary) {
  // The sibling temporary cannot be created: the old file stays as it was.
  auto p = dir_ / "junk.json";
  ASSERT_TRUE(write_private_atomic(p, as_bytes("old")).ok());
  // A folder takes the sibling temporary's name, so opening it fails before p is touched.
  fs::create_directory(dir_ / "junk.json.tmp");
  // A non-empty Error converts to true.
  EXPECT_TRUE(write_private_atomic(p, as_bytes("new")));
  EXPECT_EQ(slurp(p), "old");
  fs::remove(dir_ / "junk.json.tmp");

  // The rename fails (the target is a non-empty folder): the temporary is removed.
  for (auto style : {TempStyle::kSibling, TempStyle::kUnique}) {
    auto target = dir_ / "taken";
    // A non-empty folder cannot be replaced by the rename; the listing shows that no temporary is
    // left.
    fs::create_directories(target / "inside");
    Error e = write_private_atomic(target, as_bytes("x"), style);
    ASSERT_TRUE(e);
    EXPECT_NE(e.sys_errno(), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"junk.json", "taken"}));
    fs::remove_all(target);
  }
}

TEST_F(StateFile, ReadFileTellsMissingApart) {
  auto missing = read_file(dir_ / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is(missing.error(), errNotExist));
  EXPECT_EQ(missing.error().message(),
            "open " + (dir_ / "nope").string() + ": no such file or directory");

  // Reading a folder fails with EISDIR, which does not match errNotExist.
  auto folder = read_file(dir_);
  ASSERT_FALSE(folder.ok());
  EXPECT_FALSE(is(folder.error(), errNotExist));
  EXPECT_EQ(folder.error().sys_errno(), EISDIR);

  // Empty data gives an empty file, and reading it gives empty bytes rather than an error.
  ASSERT_TRUE(write_private_in_place(dir_ / "empty", {}).ok());
  auto empty = read_file(dir_ / "empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(StateFile, ReadFileGivesEveryByteWhateverTheSize) {
  // Around the sizes where reads and the buffer change shape: one read
  // piece, one more byte, a buffer that gets large pages, and a file read
  // in parts by several threads (each part's bytes where they belong).
  for (size_t n : {size_t(1), size_t(65535), size_t(65536), size_t(65537), size_t(5 << 20) + 3,
                   size_t(16 << 20) + 4097}) {
    Bytes b(n);
    // i * 131 repeats every 256 bytes, and adding i >> 16 shifts the pattern for each 64 KiB
    // block, so a block read into the wrong place would not match.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 16));
    const fs::path f = dir_ / ("f" + std::to_string(n));
    ASSERT_TRUE(write_private_in_place(f, b).ok());
    auto r = read_file(f);
    ASSERT_TRUE(r.ok()) << n;
    EXPECT_TRUE(*r == b) << n;
  }
}

}  // namespace
}  // namespace base
