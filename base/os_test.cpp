// Tests of the os/ module, which is built into this library.
#include "os/os.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>

namespace {

TEST(Os, ErrnoTextsAreGos) {
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EEXIST, "file exists"},
      {ECONNREFUSED, "connection refused"},
      {ECONNRESET, "connection reset by peer"},
      {ETIMEDOUT, "connection timed out"},
      {ENOSPC, "no space left on device"},
      {EROFS, "read-only file system"},
      {EPIPE, "broken pipe"},
      {99999, "errno 99999"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(os::errno_text(err), text);
  auto e = os::path_error("open", "/x/y", EACCES);
  EXPECT_EQ(e.message(), "open /x/y: permission denied");
  EXPECT_EQ(e.sys_errno(), EACCES);
}

TEST(Os, InterfaceAddressesIncludeLoopback) {
  auto addrs = os::interface_addresses();
  ASSERT_TRUE(addrs.ok()) << addrs.error().message();
  bool found = false;
  for (const auto& a : *addrs) {
    if (a.family == os::IfaceAddr::kIPv4 && a.address == "127.0.0.1") {
      found = true;
      EXPECT_TRUE(a.is_loopback);
      EXPECT_TRUE(a.is_up);
      EXPECT_EQ(a.prefix_len, 8);
      EXPECT_NE(a.index, 0u);
      EXPECT_FALSE(a.name.empty());
    }
  }
  EXPECT_TRUE(found);
  auto host = os::host_name();
  ASSERT_TRUE(host.ok());
  EXPECT_FALSE(host->empty());
}

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    os::set_env(name_, old_ ? old_->c_str() : nullptr);
  }
  void set(const char* v) { os::set_env(name_, v); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Os, UserConfigDirFollowsXdgThenHome) {
  EnvGuard xdg("XDG_CONFIG_HOME"), home("HOME");
  xdg.set("/cfg");
  home.set("/home/u");
  EXPECT_EQ(*os::user_config_dir(), "/cfg");
  xdg.set(nullptr);
  EXPECT_EQ(*os::user_config_dir(), "/home/u/.config");
  EXPECT_EQ(*os::user_home_dir(), "/home/u");
  xdg.set("relative");
  EXPECT_FALSE(os::user_config_dir().ok());
  xdg.set(nullptr);
  home.set(nullptr);
  auto none = os::user_config_dir();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
}

TEST(Os, SignalHandlerCallsBackOnItsOwnThread) {
  std::promise<int> got;
  std::atomic<bool> once{false};
  ASSERT_TRUE(os::install_signal_handler([&](int s) {
                if (!once.exchange(true)) got.set_value(s);
              }).ok());
  std::raise(SIGTERM);
  EXPECT_EQ(got.get_future().get(), SIGTERM);

  // A handler still busy with one signal hears the next, on another thread.
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0, returned = 0;
  bool release = false;
  ASSERT_TRUE(os::install_signal_handler([&](int) {
                std::unique_lock lk(mu);
                ++calls;
                cv.notify_all();
                cv.wait(lk, [&] { return release; });
                ++returned;
                cv.notify_all();
              }).ok());
  std::raise(SIGTERM);
  std::raise(SIGINT);
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return calls == 2; })) << calls;
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(os::install_signal_handler([](int) {}).ok());  // replaced, nothing dangling
  // Both handlers are done with the locals before they go.
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return returned == calls; });
}

}  // namespace
