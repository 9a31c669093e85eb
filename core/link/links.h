// The links service: the named link state of each paired device and the lines
// of its changes, the connection open and close lines, the closing of
// relay-only links once a usable one is up, the periodic link summaries, and
// the relay-only policy that the other services ask before they open a
// stream. It also keeps the bookkeeping record (book()) that reconnects, link
// upgrades and diagnostics share.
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
