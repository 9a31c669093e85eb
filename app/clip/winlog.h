// The program's own clipboard lines in the log file: each line is appended by
// opening "tarnel-win.log" in the state folder (the demo folder in demo mode)
// anew, beside the core's writer of the same file (core/log/filelog.h).
// A line is "<UTC time stamp, 24 characters>  <message>\n"; a file made here is
// owner-only (0600). When the file can't be opened the line is dropped:
// logging never fails an operation.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <utility>

namespace tarnel::app {

inline constexpr const char* kLogFileName = "tarnel-win.log";

// Appends one line with the time stamp of now.
void winlog_line(const std::filesystem::path& state_dir, std::string_view message,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

template <class... A>
void winlog(const std::filesystem::path& state_dir, fmt::format_string<A...> f, A&&... args) {
  winlog_line(state_dir, fmt::format(f, std::forward<A>(args)...));
}

}  // namespace tarnel::app
