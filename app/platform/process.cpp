#include "app/platform/process.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "os/os.h"

namespace tarnel::platform {

namespace {
std::mutex g_flush_mu;  // guards g_flush; held while exit_now flushes, so a second caller waits
std::function<void()> g_flush;
}  // namespace

void set_exit_flush(std::function<void()> fn) {
  std::lock_guard lk(g_flush_mu);
  g_flush = std::move(fn);
}

void exit_now(int status) {
  {
    std::lock_guard lk(g_flush_mu);
    if (g_flush) {
      auto fn = std::move(g_flush);
      g_flush = nullptr;
      fn();
    }
  }
  std::_Exit(status);
}

base::Error watch_signals(std::function<void(int)> fn) { return os::install_signal_handler(std::move(fn)); }

}  // namespace tarnel::platform
