// Time behind an interface, so tests can set it. Two readings: the wall time,
// only for what is written or shown (log stamps, files, times told to a
// peer), and a steady reading that never goes back, for every duration
// (holds, back-offs, pacing, muting), so a wall clock that is stepped back
// or forward stretches or cuts none of them.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace base {

using SysTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall time.
  virtual SysTime now() const = 0;
  // The steady reading: only differences between two readings mean anything.
  virtual SteadyTime steady_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SysTime start = SysTime(std::chrono::seconds(1'700'000'000))) : t_(start) {}
  SysTime now() const override;
  SteadyTime steady_now() const override;
  // Time passes: both readings move on.
  void advance(std::chrono::nanoseconds d);
  // The wall time alone is set or stepped (by the user or a time sync); the
  // steady reading stays where it is.
  void set(SysTime t);
  void step_wall(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  SysTime t_;
  // Far from the epoch, so that a default (zero) reading never looks recent.
  SteadyTime steady_{std::chrono::hours(24 * 365)};
};

// The process-wide system clock.
std::shared_ptr<Clock> system_clock();

}  // namespace base
