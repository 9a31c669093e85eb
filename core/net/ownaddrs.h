// Which of this device's addresses the host announces and gives out, and the
// relay configuration: the program's own relays, served by the rendezvous
// service (kept in "relays.txt") or set by "TARNEL_RELAY_ADDRS".
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/core/host.h"
#include "p2p/multiaddr/multiaddr.h"

namespace tarnel {

inline constexpr std::string_view kRelaysFile = "relays.txt";
inline constexpr std::string_view kRelayEnv = "TARNEL_RELAY_ADDRS";
inline constexpr int kDirectBudget = 4;

// "6/2001:db8:1:2/quic", "4/203.0.113/tcp", or the whole text.
std::string addr_prefix_key(const p2p::Multiaddr& a);

// At most kDirectBudget addresses, one per network prefix and transport.
class DirectBudget {
 public:
  bool take(const p2p::Multiaddr& a);

 private:
  std::set<std::string> keys_;
  int count_ = 0;
};

// The texts with "quic" first, then the others; at most 4.
std::vector<std::string> best_direct_addrs(const std::vector<std::string>& addrs);

// The relay list the rendezvous service served, kept in "relays.txt" in the
// state folder (none: in memory only), and whether the broker's list was
// applied yet. One per node.
class ServedRelays {
 public:
  explicit ServedRelays(std::filesystem::path dir = {}) : dir_(std::move(dir)) {}
  // Reads the stored list.
  void load();
  // Stores a new, non-empty list (and writes it); true on a change.
  bool set(std::string_view text);
  bool applied() const;
  void mark_applied();
  // The environment override when set, else the served list.
  std::string raw() const;
  // The own relays in effect, grouped by relay id in order of first appearance.
  std::vector<p2p::PeerInfo> static_infos() const;

 private:
  const std::filesystem::path dir_;
  mutable std::mutex mu_;  // guards text_, applied_
  std::string text_;
  bool applied_ = false;
};
std::vector<p2p::PeerInfo> relay_infos_of(std::string_view list);
// "[abcd1234 efgh5678]" of a comma-separated list, or "none".
std::string short_relay_list(std::string_view list);
// The relays of circuit addresses that are not own relays, each once.
std::vector<p2p::PeerId> public_relays_to_drop(const std::vector<p2p::Multiaddr>& circuits,
                                            const std::vector<p2p::PeerInfo>& own);

// The automatic-relay settings the node hands to the host.
struct AutoRelayOptions {
  int relays = 1;
  int min_candidates = 1;
  int max_candidates = 4;
  std::chrono::seconds boot_delay{15};
  std::chrono::minutes backoff{2};
  std::chrono::seconds min_interval{15};
};
inline AutoRelayOptions auto_relay_options() { return {}; }

// The last 8 characters of a peer id's text.
std::string id_tail(const p2p::PeerId& p);

}  // namespace tarnel
