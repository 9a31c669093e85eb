// The links service: the named link state of each paired device and the lines
// of its changes, the connection open and close lines, the closing of
// relay-only links once a usable one is up, the periodic link summaries, and
// the relay-only policy that the other services ask before they open a
// stream. It also keeps the bookkeeping record (book()) that reconnects, link
// upgrades and diagnostics share.
//
// The link/ room: link states and lines (linkstate.*), LinkService (device
// states, open and close lines, closing relay-only links 3 s after a usable one
// opened, link summaries, limited_stream_ctx/refuse_on_limited_link, and the
// bookkeeping record ReconnectState for reconnects, upgrades and diagnostics),
// dialcandidates.* (select_candidates: dialable addresses, at most 2 per host
// and transport, ranked public IPv6, public IPv4 or DNS, not public, circuit,
// at most 8, with its mix; dial_in_batches: batches of 6 through the host's
// connect_at, each within the budget over the batches but at least 6 s, an
// optional stop test; format_dial_errors, bounded_addrs, one_line (Unicode
// white space folded, never cut inside a character); and the service's
// note_addr_failures (the third failure of an address not in use removes it
// from the address book; local resource limits never count),
// clear_addr_failures, dial_outcome), heartbeat.* (the Heartbeat frame, both
// sides of its exchange on one Stream, and HeartbeatService: the responder
// behind its own admission (any peer: it answers paired devices and those held
// for confirmation and closes others unread), a round of exchanges, each on a
// task of its own, the answer bounded by the exchange's 10 s, what each
// device's heartbeats told and its awaiting mark, the 20 s loop of heartbeats,
// link summaries and the stuck-link diagnostics (a hook) with tick for tests),
// reconnect.* (ReconnectCadence: 8 s passes for 70 s after start, a kick or a
// wake (a gap above the interval plus 30 s on os::boot_clock, which runs on
// while the machine sleeps), 40 s otherwise; the presence holds over
// ReconnectState (absent_reads/register_next: none, 40, 120, 300 s);
// ReconnectService: the loop on a task group of its own with step for tests,
// reconnect_pinned (one snapshot of the trust list, one job per device through
// begin/end), reconnect_all, the job reconnect_peer (LAN dial of the sighting
// forced direct, register, DHT plus register addresses, batched dial, its lines
// and dial notes); the sightings, the register and the DHT reach it as
// functions the node binds to discovery/; close cancels and joins the loop and
// the jobs; tests/netns/reconnect_netns_test.sh runs it end to end against js
// Macs in namespaces: restarted on a new port and found again by sighting and
// by the presence register, and looked up in a js kad-dht network), upgrade.*
// (UpgradeService: upgrade_limited, the upgrade of a device with only limited
// connections, run by the reconnect jobs (trigger "reconnect") and by sightings
// (trigger "mdns", forced past the back-off) on their tasks: a local stage at
// the sighted non-circuit addresses (6 s), then, unless the trigger is "mdns"
// or the node is local-only, an internet stage at the DHT's and register's
// addresses (the reconnect service's resolve_internet_with) and the address
// book's ("known"), never circuits (20 s); every dial forced direct through
// connect_at, has_usable_conn the stop test, so a dial that leaves only another
// limited link fails; the back-off in ReconnectState (up_fails/up_next: 30 s
// doubling to 10 min; upgrade_due, upgrade_failed, upgrade_succeeded,
// reset_upgrade_backoff); upgrade_done/upgrade_fail write the line and the dial
// note. log_stuck_diagnostics, on each heartbeat round through the heartbeat
// service's set_stuck_diagnostics: one "diag:" line per paired device not kept
// disconnected whose state has been neither direct nor relayed for 120 s, at
// most every 10 min (diag_at); the trust list, the device's suppression and the
// record's lock are taken in turn, never nested; the reachability text comes
// from the network watch (NetWatchService::reachability, "Unknown" until the
// first report), the relay line from the record, which the network watch keeps
// ("-" while empty); tests/netns/upgrade_netns_test.sh upgrades a relay-only
// link to a js Mac by a pass and by a sighting).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/env/env.h"
#include "core/env/limited.h"
#include "core/link/dialcandidates.h"
#include "core/link/linkstate.h"

