#include "p2p/host/io_pool.h"

#include <algorithm>

namespace p2p::host {

namespace {
int default_io_lanes() { return std::thread::hardware_concurrency() >= 4 ? 2 : 1; }
}  // namespace

IoPool::IoPool(int n) : stopped_(base::Context::background()) {
  if (n <= 0) n = default_io_lanes();
  for (int i = 0; i < n; ++i) lanes_.push_back(std::make_unique<Lane>());
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  stopped_ = ctx;
  end_stopped_ = cancel;
}

asio::io_context& IoPool::next_lane() {
  size_t n = lanes_.size();
  return lanes_[(turn_.fetch_add(1, std::memory_order_relaxed) + 1) % n]->ioc;
}

void IoPool::start() {
  for (auto& l : lanes_) threads_.emplace_back([ioc = &l->ioc] { ioc->run(); });
}

bool IoPool::on_io_thread() const {
  auto me = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == me; });
}

void IoPool::stop() {
  for (auto& l : lanes_) {
    l->work.reset();
    l->ioc.stop();
  }
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
  threads_.clear();
  end_stopped_();
}

}  // namespace p2p::host
