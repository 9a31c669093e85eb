// The heartbeat: every 20 s each connected paired device hears this node's
// pause state, version, product and capabilities, and answers with its own;
// a device that holds our pairing for its user's confirmation says so
// instead. The loop that sends them also writes the periodic link summaries
// and the stuck-link diagnostics.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonx.h"
#include "base/result.h"
#include "core/env/admission.h"
#include "core/env/env.h"
#include "core/link/links.h"
#include "core/wire/stream.h"

namespace tarnel {

inline constexpr std::string_view kHeartbeatProtocol = "/orvane/tarnel/1.0.0/heartbeat";
inline constexpr std::chrono::seconds kHeartbeatInterval{20};
inline constexpr std::chrono::seconds kHeartbeatTimeout{10};
// How long a device's "awaiting confirmation" answer counts.
inline constexpr std::chrono::seconds kAwaitingConfirmTTL{90};

// One heartbeat, the single frame each side writes.
struct Heartbeat {
  bool paused = false;  // "paused", always written
  std::string version;  // "version", left out when empty
  std::string product;  // "product", left out when empty
  std::vector<std::string> caps;  // "caps", left out when empty
  bool awaiting_confirm = false;  // "awaitingConfirm", left out when false
  bool operator==(const Heartbeat&) const = default;
};

base::json to_json(const Heartbeat& h);
// Keys match without regard to case and unknown keys are ignored; null reads
// as an empty heartbeat, anything else but an object fails.
base::Result<Heartbeat> heartbeat_from(const base::json& j);

// One heartbeat frame off the stream, decoded.
base::Result<Heartbeat> read_heartbeat(Stream& s);
base::Error write_heartbeat(Stream& s, const Heartbeat& h);
// The opening side: writes ours, then reads the reply.
base::Result<Heartbeat> exchange_heartbeat(Stream& s, const Heartbeat& mine);

class HeartbeatService {
 public:
  // pending_confirm tells whether a peer's pairing is held for this user's
  // confirmation (the pairing service's).
  HeartbeatService(ServiceEnv env, LinkService& links, std::function<bool(const p2p::PeerId&)> pending_confirm);

  // Any peer comes in: the handler answers paired devices and those held for
  // confirmation, and closes anyone else's stream unread.
  static Admission admission();
  void handle_heartbeat(const base::Context& ctx, Stream& s);

  // Starts one exchange per paired device with a live connection (limited
  // ones too), each on a task of its own, and returns at once.
  void send_heartbeats();
  // The loop: a round every 20 s on the work's timers, the first 20 s from
  // now, until the work closes.
  void start();
  // One round of the loop: heartbeats, then link summaries, then the
  // stuck-link diagnostics.
  void tick();

  // This node's heartbeat as it sends it.
  Heartbeat own_heartbeat() const;

  // The device said it holds our pairing for its user's confirmation, less
  // than 90 s ago, and no heartbeat of it was recorded since.
  bool awaiting_confirm(const p2p::PeerId& p) const;
  // The device's own pause, as its last heartbeat told.
  bool peer_paused(const p2p::PeerId& p) const;
  struct PeerBeat {
    bool paused = false;
    int64_t last_beat_unix = 0;
    bool awaiting_confirm = false;
  };
  PeerBeat beat_of(const p2p::PeerId& p) const;
  // Called after a heartbeat of the device was recorded, outside the lock.
  void set_on_heartbeat(std::function<void(const p2p::PeerId&)> cb);
  // The stuck-link diagnostics each round ends with (the upgrade service's).
  void set_stuck_diagnostics(std::function<void()> fn);

 private:
  void exchange(const base::Context& ctx, const p2p::PeerId& p, const Heartbeat& mine);
  void record(const p2p::PeerId& p, const Heartbeat& h);
  void note_awaiting(const p2p::PeerId& p);
  bool awaiting_locked(const p2p::PeerId& p) const;
  void schedule();

  ServiceEnv env_;
  LinkService& links_;
  std::function<bool(const p2p::PeerId&)> pending_confirm_;

  mutable std::mutex mu_;  // guards everything below; held for no I/O or call out
  // Never cleared, also not by unpairing.
  std::map<p2p::PeerId, bool> peers_paused_;
  std::map<p2p::PeerId, base::SysTime> last_beat_, awaiting_;
  std::function<void(const p2p::PeerId&)> on_heartbeat_;
  std::function<void()> stuck_diagnostics_;
};

}  // namespace tarnel
