// The clipboard's folder walks over links to folders under wine, where the
// Unix side makes them (Win32 there makes none): wine shows such a link as a
// reparse point, and std::filesystem's is_symlink answers false for it. A link
// back up to the folder and one out of it are passed by in the size, the zip
// and the copy.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "app/clip/files.h"
#include "os/os.h"
#include "os/test_links_win32.h"

namespace tarnel::app {
namespace {

namespace fs = std::filesystem;

class ClipLinksWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = os::make_temp_dir("clip-links-");
    ASSERT_TRUE(tmp.ok()) << tmp.error().message();
    base_ = *tmp;
    top_ = base_ / "Top";
    const std::string ub = os::test::unix_name(base_);
    if (ub.empty()) GTEST_SKIP() << "the links are made on wine's Unix side";
    fs::create_directories(top_ / "sub");
    fs::create_directories(base_ / "out");
    std::ofstream(top_ / "a.txt", std::ios::binary) << "aa";
    std::ofstream(top_ / "sub" / "b.txt", std::ios::binary) << "bbb";
    std::ofstream(base_ / "out" / "secret.txt", std::ios::binary) << "secret!";
    os::test::make_symlink(ub + "/Top", top_ / "loop");
    os::test::make_symlink(ub + "/out", top_ / "away");
  }
  // std::filesystem would walk into the links: the Unix side removes the tree.
  void TearDown() override {
    if (base_.empty() || os::test::unix_name(base_).empty()) return;
    os::test::unix_sh("rm -rf \"" + os::test::unix_name(base_) + "\"",
                      base_.parent_path() / (base_.filename().string() + ".rm-done"));
  }
  fs::path base_, top_;
};

TEST_F(ClipLinksWin32, ALoopAndALinkOutArePassedByInTheSizeTheZipAndTheCopy) {
  ASSERT_TRUE(os::is_link(top_ / "loop"));
  ASSERT_TRUE(os::is_link(top_ / "away"));
  EXPECT_FALSE(os::is_link(top_ / "sub"));
  std::error_code ec;
  std::cout << "std::filesystem's is_symlink of a link to a folder: " << fs::is_symlink(top_ / "loop", ec) << "\n";

  EXPECT_EQ(dir_byte_size(top_, 1 << 20), 5);
  auto zipped = zip_folder(top_);
  ASSERT_TRUE(zipped.ok()) << zipped.error().message();
  const std::string bytes(zipped->begin(), zipped->end());
  EXPECT_NE(bytes.find("Top/sub/b.txt"), std::string::npos);
  EXPECT_EQ(bytes.find("loop"), std::string::npos);
  EXPECT_EQ(bytes.find("away"), std::string::npos);

  ASSERT_FALSE(copy_path(top_, base_ / "copy"));
  EXPECT_TRUE(fs::exists(base_ / "copy" / "sub" / "b.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "copy" / "loop", ec)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "copy" / "away", ec)));
}

}  // namespace
}  // namespace tarnel::app
