#include "core/log/filelog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/env/test_env.h"

namespace tarnel {
namespace {

namespace fs = std::filesystem;

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("filelog-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(LogFile, LineFormatOwnerOnlyAndAppendOnly) {
  auto clock = std::make_shared<base::FakeClock>(
      base::SysTime(std::chrono::milliseconds(1797365228123)));
  auto path = dir_ / "state" / "tarnel-win.log";
  {
    auto [log, close] = open_log_file(path, clock);
    log("tarnel started");
    close();
    log("after close: dropped");
  }
  EXPECT_TRUE(owner_only(dir_));
  EXPECT_TRUE(owner_only(dir_ / "state"));
  EXPECT_TRUE(owner_only(path));
  auto [log, close] = open_log_file(path, clock);
  clock->advance(std::chrono::milliseconds(1));
  log("device: …abcd1234 state up → down reason=x");
  close();
  EXPECT_EQ(slurp(path),
            "2026-12-15T20:07:08.123Z  tarnel started\n"
            "2026-12-15T20:07:08.124Z  device: …abcd1234 state up → down reason=x\n");
}

TEST_F(LogFile, UnopenablePathGivesSilentFunctions) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "plainfile") << "x";
  for (auto p : {dir_ / "plainfile" / "sub" / "x.log", dir_}) {
    auto [log, close] = open_log_file(p);
    ASSERT_TRUE(log);
    ASSERT_TRUE(close);
    log("nothing");
    close();
  }
  EXPECT_EQ(slurp(dir_ / "plainfile"), "x");
}

TEST_F(LogFile, ConcurrentLinesStayWhole) {
  auto path = dir_ / "tarnel-win.log";
  auto [log, close] = open_log_file(path);
  enable_info_logging(log);
  constexpr int kThreads = 8, kLines = 2000;
  const std::string pad(200, '.');
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) ilog("test: t={} n={} {} → OK", t, i, pad);
    });
  for (auto& t : ts) t.join();
  enable_info_logging(nullptr);
  close();

  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z  test: t=(\d) n=(\d+) \.{200} → OK)");
  std::istringstream in(slurp(path));
  std::set<std::pair<int, int>> seen;
  std::string l;
  size_t count = 0;
  while (std::getline(in, l)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
    ++count;
  }
  EXPECT_EQ(count, size_t(kThreads * kLines));
  EXPECT_EQ(seen.size(), size_t(kThreads * kLines));
}

}  // namespace
}  // namespace tarnel
