// The host's I/O threads: one io_context run by a small pool. stop() lets them
// go and joins them, then ends stopped(): work still queued by then never
// runs, so a thread outside the pool that waits for some waits for stopped()
// too. Internal to p2p/host.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "p2p/core/bytestream.h"

namespace p2p::host {

class IoPool {
 public:
  IoPool();
  ~IoPool() { stop(); }
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  asio::io_context& context() { return ioc_; }
  // Runs the io_context on n threads (at least one). From outside the pool.
  void start(int n);
  // Threads were started and stop() has not yet run.
  bool running() const { return !threads_.empty(); }
  bool on_io_thread() const;
  // Idempotent; from outside the pool, or from a handler of its own (that
  // thread is let go and ends when its handler returns).
  void stop();
  const base::Context& stopped() const { return stopped_; }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // Set by start() and cleared by stop(), which the host calls in turn.
  std::vector<std::thread> threads_;
  base::Context stopped_;
  std::function<void()> end_stopped_;
};

}  // namespace p2p::host