namespace tarnel {

// The link report of a peer.
struct LinkStatus {
  std::string state;  // "connected", "disconnected" or "connecting"
  std::string path;   // "direct", "relayed" or "none"
  bool limited = false;
  std::string transport;
  std::string reason;
  int64_t rtt_ms = 0;
  bool dialing = false;
  int upgrade_fails = 0;
  double rate_in = 0, rate_out = 0;
  bool limited_usable = false;
  std::vector<std::string> capabilities;
  int64_t max_payload_bytes = 0;
};

class LinkService {
 public:
  explicit LinkService(ServiceEnv env);

  // The host's connection events.
  void on_connected(const ConnView& c);
  void on_disconnected(const ConnView& c);

  std::vector<ConnView> live(const p2p::PeerId& p) const { return env_.host->conns(p); }
  bool has_usable_conn(const p2p::PeerId& p) const;
  LinkMode link_mode_of(const p2p::PeerId& p) const;
  ConnDetail conn_detail_of(const p2p::PeerId& p) const;

  // Records a paired device's state from its live connections now.
  void note_device_state(const p2p::PeerId& p, const std::string& reason);
  std::optional<DeviceNote> device_note(const p2p::PeerId& p);
  // Called with every change of a paired device's state, after its line.
  using DeviceStateFn = std::function<void(const p2p::PeerId&, const DeviceTransition&)>;
  void set_on_device_state(DeviceStateFn fn);
  void mark_local_close(const std::string& conn_id, const std::string& reason);
  std::string take_local_close(const std::string& conn_id);
  // Closes every connection of the peer, each marked with the reason.
  base::Error close_peer_because(const p2p::PeerId& p, const std::string& reason);
  void close_superseded_limited(const p2p::PeerId& p);
  // A "link:" summary line for each paired device whose summary is due.
  void log_link_summaries();

  // The link report of a peer (nothing in the program asks for it yet).
  LinkStatus link_status_of(const p2p::PeerId& p);
  // The in-flight mark of a reconnect job: false when the peer already has one.
  bool begin(const p2p::PeerId& p);
  void end(const p2p::PeerId& p);
  // Stores the peer's last dial note, stamped now.
  void note_dial(const p2p::PeerId& p, DialNote note);

  // Dials the peer at the candidates in batches (dial_in_batches) through
  // the host; stop may be empty.
  base::Error dial_in_batches(const base::Context& ctx, const p2p::PeerId& p, std::chrono::nanoseconds budget,
                              const std::function<bool()>& stop, const CandidateSet& c, bool force_direct = false);
  // Counts each address of a dial error that failed for a cause of its own
  // (not a local dial limit) and is not in use by a live connection; an
  // address that failed a third time is removed from the host's address book,
  // with one info line for all removed at once.
  void note_addr_failures(const p2p::PeerId& p, const base::Error& err);
  // A successful dial forgets the peer's counts.
  void clear_addr_failures(const p2p::PeerId& p);
  // "FAILED <format_dial_errors>", "CONNECTED (link already gone)" or
  // "CONNECTED via <addr> limited=<bool> transport=<name>" (with a note on a
  // limited link) from the best live connection.
  std::string dial_outcome(const p2p::PeerId& p, const base::Error& err) const;

  // The relay-only policy: a context and options to open a stream of class c
  // (size bytes, 0 when unknown), or the refusal the user sees.
  base::Result<StreamGrant> limited_stream_ctx(const base::Context& ctx, const p2p::PeerId& p, TrafficClass c,
                                               int64_t size);
  base::Error refuse_on_limited_link(const p2p::PeerId& p, TrafficClass c, int64_t size);
  // The device's name for sentences: its stored name, else its short id.
  std::string device_label(const p2p::PeerId& p) const;

  ReconnectState& book() { return recon_; }

 private:
  base::Error limited_refusal(const p2p::PeerId& p, TrafficClass c, int64_t size);

  ServiceEnv env_;
  ReconnectState recon_;  // its own lock (recon_.mu), taken alone
  DeviceStateFn on_device_state_;  // guarded by recon_.mu
};

}  // namespace tarnel
