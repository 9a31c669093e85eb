#include "base/clock.h"

namespace base {

SysTime FakeClock::now() const {
  std::lock_guard lk(mu_);
  return t_;
}

void FakeClock::set(SysTime t) {
  std::lock_guard lk(mu_);
  t_ = t;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  t_ += std::chrono::duration_cast<SysTime::duration>(d);
}

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

}  // namespace base
