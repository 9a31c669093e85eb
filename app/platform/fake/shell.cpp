/*
 * Records shell requests instead of performing them. Each action returns its preset error when one
 * is set. Otherwise it logs the target, counts the relaunch or appends the script path under mu_,
 * and the accessors return copies of those records.
 */
#include "app/platform/fake/backend.h"

namespace tarnel::platform {

base::Error FakeShell::open(const std::string& target) {
  std::lock_guard lk(mu_);
  if (open_error) return open_error;
  opened_.push_back(target);
  return {};
}

base::Error FakeShell::relaunch_self() {
  std::lock_guard lk(mu_);
  if (relaunch_error) return relaunch_error;
  ++relaunches_;
  return {};
}

base::Error FakeShell::start_script(const std::filesystem::path& path) {
  std::lock_guard lk(mu_);
  if (script_error) return script_error;
  scripts_.push_back(path);
  return {};
}

std::vector<std::filesystem::path> FakeShell::scripts() const {
  std::lock_guard lk(mu_);
  return scripts_;
}

std::vector<std::string> FakeShell::opened() const {
  std::lock_guard lk(mu_);
  return opened_;
}

int FakeShell::relaunches() const {
  std::lock_guard lk(mu_);
  return relaunches_;
}

}  // namespace tarnel::platform
