// How the process ends on the paths that don't unwind (restart, a signal, a
// second copy): exit_now runs the flush installed with set_exit_flush (the log
// writer's) and ends the process at once with status, without running static
// destructors or atexit handlers, which would tear down objects that other
// threads still use. Any thread.
#pragma once

#include <functional>

#include "base/error.h"

namespace tarnel::platform {

// Replaces the flush exit_now runs (an empty fn: none).
void set_exit_flush(std::function<void()> fn);
// Runs the flush once (a second caller, from another thread, waits for it to
// finish) and ends the process.
[[noreturn]] void exit_now(int status);

// Calls fn(signal) on a thread of its own for each interrupt or terminate
// request of the system (SIGINT and SIGTERM; Ctrl+C and console close on
// Windows), so a call still running does not hold back the next (on Windows
// the process may be ended once fn returns from a console close). A later
// call replaces fn.
base::Error watch_signals(std::function<void(int)> fn);

}  // namespace tarnel::platform
