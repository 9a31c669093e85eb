/*
 * Checks winlog_line and winlog end to end: the exact line at a fixed time, the owner-only mode of
 * a new file, appending after another writer's line, and dropping a line whose folder is missing.
 */
#include "app/clip/winlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "os/os.h"

namespace tarnel::app {
namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Winlog, AppendsStampedLinesToAnOwnerOnlyFileAndDropsThemWithoutAFolder) {
  auto dir = *os::make_temp_dir("winlog-");
  using namespace std::chrono;
  auto t = sys_days{year{2026} / 12 / 16} + hours{9} + minutes{5} + seconds{7} + milliseconds{89};
  winlog_line(dir, "clipimg: formats = [PNG CF#8]", t);
  winlog(dir, "clipimg: using PNG format ({} bytes)", 9);
  std::string text = read(dir / "tarnel-win.log");
  // The first line is 24 + 2 + 29 + 1 = 56 bytes: the stamp, two spaces, the message and the
  // newline.
  ASSERT_EQ(text.substr(0, 56), "2026-12-16T09:05:07.089Z  clipimg: formats = [PNG CF#8]\n");
  std::regex second(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z  clipimg: using PNG format \(9 bytes\)\n)");
  // The winlog call stamps with the clock, so only the shape of its time stamp is checked.
  EXPECT_TRUE(std::regex_match(text.substr(56), second)) << text;

  struct stat st{};
  ASSERT_EQ(::stat((dir / "tarnel-win.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Lines written by another writer of the file stay; ours go after them.
  std::ofstream(dir / "tarnel-win.log", std::ios::app) << "other\n";
  winlog_line(dir, "last", t);
  text = read(dir / "tarnel-win.log");
  // 37 = 6 bytes for "other\n" plus 24 + 2 + 4 + 1 for the line after it.
  EXPECT_EQ(text.substr(text.size() - 37), "other\n2026-12-16T09:05:07.089Z  last\n");

  // No folder, no line, no folder made.
  winlog_line(dir / "missing", "dropped", t);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnel::app
