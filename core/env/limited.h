// What may travel over a device's link when its only connections are limited
// relay circuits, and the words of the refusal the user sees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "p2p/core/host.h"

namespace tarnel {

enum class TrafficClass : int {
  presence = 0,
  pairing = 1,
  clipboard = 2,
  metadata = 3,
  transfer = 4,
  shares = 5,
};

inline constexpr int64_t kLimitedItemMax = 98304;  // inclusive; logged as 96 KB
inline constexpr int kLimitedItemMaxKB = 96;

// "presence", "pairing", …; "unknown" for any other value.
std::string_view class_name(TrafficClass c);
// What the refusal sentence says the link can't carry.
std::string_view cannot_carry(TrafficClass c);
// Whether a limited-only link carries the class at that size.
bool limited_carries(TrafficClass c, int64_t size);
// "tarnel: <class> over a relay-only (limited) link".
std::string ctx_reason(TrafficClass c);
// "Only a relay link is available to <device> right now, and it can't carry …".
std::string refusal_sentence(std::string_view device, TrafficClass c);

// The sentinel every relay-only refusal matches with base::is.
inline const base::Error errRelayOnly = base::Error::sentinel("relay-only link");
// A refusal: its message is the sentence, its cause errRelayOnly.
base::Error limited_error(std::string sentence);

enum class LinkMode { none, usable, limited_only };

// A context and stream options for opening a stream of some traffic class:
// allow_limited is set when the class rides a limited-only link.
struct StreamGrant {
  base::Context ctx;
  p2p::NewStreamOptions opts;
  std::string reason;  // why a limited connection may be used; empty otherwise
};

}  // namespace tarnel
