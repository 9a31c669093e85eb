// A failed dial of a peer, as callers report it: each address tried with its
// cause, what ended the dial as a whole, and how many addresses were left
// untried. The host's dial errors carry it, and base::as<DialError>(err)
// finds it through any wrapping.
#pragma once

#include <cstddef>
#include <vector>

#include "base/error.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/peer/peer_id.h"

namespace p2p {

struct AddrDialError {
  Multiaddr addr;
  base::Error cause;
};

struct DialError final : base::ErrorDetail {
  PeerId peer;
  std::vector<AddrDialError> errors;  // one per address tried, in the order they failed
  // What ended the dial as a whole (its context, no address, the gater), if anything.
  base::Error cause;
  size_t skipped = 0;  // addresses that were never tried
};

// The error of a failed dial. Text: "failed to dial PEER: ADDR: CAUSE" when
// one address failed and that is all; otherwise "failed to dial PEER: " and
// the overall cause (or "all dials failed"), then a line "  * [ADDR] CAUSE"
// per address and one for the untried ones. The overall cause and every
// address's cause stay reachable by is().
base::Error make_dial_error(DialError d);

}  // namespace p2p
