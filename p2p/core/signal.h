// A wake-up for coroutines on one strand: waiters sleep on a timer that notify()
// cancels. Use in a loop that re-checks its condition after each wait.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include <list>

#include "base/context.h"
#include "p2p/core/bytestream.h"

namespace p2p {

class Signal {
 public:
  explicit Signal(Executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  // Waits until notify() or until the time point, whichever is first.
  Task<void> wait(asio::steady_timer::time_point until = asio::steady_timer::time_point::max()) {
    timer_.expires_at(until);
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Many waiters, each on its own timer; notify_all() wakes every one. Waiters
// re-check their condition after each wake-up.
class WaitList {
 public:
  Task<void> wait(Executor ex, base::SteadyTime until) {
    asio::steady_timer t(ex, until);
    auto it = timers_.insert(timers_.end(), &t);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    timers_.erase(it);
  }
  void notify_all() {
    for (auto* t : timers_) t->cancel();
  }

 private:
  std::list<asio::steady_timer*> timers_;
};

}  // namespace p2p
