// A child process running the start-up on the fake platform with a real node
// whose close never returns: a real terminate signal makes it save its state
// and end with 0 once 800 ms have passed, and a second one while the first
// one's work waits ends it at once; a kill leaves the state file as start-up
// wrote it.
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
// Set: the 800 ms never pass in the child (its timers are never advanced), so
// only a second signal can end it.
constexpr const char* kStuckEnv = "TARNEL_APP_SIGNAL_STUCK";

[[noreturn]] void run_child(const std::filesystem::path& dir) {
  platform::FakePlatform platform;
  AppOptions o;
  o.platform = &platform;
  if (std::getenv(kStuckEnv)) {
    auto clock = std::make_shared<base::FakeClock>();
    o.clock = clock;
    o.timers = std::make_shared<base::FakeTimers>(clock);
  }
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

// Starts this test binary again as the child of run_child over dir, with
// only the named test selected; the child's standard output goes to
// dir/child.out. Answers its process id once it is up (dir/ready), else 0.
pid_t spawn_child(const std::filesystem::path& dir, const std::string& test, bool stuck = false) {
  std::string env_entry = std::string(kChildEnv) + "=" + dir.string();
  std::string stuck_entry = std::string(kStuckEnv) + "=1";
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(env_entry.data());
  if (stuck) env.push_back(stuck_entry.data());
  env.push_back(nullptr);
  std::string filter = "--gtest_filter=AppSignal." + test;
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "child.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return 0;
  for (int i = 0; i < 600 && !std::filesystem::exists(dir / "ready"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (std::filesystem::exists(dir / "ready")) return pid;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return 0;
}

TEST(AppSignal, ATerminateSignalWhileTheNodeWillNotCloseEndsWithZeroAfter800ms) {
  if (const char* dir = std::getenv(kChildEnv)) run_child(dir);

  auto dir = *os::make_temp_dir("app-signal-");
  std::ofstream(dir / "win-state.json")
      << R"({"version": 1, "code": "abcd-efgh-jkmn", "settings": {"localOnly": true}})";
  const pid_t pid = spawn_child(dir, "ATerminateSignalWhileTheNodeWillNotCloseEndsWithZeroAfter800ms");
  ASSERT_NE(pid, 0) << testing::read_file(dir / "child.out");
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

// A second signal while the first one's work waits (here for ever: the
// child's timers never run) ends the process at once.
TEST(AppSignal, ASecondSignalWhileTheFirstOnesWorkWaitsEndsAtOnce) {
  if (const char* dir = std::getenv(kChildEnv)) run_child(dir);

  auto dir = *os::make_temp_dir("app-signal2-");
  std::ofstream(dir / "win-state.json")
      << R"({"version": 1, "code": "abcd-efgh-jkmn", "settings": {"localOnly": true}})";
  const pid_t pid = spawn_child(dir, "ASecondSignalWhileTheFirstOnesWorkWaitsEndsAtOnce", true);
  ASSERT_NE(pid, 0) << testing::read_file(dir / "child.out");
  std::filesystem::remove(dir / "win-state.json");
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "win-state.json"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(dir / "win-state.json")) << "the first signal's save";
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  pid_t w = 0;
  for (int i = 0; i < 300 && (w = ::waitpid(pid, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (w == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the second signal did not end the child";
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A program ended hard once it is up (killed, crashed, ended with the
// session) leaves the state file as start-up wrote it: the saved pauses are
// still there.
TEST(AppSignal, AKilledProgramKeepsTheSavedPauses) {
  if (const char* dir = std::getenv(kChildEnv)) run_child(dir);

  auto dir = *os::make_temp_dir("app-kill-");
  std::ofstream(dir / "win-state.json") << R"({"version": 1, "code": "abcd-efgh-jkmn", "paused": true,)"
                                        << R"( "clipPaused": true, "settings": {"localOnly": true}})";
  const pid_t pid = spawn_child(dir, "AKilledProgramKeepsTheSavedPauses");
  ASSERT_NE(pid, 0) << testing::read_file(dir / "child.out");
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  auto saved = base::json::parse(testing::read_file(dir / "win-state.json"));
  EXPECT_EQ(saved["paused"], true) << saved.dump();
  EXPECT_EQ(saved["clipPaused"], true) << saved.dump();
  EXPECT_EQ(saved["code"], "abcd-efgh-jkmn");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace tarnel::app
