// What is the node's own and every service reads: its identity as it
// announces it, the pauses, the net-quiet gate, the devices the user
// disconnected (no reconnect) and the pairing dials that may pass that
// suppression.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/queue.h"
#include "p2p/peer/peer_id.h"

namespace tarnel {

class NodeState {
 public:
  NodeState(std::shared_ptr<base::Clock> clock, std::string name, std::string app_id);

  // Fixed at construction.
  const std::string& name() const { return name_; }
  const std::string& app_id() const { return app_id_; }

  // Own version, product and capabilities, as announced to peers.
  void set_version(std::string v);
  void set_product(std::string p);
  void set_caps(std::vector<std::string> caps);
  std::string version() const;
  std::string product() const;
  // "clip_receipt" and then the capabilities set.
  std::vector<std::string> my_caps() const;

  // Pausing: everything, a device (by us), the clipboard.
  void pause();
  void resume();
  bool paused() const;
  void set_peer_paused(const p2p::PeerId& p, bool paused);
  bool peer_paused_by_us(const p2p::PeerId& p) const;
  // Paused on this node, or this device paused by us.
  bool paused_for(const p2p::PeerId& p) const;
  void set_clipboard_paused(bool paused);
  bool clipboard_paused() const;

  // The pairing window: while open, unpaired peers may connect and pair.
  void set_pairing_open(bool open);
  bool pairing_open() const;

  // The net-quiet gate; the user's activity lifts it for two minutes.
  void set_net_quiet(bool on);
  void note_user_activity();
  bool net_quiet() const;
  // Wakes the reconnect loop.
  void kick_reconnect();
  base::BoundedQueue<bool>& reconnect_kick() { return reconnect_kick_; }

  // Devices the user disconnected or forgot: not dialled, and refused when
  // they connect, except by a pairing dial in flight.
  void suppress_reconnect(const p2p::PeerId& p);
  void allow_reconnect(const p2p::PeerId& p);
  // Every device becomes reconnectable again.
  void allow_all_reconnects();
  bool reconnect_suppressed(const p2p::PeerId& p) const;
  void begin_pair_dial(const p2p::PeerId& p);
  void end_pair_dial(const p2p::PeerId& p);
  bool pair_dialling(const p2p::PeerId& p) const;
  // Suppressed and no pairing dial in flight.
  bool dial_blocked(const p2p::PeerId& p) const;
  // Whether a connection of the peer is refused as suppressed; an outbound
  // one passes while a pairing dial is in flight. One lock for both facts.
  bool connection_suppressed(const p2p::PeerId& p, bool outbound) const;

 private:
  base::SysTime now() const { return clock_->now(); }
  bool pair_dialling_locked(const p2p::PeerId& p) const;  // with mu_ held

  std::shared_ptr<base::Clock> clock_;
  const std::string name_, app_id_;
  base::BoundedQueue<bool> reconnect_kick_{1};

  mutable std::mutex mu_;  // guards everything below; held for no I/O or call out
  std::string version_, product_;
  std::vector<std::string> local_caps_;
  bool paused_ = false, clip_paused_ = false, net_quiet_ = false, pairing_open_ = false;
  base::SysTime user_active_until_{};
  std::map<p2p::PeerId, bool> paused_peers_;  // by us
  std::map<p2p::PeerId, bool> no_reconnect_;
  std::map<p2p::PeerId, int> pair_dial_;
};

}  // namespace tarnel
