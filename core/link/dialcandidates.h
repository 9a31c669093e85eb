// Which of a device's addresses a dial tries, in what order, a few at a time
// within a time budget, and the short texts of its results for log lines and
// dial notes. At most two addresses per host and transport, at most eight in
// all; public IPv6 first, relay circuits last.
//
// Everything here is pure but dial_in_batches, which calls the connect it is
// given; the links service (links.h) binds it to the host and keeps the
// per-address failure counts.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "p2p/core/host.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/peer/peer_id.h"

namespace tarnel {

// The end of a dial that had nothing to try.
inline const base::Error errNoDialableAddress = base::Error::sentinel("no dialable address");

inline constexpr size_t kMaxCandidates = 8;
inline constexpr size_t kMaxPerHostKey = 2;
inline constexpr size_t kDialBatchSize = 6;
inline constexpr std::chrono::seconds kMinBatchLimit{6};
// How much of the addresses, causes and other errors the texts spell out.
inline constexpr size_t kShownAddrs = 6;
inline constexpr size_t kCauseBytes = 120;
inline constexpr size_t kErrorBytes = 240;

// A relay circuit always; never a loopback, unspecified or link-local one;
// anything else (also an address that starts with no IP) is.
bool remote_dialable(const p2p::Multiaddr& a);
// No relay-circuit component (an empty address has none).
bool not_circuit(const p2p::Multiaddr& a);

// "6/<ip6>/<quic|tcp>", "4/<ip4>/…" or "d/<dns name>/…", else the whole text:
// the unit of the per-host cap.
std::string host_key(const p2p::Multiaddr& a);
// 0 public with IPv6, 1 other public (IPv4, DNS), 2 not public, 3 circuit.
int candidate_rank(const p2p::Multiaddr& a);

struct CandidateSet {
  std::vector<p2p::Multiaddr> addrs;  // in dialling order
  size_t dropped = 0;                 // dialable, but over the per-host or the total cap
  size_t considered = 0;              // distinct dialable addresses looked at
  size_t ip6 = 0;                     // chosen with rank 0
  size_t ip4 = 0;                     // chosen with rank 1

  // "10 addr → 4 tried: ip6=0 ip4=4, dropped 6 same-host/stale".
  std::string mix() const;
};

// The addresses worth a dial, best first; circuits only when allowed (the
// reconnect job allows them, the link upgrade does not).
CandidateSet select_candidates(const std::vector<p2p::Multiaddr>& addrs, bool circuits_allowed);

// Connects the host to the peer at exactly the given addresses (force_direct:
// even when a connection exists, and no circuits).
using ConnectAtFn = std::function<base::Error(const base::Context&, const p2p::PeerInfo&, bool force_direct)>;

// Dials the candidates in batches of 6, each within the budget divided by
// the number of batches but at least 6 s, until one connects (and stop says
// so, when given) or ctx ends. The last batch's error, none when no batch
// failed, errNoDialableAddress without candidates.
base::Error dial_in_batches(const base::Context& ctx, const ConnectAtFn& connect, const p2p::PeerId& peer,
                            std::chrono::nanoseconds budget, const std::function<bool()>& stop,
                            const CandidateSet& c, bool force_direct = false);

// A cause that comes from this node's own resource limits, not the address.
bool local_dial_limit(std::string_view cause);

// "" for none; "err=<one line>" for an error that is not a dial error;
// "cause=<overall> errors=[<addr> → <cause>; …]" with " (+N more)" for a
// dial error.
std::string format_dial_errors(const base::Error& err);

// "[a b c]", the first 6 addresses, then "(+N)" for the rest.
std::string bounded_addrs(const std::vector<p2p::Multiaddr>& addrs);
std::string bounded_addrs(const std::vector<std::string>& texts);

// The words of s joined by single blanks (any run of Unicode white space is
// one blank); with limit > 0, cut to at most limit bytes (never inside a
// character) followed by "…" when longer.
std::string one_line(std::string_view s, size_t limit);

}  // namespace tarnel
