#include "p2p/host/io_pool.h"

#include <algorithm>

namespace p2p::host {

IoPool::IoPool() : work_(asio::make_work_guard(ioc_)), stopped_(base::Context::background()) {
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  stopped_ = ctx;
  end_stopped_ = cancel;
}

void IoPool::start(int n) {
  n = std::max(1, n);
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

bool IoPool::on_io_thread() const {
  auto me = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == me; });
}

void IoPool::stop() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
  threads_.clear();
  end_stopped_();
}

}  // namespace p2p::host
