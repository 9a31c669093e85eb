// The host's I/O threads: a few lanes, each an io_context run by one thread of
// its own. A connection stays on the lane it was given, so its socket, framing
// and streams never move between threads; host-wide work runs on the first
// lane. stop() lets the threads go and joins them, then ends stopped(): work
// still queued by then never runs, so a thread outside the pool that waits for
// some waits for stopped() too. Internal to p2p/host.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "p2p/core/bytestream.h"

namespace p2p::host {

class IoPool {
 public:
  // n lanes; 0: one where there are fewer than four cores (the cipher work
  // takes the other), else two.
  explicit IoPool(int n);
  ~IoPool() { stop(); }
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The first lane: the host's own work.
  asio::io_context& context() { return lanes_[0]->ioc; }
  // The lane for a new connection: each in turn, the first lane last.
  asio::io_context& next_lane();
  // Runs each lane on its thread. From outside the pool.
  void start();
  // Threads were started and stop() has not yet run.
  bool running() const { return !threads_.empty(); }
  bool on_io_thread() const;
  // Idempotent; from outside the pool, or from a handler of its own (that
  // thread is let go and ends when its handler returns).
  void stop();
  const base::Context& stopped() const { return stopped_; }

 private:
  struct Lane {
    Lane() : work(asio::make_work_guard(ioc)) {}
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work;
  };
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<size_t> turn_{0};
  // Set by start() and cleared by stop(), which the host calls in turn.
  std::vector<std::thread> threads_;
  base::Context stopped_;
  std::function<void()> end_stopped_;
};

}  // namespace p2p::host
