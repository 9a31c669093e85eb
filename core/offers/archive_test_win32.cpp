// A folder offer's walk over links to folders under wine, where the Unix side
// makes them (Win32 there makes none; wine shows such a link as a reparse
// point, which std::filesystem's is_symlink does not tell): a link back up to
// the folder and one out of it are neither counted nor archived.
#include "core/offers/offers.h"  // before windows.h: it brings winsock2.h

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "os/os.h"
#include "os/test_links_win32.h"

namespace tarnel {
namespace {

namespace fs = std::filesystem;

TEST(OfferLinksWin32, ALoopAndALinkOutAreNeitherCountedNorArchived) {
  auto tmp = os::make_temp_dir("offer-links-");
  ASSERT_TRUE(tmp.ok()) << tmp.error().message();
  const fs::path base = *tmp, top = base / "Top";
  const std::string ub = os::test::unix_name(base);
  if (ub.empty()) GTEST_SKIP() << "the links are made on wine's Unix side";
  fs::create_directories(top / "sub");
  fs::create_directories(base / "out");
  std::ofstream(top / "a.txt", std::ios::binary) << "aa";
  std::ofstream(top / "sub" / "b.txt", std::ios::binary) << "bbb";
  std::ofstream(base / "out" / "secret.txt", std::ios::binary) << "secret!";
  os::test::make_symlink(ub + "/Top", top / "loop");
  os::test::make_symlink(ub + "/out", top / "away");

  EXPECT_EQ(dir_byte_size(top), 5);
  auto zip = zip_to_temp(top);
  ASSERT_TRUE(zip.ok()) << zip.error().message();
  std::ostringstream ss;
  ss << std::ifstream(*zip, std::ios::binary).rdbuf();
  const std::string bytes = ss.str();
  std::error_code ec;
  fs::remove(*zip, ec);
  EXPECT_NE(bytes.find("Top/sub/b.txt"), std::string::npos);
  EXPECT_EQ(bytes.find("loop"), std::string::npos);
  EXPECT_EQ(bytes.find("away"), std::string::npos);
  // std::filesystem would walk into the links: the Unix side removes the tree.
  os::test::unix_sh("rm -rf \"" + ub + "\"", base.parent_path() / (base.filename().string() + ".rm-done"));
}

}  // namespace
}  // namespace tarnel
