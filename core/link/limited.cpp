#include "core/link/limited.h"

#include <fmt/format.h>

namespace tarnel {

std::string_view className(TrafficClass c) {
  switch (c) {
    case TrafficClass::presence: return "presence";
    case TrafficClass::pairing: return "pairing";
    case TrafficClass::clipboard: return "clipboard";
    case TrafficClass::metadata: return "metadata";
    case TrafficClass::transfer: return "transfer";
    case TrafficClass::shares: return "shares";
  }
  return "unknown";
}

std::string_view cannotCarry(TrafficClass c) {
  switch (c) {
    case TrafficClass::transfer: return "a file transfer";
    case TrafficClass::shares: return "shared folders";
    default: return "this much";
  }
}

bool limitedCarries(TrafficClass c, int64_t size) {
  switch (c) {
    case TrafficClass::presence:
    case TrafficClass::pairing: return true;
    case TrafficClass::clipboard:
    case TrafficClass::metadata: return size <= kLimitedItemMax;
    default: return false;
  }
}

std::string ctxReason(TrafficClass c) { return fmt::format("tarnel: {} over a relay-only (limited) link", className(c)); }

std::string refusalSentence(std::string_view device, TrafficClass c) {
  return fmt::format(
      "Only a relay link is available to {} right now, and it can't carry {}. Put both devices on the same "
      "network, or wait for a direct link.",
      device, cannotCarry(c));
}

base::Error limitedError(std::string sentence) { return base::Error::wrapped(std::move(sentence), errRelayOnly); }

}  // namespace tarnel
