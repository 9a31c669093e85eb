// One-shot timers for the program's delays, with the time source injected:
// SystemTimers waits on the steady clock on a thread of its own; FakeTimers
// (fake/) moves only when a test tells it to.
//
// Threads: any thread may arm or cancel; callbacks run on the timers' own
// thread (never under its lock), one at a time, in the order they fall due.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tarnel::platform {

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

}  // namespace tarnel::platform
