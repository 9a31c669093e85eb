/*
 * Names each traffic class for logs and refusals, and decides whether a relay-only link may carry
 * a class at a given size. refusal_sentence and limited_error build the sentence and error the
 * user sees when it may not. That error wraps errRelayOnly.
 */
#include "core/env/limited.h"

#include <fmt/format.h>

namespace tarnel {

std::string_view class_name(TrafficClass c) {
  switch (c) {
    case TrafficClass::presence: return "presence";
    case TrafficClass::pairing: return "pairing";
    case TrafficClass::clipboard: return "clipboard";
    case TrafficClass::metadata: return "metadata";
    case TrafficClass::transfer: return "transfer";
    case TrafficClass::shares: return "shares";
  }
  // Reached only for a value outside the enum, such as one cast from 9.
  return "unknown";
}

std::string_view cannot_carry(TrafficClass c) {
  switch (c) {
    case TrafficClass::transfer: return "a file transfer";
    case TrafficClass::shares: return "shared folders";
    default: return "this much";
  }
}

bool limited_carries(TrafficClass c, int64_t size) {
  switch (c) {
    case TrafficClass::presence:
    case TrafficClass::pairing: return true;
    case TrafficClass::clipboard:
    // The limit is inclusive: 98304 bytes are carried and 98305 are refused.
    case TrafficClass::metadata: return size <= kLimitedItemMax;
    default: return false;
  }
}

std::string ctx_reason(TrafficClass c) { return fmt::format("tarnel: {} over a relay-only (limited) link", class_name(c)); }

std::string refusal_sentence(std::string_view device, TrafficClass c) {
  return fmt::format(
      "Only a relay link is available to {} right now, and it can't carry {}. Put both devices on the same "
      "network, or wait for a direct link.",
      device, cannot_carry(c));
}

base::Error limited_error(std::string sentence) { return base::Error::wrapped(std::move(sentence), errRelayOnly); }

}  // namespace tarnel
