// Advertising the connecting code on the DHT: one round provides the code's
// namespace and tells how long to wait before the next (7/8 of the record's
// lifetime after a success; 120 s after a failure, doubled for each further
// one, at most 3,600 s).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace tarnel {

// Provides the namespace's record; its lifetime.
using Advertiser = std::function<base::Result<std::chrono::nanoseconds>(const base::Context&, const std::string&)>;

inline constexpr std::chrono::seconds kAdvertFirstRetry{120};
inline constexpr std::chrono::seconds kAdvertMaxRetry{3600};

// The wait after the given number of failures in a row (at least 1).
std::chrono::seconds advert_retry_wait(int failures);

// One round of the advertising loop: advertises, logs the outcome and returns
// the wait before the next round; failures counts the failures in a row.
// None once ctx has ended.
std::optional<std::chrono::nanoseconds> advertise_round(const base::Context& ctx, const Advertiser& advertiser,
                                                        const std::string& ns, int& failures,
                                                        const base::Clock& clock);

// Rounds until ctx ends.
void advertise_loop(const base::Context& ctx, const Advertiser& advertiser, const std::string& ns,
                    const base::Clock& clock);

}  // namespace tarnel
