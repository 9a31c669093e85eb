#include "core/log/corrlog.h"

#include <sodium.h>

#include <thread>

#include "base/encoding.h"

namespace tarnel {

namespace {

std::mutex g_hooks_mu;
std::shared_ptr<const LogFn> g_info;
std::shared_ptr<const LogFn> g_debug;

std::shared_ptr<const LogFn> make_hook(LogFn fn) {
  if (!fn) return nullptr;
  return std::make_shared<const LogFn>(std::move(fn));
}

// Puts fn in place of the hook in slot, then waits until no thread still runs
// the hook it replaced: what that hook holds may go once this returns.
void replace_hook(std::shared_ptr<const LogFn>& slot, LogFn fn) {
  auto old = make_hook(std::move(fn));
  {
    std::lock_guard lk(g_hooks_mu);
    slot.swap(old);
  }
  while (old && old.use_count() > 1) std::this_thread::yield();
}

}  // namespace

void enable_info_logging(LogFn fn) { replace_hook(g_info, std::move(fn)); }

void enable_debug_logging(LogFn fn) { replace_hook(g_debug, std::move(fn)); }

bool info_logging_enabled() { return detail::info_hook() != nullptr; }
bool debug_logging_enabled() { return detail::debug_hook() != nullptr; }

namespace detail {
std::shared_ptr<const LogFn> info_hook() {
  std::lock_guard lk(g_hooks_mu);
  return g_info;
}
std::shared_ptr<const LogFn> debug_hook() {
  std::lock_guard lk(g_hooks_mu);
  return g_debug;
}
}  // namespace detail

std::string log_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

std::string log_peer_string(std::string_view base58) {
  if (base58.size() <= 8) return std::string(base58);
  return std::string(base58.substr(base58.size() - 8));
}

std::string log_peer(std::string_view base58) { return log_peer_string(base58); }

std::string_view size_bucket(uint64_t n) {
  if (n < 1024) return "<1K";
  if (n < 16384) return "<16K";
  if (n < 1048576) return "<1M";
  return ">=1M";
}

std::string or_dash(std::string_view s) { return s.empty() ? "-" : std::string(s); }

std::string_view plural(int64_t n) { return n == 1 ? "" : "s"; }

std::string new_corr_id() {
  if (sodium_init() < 0) return "-";
  uint8_t b[6];
  randombytes_buf(b, sizeof b);
  return base::hex_encode(b);
}

std::string xfer_key(std::string_view offer_id) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(kXferKeyLabel.data()),
                            kXferKeyLabel.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(offer_id.data()), offer_id.size());
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  return base::hex_encode(digest).substr(0, 12);
}

CorrState::CorrState(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}

bool CorrState::throttle(std::string_view key, std::chrono::nanoseconds window) {
  const auto now = clock_->steady_now();
  std::lock_guard lk(mu);
  auto it = throttled.find(key);
  if (it != throttled.end() && now - it->second < window) return false;
  if (it != throttled.end()) {
    it->second = now;
  } else {
    throttled.emplace(std::string(key), now);
  }
  return true;
}

void CorrState::set_support_identity(std::string ver, std::string id) {
  std::lock_guard lk(mu);
  app_ver = std::move(ver);
  app_id = std::move(id);
}

std::pair<std::string, std::string> CorrState::support_identity() const {
  std::lock_guard lk(mu);
  return {app_ver, app_id};
}

}  // namespace tarnel
