// Logging for the core: two hooks that every service writes through (info lines
// always, debug lines only when switched on), log correlation ids and the log
// keys of transfers, which never carry file names or offer ids (a clipboard
// item's key, clip_key, is the clipboard room's).
//
// Messages use fmt placeholders: ilog("clip: send {} to {} → OK ({} bytes via {})",
// key, log_peer(peer), n, via). Quote text with base::go_quote and print spans with
// base::go_duration.
//
// The log/ room: the log hooks (replacing one returns once no thread still runs
// the old one, so what it holds may go), correlation ids and keys (corrlog.*),
// the log file, the status summary.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"

namespace tarnel {

// A log hook: takes one formatted message (no time stamp, no line feed).
using LogFn = std::function<void(std::string_view message)>;

// Install (or, with an empty function, remove) the info hook and the debug hook.
// Each returns once no thread still runs the hook it replaced. A hook must not
// call them.
void enable_info_logging(LogFn fn);
void enable_debug_logging(LogFn fn);
bool info_logging_enabled();
bool debug_logging_enabled();

namespace detail {
std::shared_ptr<const LogFn> info_hook();
std::shared_ptr<const LogFn> debug_hook();
}  // namespace detail

// Writes through the info hook if it is set.
template <class... A>
void ilog(fmt::format_string<A...> f, A&&... args) {
  if (auto h = detail::info_hook()) (*h)(fmt::format(f, std::forward<A>(args)...));
}

// Writes through the debug hook if it is set.
template <class... A>
void dlog(fmt::format_string<A...> f, A&&... args) {
  if (auto h = detail::debug_hook()) (*h)(fmt::format(f, std::forward<A>(args)...));
}

// Writes through the info hook if it is set, else through the debug hook.
template <class... A>
void ilog_or_debug(fmt::format_string<A...> f, A&&... args) {
  auto h = detail::info_hook();
  if (!h) h = detail::debug_hook();
  if (h) (*h)(fmt::format(f, std::forward<A>(args)...));
}

// "2026-12-15T20:07:08.123Z": UTC, milliseconds, 24 characters.
std::string log_timestamp(std::chrono::system_clock::time_point t);

// The last 8 characters of a peer id's base58 text (all of it when shorter).
std::string log_peer_string(std::string_view base58);
std::string log_peer(std::string_view base58);

// The size class of the log keys: "<1K", "<16K", "<1M" or ">=1M".
std::string_view size_bucket(uint64_t n);
// s, or "-" when empty.
std::string or_dash(std::string_view s);
// "s" unless n is exactly 1.
std::string_view plural(int64_t n);

// 6 random bytes as 12 lower-case hexadecimal characters; "-" if the random
// source fails.
std::string new_corr_id();

// The label hashed in front of an offer id for xfer_key. Fixed for all builds.
inline constexpr std::string_view kXferKeyLabel = "qxtarnel-xfer-key-v1 |";
// The first 12 hexadecimal characters of SHA-256(label + offer id).
std::string xfer_key(std::string_view offer_id);

// The last logged link summary of a peer.
struct LinkLogged {
  std::string state;
  base::SteadyTime at;
};

// An open share session: streams open now, streams opened in all, when it began.
struct ShareSession {
  int streams = 0;
  int total = 0;
  base::SteadyTime opened;
};

// The log-correlation state of a node. Its members are guarded by mu, which is
// never held while a line is written.
class CorrState {
 public:
  explicit CorrState(std::shared_ptr<base::Clock> clock = base::system_clock());

  // True at most once per window for a key; the first call for a key is true.
  bool throttle(std::string_view key, std::chrono::nanoseconds window);
  // Stores the application version and app id for the session header.
  void set_support_identity(std::string app_ver, std::string app_id);
  std::pair<std::string, std::string> support_identity() const;

  base::Clock& clock() const { return *clock_; }

  mutable std::mutex mu;
  std::map<std::string, LinkLogged> links;      // by peer id (base58 text)
  std::map<std::string, ShareSession> shares;   // by session key
  std::map<std::string, base::SteadyTime, std::less<>> throttled;  // measured on the steady reading
  std::string app_ver;
  std::string app_id;

 private:
  std::shared_ptr<base::Clock> clock_;
};

}  // namespace tarnel
