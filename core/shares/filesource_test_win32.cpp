// The storage's Windows half under wine: names Windows gives other meanings
// and links out are refused, whichever separator the client uses.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/shares/filesource.h"
#include "os/os.h"
#include "os/test_links_win32.h"

namespace tarnel {
namespace {

namespace fs = std::filesystem;

void write_all(const fs::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

using os::test::make_symlink;
using os::test::unix_name;
using os::test::unix_sh;

// share/ with a file, a folder and links; beside it outside/ and SHARE/, a
// folder whose name differs from the share's only in case (the Linux file
// system under wine tells them apart, as a case-sensitive Windows folder does).
// The case-only sibling and the links are made on the Unix side, so this runs
// under wine only.
class WindowsSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = os::make_temp_dir("filesource-win-");
    ASSERT_TRUE(tmp.ok()) << tmp.error().message();
    base_ = *tmp;
    share_ = base_ / "share";
    const std::string ub = unix_name(base_);
    ASSERT_FALSE(ub.empty()) << "these tests make Unix links and need wine";
    fs::create_directories(share_ / "a");
    fs::create_directories(base_ / "outside");
    write_all(share_ / "b", "bee");
    write_all(share_ / "a" / "c", "sea");
    write_all(share_ / "console.txt", "not a device");
    write_all(base_ / "outside" / "secret", "top secret");
    unix_sh("mkdir \"" + ub + "/SHARE\" && printf \"other folder\" > \"" + ub + "/SHARE/secret\"", base_ / ".mk-done");
    make_symlink(ub + "/outside/secret", share_ / "out-link");
    make_symlink(ub + "/SHARE/secret", share_ / "case-link");
    make_symlink(ub + "/SHARE", share_ / "case-dir");
    make_symlink(ub + "/share/a", share_ / "in-link");
  }
  // std::filesystem under wine sees a Unix link to a folder as a folder and
  // would walk into it: the Unix side removes the tree.
  void TearDown() override {
    if (base_.empty()) return;
    unix_sh("rm -rf \"" + unix_name(base_) + "\"", base_.parent_path() / (base_.filename().string() + ".rm-done"));
  }
  fs::path base_, share_;
};

TEST_F(WindowsSourceTest, RefusesWhatWindowsReadsOtherwise) {
  const char* refused[] = {
      "..\\outside\\secret", "a\\..\\..\\outside\\secret",  // climbing out by either separator
      "C:\\", "C:\\Windows\\win.ini", "Z:/etc/passwd", "a/C:x",  // drives
      "\\\\?\\C:\\Windows", "\\\\.\\NUL", "//?/Z:/etc",  // device and long-path prefixes
      "CON", "con", "NUL.txt", "a/aux.c", "COM1", "lpt9.log", "CONIN$", "PRN ",  // devices
      "b:stream", "b::$DATA", "a:x/c",  // alternate data streams
      "b.", "b ", "a./c",  // trailing dots and blanks, which Win32 trims
      "*", "a/?", "b|c", "<b>", "b\"",  // wildcards and reserved characters
      "out-link", "case-link", "case-dir/secret", "case-dir",  // links out, by case too
  };
  auto s = new_os_source(share_.string());
  for (const char* rel : refused) {
    SCOPED_TRACE(rel);
    auto st = s.stat(rel);
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), errPermission)) << st.error().message();
    EXPECT_TRUE(is(s.write(rel, 0, base::as_bytes(std::string("x"))).err, errPermission));
  }
  EXPECT_EQ(fs::file_size(base_ / "SHARE" / "secret"), 12u);  // "other folder", not written
  const char* found[] = {"b", "a\\c", "/a/c", "\\b", "console.txt", "in-link\\c", "A/../b"};
  for (const char* rel : found) {
    SCOPED_TRACE(rel);
    auto st = s.stat(rel);
    EXPECT_TRUE(st) << st.error().message();
  }
  EXPECT_EQ(base::to_string(*s.read("in-link\\c", 0, 10)), "sea");
}

// A write through a link that leads out is refused by the final path of what
// was opened, and what is outside stays as it was.
TEST_F(WindowsSourceTest, OpensAreCheckedByTheirFinalPath) {
  auto s = new_os_source(share_.string());
  EXPECT_TRUE(is(s.read("out-link", 0, 100).error(), errPermission));
  EXPECT_TRUE(is(s.truncate("out-link", 0), errPermission));
  EXPECT_TRUE(is(s.set_mod_time("case-link", 0), errPermission));
  std::ifstream f(base_ / "outside" / "secret", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "top secret");
}

// Removing a tree never enters a link to a folder outside. wine can remove
// no Unix link to a folder through Win32 (RemoveDirectoryW looks through it and
// finds the folder not empty, DeleteFileW refuses a folder), so here the
// removal stops at the link with an error and what is outside stays; that a
// link goes as an entry of its own is shown over a fake in the portable tests.
TEST_F(WindowsSourceTest, RemoveTreeNeverEntersALinkedFolder) {
  fs::create_directories(share_ / "t" / "sub");
  write_all(share_ / "t" / "sub" / "f", "f");
  write_all(base_ / "outside" / "keep", "keep");
  make_symlink(unix_name(base_ / "outside"), share_ / "t" / "sub" / "to-out");
  auto s = new_os_source(share_.string());
  auto e = s.remove_tree("t");
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("t/sub/to-out"), std::string::npos) << e.message();
  EXPECT_FALSE(fs::exists(share_ / "t" / "sub" / "f"));
  EXPECT_TRUE(fs::exists(base_ / "outside" / "keep"));
  EXPECT_TRUE(fs::exists(base_ / "outside" / "secret"));
}

}  // namespace
}  // namespace tarnel
