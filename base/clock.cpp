#include "base/clock.h"

namespace base {

SysTime FakeClock::now() const {
  std::lock_guard lk(mu_);
  return t_;
}

SteadyTime FakeClock::steady_now() const {
  std::lock_guard lk(mu_);
  return steady_;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  t_ += std::chrono::duration_cast<SysTime::duration>(d);
  steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
}

void FakeClock::set(SysTime t) {
  std::lock_guard lk(mu_);
  t_ = t;
}

void FakeClock::step_wall(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  t_ += std::chrono::duration_cast<SysTime::duration>(d);
}

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

}  // namespace base
