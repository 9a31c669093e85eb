// The log file: one line per event, "<UTC time stamp>  <message>\n", only ever
// appended to.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "core/log/corrlog.h"

namespace tarnel {

// Opens path for appending (folders 0700, file 0600) and returns a log function
// that writes each line whole in one write, and a function that closes the file.
// When the folder or the file cannot be opened both functions do nothing:
// logging never fails an operation.
std::pair<LogFn, std::function<void()>> open_log_file(
    const std::filesystem::path& path, std::shared_ptr<base::Clock> clock = base::system_clock());

}  // namespace tarnel
