/*
 * Checks on POSIX that real_state_dir follows XDG_CONFIG_HOME when it is set, and otherwise lands
 * in the .config folder under HOME.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/platform/platform.h"

namespace tarnel::platform {
namespace {

// Sets an environment variable for one scope (the tests run one at a time).
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The earlier value is saved before the change so the destructor can put it back, or unset the
    // variable when there was none.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RealStateDir, ConfigFolderElseHomeConfig) {
  EnvVar home("HOME", "/home/ann");
  {
    EnvVar cfg("XDG_CONFIG_HOME", "/cfg/ann");
    EXPECT_EQ(*real_state_dir(), std::filesystem::path("/cfg/ann/OrvaneTarnel"));
  }
  // An unset variable and an empty one must both fall back to the home folder.
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    EnvVar cfg("XDG_CONFIG_HOME", unset);
    EXPECT_EQ(*real_state_dir(), std::filesystem::path("/home/ann/.config/OrvaneTarnel"));
  }
}

}  // namespace
}  // namespace tarnel::platform
