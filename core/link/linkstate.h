// Link state of paired devices: which of a peer's live connections is best,
// the named state of each device's link and the reason of every change, the
// lines logged when a connection opens or closes and the periodic link
// summary, and the bookkeeping record that reconnects, link upgrades and the
// network diagnostics share.
//
// A connection is "limited" when the host marks it so (a relay-only link whose
// reservation caps time and data), "relayed" when its remote address has a
// p2p-circuit component and "direct" otherwise; it is "usable" when it is not
// limited.
//
// Everything here is pure or works on a record the caller locks: the node
// takes the live connections, turns them into ConnViews, and writes the lines
// these functions give after releasing its locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/corrlog.h"
#include "core/wire/host.h"
#include "p2p/core/host.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/peer/peer_id.h"

namespace tarnel {

// Device link states.
inline constexpr std::string_view kLinkDirect = "connected(direct)";
inline constexpr std::string_view kLinkRelayed = "connected(relayed)";
inline constexpr std::string_view kLinkRelayedLimited = "connected(relayed-limited)";
inline constexpr std::string_view kLinkDisconnected = "disconnected";

// Reasons this node gives when it closes a connection itself.
inline constexpr std::string_view kCloseSuperseded = "superseded-by-usable-link";
inline constexpr std::string_view kCloseUserDisconnect = "user-disconnect";
inline constexpr std::string_view kCloseUnpaired = "unpaired";

// The link-summary text of a peer without connections.
inline constexpr std::string_view kLinkDown = "down";
// A summary that stays the same is logged again after this long.
inline constexpr std::chrono::minutes kLinkSummaryRepeat{5};
// A usable connection closes the peer's limited ones this long after it opened.
inline constexpr std::chrono::seconds kSupersedeDelay{3};

bool is_relayed(const ConnView& c);
bool has_usable_conn(const std::vector<ConnView>& live);

// The best connection: usable counts 2, direct 1; the highest total wins and
// the first listed wins a tie. None for an empty list.
std::optional<size_t> best_conn_index(const std::vector<ConnView>& live);
const ConnView* best_conn(const std::vector<ConnView>& live);

// "conns=3 (direct=1, relayed=2, limited=1)".
std::string conn_counts(const std::vector<ConnView>& live);

// One of the four kLink* states.
std::string_view device_state_of(const std::vector<ConnView>& live);

// Why a device's state changed; local_reason is the local-close reason of the
// connection whose close caused it, or "paired".
std::string device_transition_reason(std::string_view old_state, std::string_view new_state,
                                   std::string_view local_reason);

// "QUIC", "WebSocket", "TCP" or empty, by the address's components.
std::string transport_name(const p2p::Multiaddr& a);

// "path=direct limited=false transport=QUIC conns=2 (direct=1, relayed=1, limited=1)",
// for a non-empty list.
std::string link_state(const std::vector<ConnView>& live);

// The facts of the best connection the window shows. For a relayed connection
// they are those of the relay's address.
struct ConnDetail {
  std::string ip;         // the first ip4 value, else the first ip6 value
  std::string transport;  // transport_name
  bool over_lan = false;   // private or loopback address
  bool relayed = false;
  bool found = false;     // there is a connection at all
};
ConnDetail conn_detail(const std::vector<ConnView>& live);

// Debug lines of a connection that opened and one that closed; local_reason is
// the reason this node recorded before closing it, if any.
std::string conn_opened_line(const ConnView& c);
std::string conn_closed_line(const ConnView& c, std::string_view local_reason, SysTime now);

// The limited connections to close once a usable one is best (indices into
// live); empty when the best connection is limited or there is none.
std::vector<size_t> superseded_limited(const std::vector<ConnView>& live);
std::string superseded_line(std::string_view peer58, size_t closed, const p2p::Multiaddr& via);

// Connection id → why this node closed it. Bounded: a mark that finds more
// than 256 entries empties the map before it stores its own.
class LocalCloseReasons {
 public:
  static constexpr size_t kMax = 256;
  void mark(const std::string& conn_id, std::string reason);
  // The reason, forgotten once taken; empty when there is none.
  std::string take(const std::string& conn_id);
  size_t size() const { return m_.size(); }
  void clear() { m_.clear(); }

 private:
  std::map<std::string, std::string> m_;
};

// Returns the link summary line of a peer when it is due and records it in
// corr.links (taking corr.mu); peer58 is the base58 id, state the link_state
// text or "down". Due: the text changed; or it is not "down" and nothing was
// logged for the peer yet; or it is not "down", unchanged and logged at least
// 5 minutes ago.
std::optional<std::string> link_summary_due(CorrState& corr, std::string_view peer58,
                                          std::string_view state, base::SteadyTime now,
                                          std::chrono::nanoseconds rtt = {});

// The last dial attempt to a peer.
struct DialNote {
  base::SteadyTime at;
  std::string path;     // "lan", "internet", "upgrade" or "upgrade-<stage>"
  std::string sources;  // where the addresses came from
  std::string mix;      // the address mix dialled
  std::string result;
};

// The link state of a paired device.
struct DeviceNote {
  std::string state;
  std::string reason;
  base::SteadyTime since;
};

// Bookkeeping shared by reconnects, link upgrades and diagnostics, guarded by
// mu. The node lock may be held while mu is taken, never the reverse.
struct ReconnectState {
  std::mutex mu;
  base::SteadyTime started;
  std::map<p2p::PeerId, bool> inflight;
  std::map<p2p::PeerId, int> up_fails;
  std::map<p2p::PeerId, base::SteadyTime> up_next;
  std::map<p2p::PeerId, base::SteadyTime> mdns_dial_at;
  std::map<p2p::PeerId, DialNote> last_dial;
  LocalCloseReasons local_close;
  std::map<p2p::PeerId, DeviceNote> device;
  std::map<p2p::PeerId, base::SteadyTime> diag_at;
  std::string relay_line;
  std::string reach_addrs;
  std::map<p2p::PeerId, std::map<std::string, int>> addr_fails;
  std::map<p2p::PeerId, base::SteadyTime> limited_drop_at;
  std::map<p2p::PeerId, int> absent_reads;
  std::map<p2p::PeerId, base::SteadyTime> register_next;

  // With mu held: the first call sets started to now and empties the maps;
  // later calls do nothing.
  void init_locked(base::SteadyTime now);

 private:
  bool initialized_ = false;
};

// With r.mu held: stores the note with at = now, replacing the previous one.
void note_dial_locked(ReconnectState& r, const p2p::PeerId& peer, DialNote note, base::SteadyTime now);

struct DeviceTransition {
  std::string old_state;
  std::string new_state;
  std::string reason;
};

// With r.mu held: records the peer's new state (computed from its live
// connections before the lock was taken). A peer without a note starts from
// "disconnected" at r.started. Gives the change, or none when the state is the
// same. Going from relay-only to no link stamps limited_drop_at; any connected
// state clears it.
std::optional<DeviceTransition> note_device_state_locked(ReconnectState& r, const p2p::PeerId& peer,
                                                      std::string_view new_state,
                                                      std::string_view local_reason, base::SteadyTime now);

// "device: …<log_peer> state <old> → <new> reason=<reason>".
std::string device_line(std::string_view peer58, const DeviceTransition& t);

}  // namespace tarnel

namespace tarnel {
// "3 addr: direct=2 (ip4=1 ip6=1) circuit=1", with " dns=N" inside the
// parentheses when some direct addresses carry neither IPv4 nor IPv6.
std::string addr_mix(const std::vector<p2p::Multiaddr>& addrs);
}  // namespace tarnel
