// The shell: opening links, files and folders with the user's handlers, and the
// program itself. Any thread.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace tarnel::platform {

class Shell {
 public:
  virtual ~Shell() = default;
  // Hands target, exactly as given, to the system's opener and returns without
  // waiting; only a failure to start the opener is an error.
  virtual base::Error open(const std::string& target) = 0;
  // Starts the running program file again, with no arguments, without waiting.
  virtual base::Error relaunch_self() = 0;
  // The running program file's full path.
  virtual base::Result<std::filesystem::path> program_path() = 0;
  // A per-user temporary folder only its owner can enter (made when missing).
  virtual base::Result<std::filesystem::path> temp_dir() = 0;
  // Starts the script at path in the background with no window of its own
  // and does not wait for it; it outlives this process. Windows runs a
  // command script ("cmd /c start /b"), the others a POSIX sh script. Only a
  // failure to start the interpreter is an error.
  virtual base::Error start_script(const std::filesystem::path& path) = 0;
};

}  // namespace tarnel::platform
