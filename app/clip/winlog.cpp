#include "app/clip/winlog.h"

#include "core/log/corrlog.h"
#include "os/os.h"

namespace tarnel::app {

void winlog_line(const std::filesystem::path& state_dir, std::string_view message,
                 std::chrono::system_clock::time_point now) {
  std::string line = log_timestamp(now);
  line += "  ";
  line += message;
  line += '\n';
  // No folder is made here: a missing one drops the line.
  auto file = os::open_owner_only(state_dir / kLogFileName, os::kAppend);
  if (!file.ok()) return;
  (void)file->write_all(base::as_bytes(line));
}

}  // namespace tarnel::app
