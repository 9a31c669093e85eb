#include "core/discovery/advert.h"

#include "base/gotext.h"
#include "core/log/corrlog.h"

namespace tarnel {

std::chrono::seconds advert_retry_wait(int failures) {
  std::chrono::seconds w = kAdvertFirstRetry;
  for (int i = 1; i < failures && w < kAdvertMaxRetry; ++i) w *= 2;
  return std::min(w, kAdvertMaxRetry);
}

std::optional<std::chrono::nanoseconds> advertise_round(const base::Context& ctx, const Advertiser& advertiser,
                                                        const std::string& ns, int& failures,
                                                        const base::Clock& clock) {
  auto start = clock.steady_now();
  auto ttl = advertiser(ctx, ns);
  if (ctx.done()) return std::nullopt;
  std::string spent = base::go_duration(base::round_seconds(clock.steady_now() - start));
  if (!ttl) {
    ++failures;
    auto wait = advert_retry_wait(failures);
    dlog("advert: code record not provided after {} (attempt {}: {}) — next try in {}", spent, failures,
         ttl.error().message(), base::go_duration(wait));
    return wait;
  }
  auto wait = *ttl * 7 / 8;
  if (failures == 0)
    dlog("advert: code record provided ({}) — re-providing in {}", spent, base::go_duration(wait));
  else
    dlog("advert: code record provided after {} failed attempt(s) ({}) — re-providing in {}", failures, spent,
         base::go_duration(wait));
  failures = 0;
  return wait;
}

void advertise_loop(const base::Context& ctx, const Advertiser& advertiser, const std::string& ns,
                    const base::Clock& clock) {
  int failures = 0;
  while (!ctx.done()) {
    auto wait = advertise_round(ctx, advertiser, ns, failures, clock);
    if (!wait || ctx.wait_for(*wait)) return;
  }
}

}  // namespace tarnel
