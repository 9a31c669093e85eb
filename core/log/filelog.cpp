#include "core/log/filelog.h"

#include "base/statefile.h"
#include "os/os.h"

namespace tarnel {

std::pair<LogFn, std::function<void()>> open_log_file(const std::filesystem::path& path,
                                                    std::shared_ptr<base::Clock> clock) {
  auto silent = [] {
    return std::pair<LogFn, std::function<void()>>([](std::string_view) {}, [] {});
  };
  if (path.has_parent_path() && base::make_private_dir(path.parent_path())) return silent();
  auto f = os::open_owner_only(path, os::kAppend);
  if (!f.ok()) return silent();

  struct Sink {
    std::mutex mu;
    os::File file;
  };
  auto sink = std::make_shared<Sink>();
  sink->file = std::move(*f);
  LogFn log = [sink, clock = std::move(clock)](std::string_view msg) {
    std::string line = log_timestamp(clock->now());
    line.reserve(line.size() + 2 + msg.size() + 1);
    line.append("  ").append(msg).push_back('\n');
    std::lock_guard lk(sink->mu);
    if (sink->file.is_open()) (void)sink->file.write_all(base::as_bytes(line));
  };
  auto close = [sink] {
    std::lock_guard lk(sink->mu);
    (void)sink->file.close();
  };
  return {std::move(log), std::move(close)};
}

}  // namespace tarnel
