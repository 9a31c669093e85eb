// Wall-clock time behind an interface, so tests can set it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace base {

using SysTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() const = 0;
};

class SystemClock final : public Clock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
};

// A clock that moves only when told. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SysTime start = SysTime(std::chrono::seconds(1'700'000'000))) : t_(start) {}
  SysTime now() const override;
  void set(SysTime t);
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  SysTime t_;
};

// The process-wide system clock.
std::shared_ptr<Clock> system_clock();

}  // namespace base
