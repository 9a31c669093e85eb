// The one timer service of the process, shared by the node and the program:
// one-shot timers with the time source injected. SystemTimers waits on the
// steady clock on a thread of its own; FakeTimers moves a FakeClock (the clock
// the services were given) only when a test tells it to.
//
// Threads: any thread may arm or cancel; callbacks run on the timers' own
// thread (never under its lock), one at a time, in the order they fall due.
// A callback must be short: it hands anything that may block to a thread of
// its own or to a pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace base {

class Timers {
 public:
  using Id = uint64_t;  // 0 is never a timer
  virtual ~Timers() = default;
  // Runs fn once, d from now. 0 once the timers are closed.
  virtual Id after(std::chrono::nanoseconds d, std::function<void()> fn) = 0;
  // True when the timer was still waiting (it will not run now).
  virtual bool cancel(Id id) = 0;
};

class SystemTimers final : public Timers {
 public:
  SystemTimers();
  ~SystemTimers() override;  // close()
  SystemTimers(const SystemTimers&) = delete;
  SystemTimers& operator=(const SystemTimers&) = delete;

  Id after(std::chrono::nanoseconds d, std::function<void()> fn) override;
  bool cancel(Id id) override;
  // Drops the timers still waiting and joins the thread (after a callback that
  // is running returns). Idempotent; not from a callback.
  void close();

 private:
  void loop();

  std::mutex mu_;  // guards due_, by_id_, next_, closed_
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, Id> due_;
  std::map<Id, std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> by_id_;
  Id next_ = 1;
  bool closed_ = false;
  std::thread thread_;
};

// Timers on a FakeClock: nothing runs until advance(), which moves the clock
// and runs, on the caller's thread, every timer that falls due, in due order
// (timers armed meanwhile included when they fall due within the step).
class FakeTimers final : public Timers {
 public:
  explicit FakeTimers(std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>())
      : clock_(std::move(clock)) {}
  Id after(std::chrono::nanoseconds d, std::function<void()> fn) override;
  bool cancel(Id id) override;
  // How many timers ran.
  size_t advance(std::chrono::nanoseconds d);
  size_t waiting() const;
  const std::shared_ptr<FakeClock>& clock() const { return clock_; }

 private:
  std::shared_ptr<FakeClock> clock_;
  mutable std::mutex mu_;  // guards now_, next_, timers_
  std::chrono::nanoseconds now_{0};
  Id next_ = 1;
  std::map<std::pair<std::chrono::nanoseconds, Id>, std::function<void()>> timers_;
};

}  // namespace base
