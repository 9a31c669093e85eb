/*
 * Returns the user config folder joined with kStateFolderName, or the home folder joined with it
 * when the config folder fails or is empty.
 */
#include "app/platform/platform.h"
#include "os/os.h"

namespace tarnel::platform {

base::Result<std::filesystem::path> real_state_dir() {
  auto cfg = os::user_config_dir();
  if (cfg.ok() && !cfg->empty()) return *cfg / kStateFolderName;
  auto home = os::user_home_dir();
  if (!home.ok()) return home.error();
  return *home / kStateFolderName;
}

}  // namespace tarnel::platform
