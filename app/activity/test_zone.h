// A time zone set for one test and put back after it (POSIX tests).
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tarnel::app::test {

// The time zone for one test, put back after it.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace tarnel::app::test
