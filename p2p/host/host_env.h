// What the parts of the host share, fixed once the host is built: its
// configuration, identity, pool and peerstore, and whether it is closing.
// Internal to p2p/host.
#pragma once

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "p2p/host/basic_host.h"
#include "p2p/host/io_pool.h"
#include "p2p/host/peerstore.h"

namespace p2p::host {

using SteadyClock = std::chrono::steady_clock;

struct HostEnv {
  const HostConfig& cfg;
  const PeerId& id;
  asio::io_context& ioc;  // the pool's first lane
  IoPool& pool;           // where a new connection gets its lane
  Peerstore& ps;
  const std::atomic<bool>& closing;  // true once close() has begun

  bool closed() const { return closing.load(); }
  std::shared_ptr<base::Clock> clock() const { return cfg.clock ? cfg.clock : base::system_clock(); }
};

// The end of a step that may take `d` from now, and no longer than ctx allows.
inline base::SteadyTime bounded_deadline(std::chrono::milliseconds d, const base::Context& ctx) {
  auto deadline = SteadyClock::now() + d;
  if (auto c = ctx.deadline()) deadline = std::min(deadline, *c);
  return deadline;
}

}  // namespace p2p::host
