// A real terminate signal to a child process running the start-up on the fake
// platform with a real node whose close never returns: the child saves its
// state and ends with 0 once 800 ms have passed.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "app/main/app.h"
#include "app/main/test_rig.h"

extern char** environ;

namespace tarnel::app {
namespace {

constexpr const char* kChildEnv = "TARNEL_APP_SIGNAL_CHILD";

[[noreturn]] void run_child(const std::filesystem::path& dir) {
  platform::FakePlatform platform;
  AppOptions o;
  o.platform = &platform;
  o.real_state_dir = dir;
  o.node_options = testing::loopback_node_options();
  o.close_node = [](Node&) -> base::Error {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lk(mu);
    cv.wait(lk, [] { return false; });  // a close that hangs
    return base::Error();
  };
  (void)legal::accept(dir, base::kVersion);
  App app(std::move(o));
  if (app.start({})) std::_Exit(3);
  std::ofstream(dir / "ready") << "ready";
  app.run();  // the fake window's loop: until the signal ends the process
  std::_Exit(4);
}

TEST(AppSignal, ATerminateSignalWhileTheNodeWillNotCloseEndsWithZeroAfter800ms) {
  if (const char* dir = std::getenv(kChildEnv)) run_child(dir);

  auto dir = *os::make_temp_dir("app-signal-");
  std::ofstream(dir / "win-state.json")
      << R"({"version": 1, "code": "abcd-efgh-jkmn", "settings": {"localOnly": true}})";
  std::string env_entry = std::string(kChildEnv) + "=" + dir.string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(env_entry.data());
  env.push_back(nullptr);
  std::string filter = "--gtest_filter=AppSignal.ATerminateSignalWhileTheNodeWillNotCloseEndsWithZeroAfter800ms";
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "child.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  for (int i = 0; i < 600 && !std::filesystem::exists(dir / "ready"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(std::filesystem::exists(dir / "ready")) << testing::read_file(dir / "child.out");
  std::filesystem::remove(dir / "win-state.json");

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  pid_t w = 0;
  for (int i = 0; i < 300 && (w = ::waitpid(pid, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto waited = std::chrono::steady_clock::now() - t0;
  if (w == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the child did not end after the signal";
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // It waited for the close that never came.
  EXPECT_GE(waited, std::chrono::milliseconds(750));
  auto saved = base::json::parse(testing::read_file(dir / "win-state.json"));
  EXPECT_EQ(saved["code"], "abcd-efgh-jkmn");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace tarnel::app
