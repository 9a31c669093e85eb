// The pairing service: the connecting code and the pairing window, the
// responder on inbound pair streams with its lock-outs, the initiator with its
// single retry on a fresh connection, and the internet pairings held for the
// user to confirm their six digits.
//
// The pairing/ room: the connecting code, the messages and proofs, exchange.*
// (both sides of the pairing exchange on one Stream), PairingService (the code,
// the responder with its lock-outs, the initiator with its one retry on a fresh
// connection, never for a paired device with a usable link, whose connections
// stay as they are; held internet pairings), directlink.* (the direct link:
// "qxt1:" and URL-safe unpadded base64 of {"id","name"?,"addrs"},
// encode_direct_link, parse_direct_link: the device is the last "/p2p/" of the
// addresses, a circuit keeps its relay's; else one multiaddress ending in
// "/p2p/"), connect.* (ConnectService: connect_by_code, the DHT search and the
// rendezvous look-ups (at once, then every 3 s) on a task group of the call
// filling its found map under a lock of its own, a pass every 1 s over the
// sightings and then found, each candidate dialled (the node's dial) and paired
// under a pairing-dial mark, proof rejections not tried again, the outcome from
// its flags through pair_failure_message and reach_hint (told by the host's
// sentinels with is(): deadlines and dial time-outs, refusals, no route, no
// addresses or every address failed); direct_link (best_direct_addrs of
// NetService::reachable_addrs), dial_and_pair (the link's addresses in the
// address book for 10 min, the host's connect within 30 s), dial_addr (paired
// devices only); ConnectJob: one job at a time on a task group of its own,
// closed first by Node::close); the node binds the sightings, its dial, the
// rendezvous service and the network service to it as functions.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/env/admission.h"
#include "core/env/env.h"
#include "core/link/links.h"
#include "core/pairing/exchange.h"

namespace tarnel {

// An internet pairing held for the user to confirm its six digits.
struct PendingConfirm {
  p2p::PeerId id;
  std::string name;
  std::string confirm;
  std::string version;
};

struct PairingOptions {
  // How long the responder waits for each message.
  std::chrono::milliseconds read_timeout = kPairReadTimeout;
  // The global-unicast IPv6 networks of this machine's physical interfaces.
  std::function<std::vector<IPNet>()> lan_ipv6_nets = tarnel::lan_ipv6_nets;
  // Whether multicast DNS saw the peer on the local network.
  std::function<bool(const p2p::PeerId&)> sighted;
  // The code's record on the DHT follows the window and the code: started
  // when the window opens or the code changes while it is open, stopped when
  // it closes (a pairing closes it too).
  std::function<void()> start_advertising, stop_advertising;
  // Demo mode: held pairings are listed under made-up names.
  bool demo = false;
};

class PairingService {
 public:
  PairingService(ServiceEnv env, LinkService& links, PairingOptions opts);

  // What the responder is registered behind: unpaired peers come in, and it
  // makes its own refusals (pause, the window, the code, lock-outs), closing.
  static Admission pair_admission();

  // The connecting code (empty: not sharing) and the pairing window.
  void set_code(std::string code);
  std::string code() const;
  base::Result<std::string> rotate_code();
  void open_for_pairing();
  void close_pairing();
  bool pairing_open() const;

  // The responder, behind its admission.
  void handle_pair(const base::Context& ctx, Stream& s);

  // Pairs with a connected peer by the code; the name it gave on success.
  base::Result<std::string> pair(const base::Context& ctx, const p2p::PeerId& p, const std::string& code);
  using DialFn = std::function<base::Error(const base::Context&)>;
  // Dials, pairs, and once more on a fresh connection when the first one
  // dropped (never after a wrong or rejected code, nor for a paired device
  // with a usable link, whose connections stay as they are).
  base::Result<std::string> connect_and_pair(const base::Context& ctx, const p2p::PeerId& p, const std::string& code,
                                             const DialFn& dial);
  // Runs fn as a pairing dial: it passes a reconnect suppression.
  base::Error with_pair_dial(const p2p::PeerId& p, const std::function<base::Error()>& fn);
  void drop_if_still_blocked(const p2p::PeerId& p);
  // The host keeps no dial back-off, so there is nothing to clear.
  void clear_dial_backoff(const p2p::PeerId&) {}

  bool is_pending_confirm(const p2p::PeerId& p) const;
  std::vector<PendingConfirm> pending_confirmations();
  bool confirm_pairing(const p2p::PeerId& p);
  bool reject_pairing(const p2p::PeerId& p);
  bool confirm_pairing_by_id(std::string_view id);
  bool reject_pairing_by_id(std::string_view id);
  void set_on_pending_pair(std::function<void(const p2p::PeerId&)> cb);

  // Lock-outs after wrong codes, per peer and for everyone: an attempt
  // counts from its start; false when the peer or everyone is locked out.
  bool begin_pair_attempt(const p2p::PeerId& p);
  enum class PairAttemptEnd { paired, wrong_code, other };
  void end_pair_attempt(const p2p::PeerId& p, PairAttemptEnd how);
  // Sighted on the local network, or connected over a private address or the
  // same IPv6 subnet.
  bool pair_over_lan(const p2p::PeerId& p) const;

 private:
  struct PendingPair {
    PairedPeer peer;
    std::string confirm;
    base::SteadyTime at;
  };
  PairIdentity identity() const;
  base::Result<std::string> pair_initiate(const base::Context& ctx, const p2p::PeerId& p, const std::string& code);
  void pair_refuse(const p2p::PeerId& peer, const std::string& why);
  base::Error trust_paired(const p2p::PeerId& p, const PairedPeer& who);

  ServiceEnv env_;
  LinkService& links_;
  PairingOptions opts_;

  mutable std::mutex mu_;  // guards everything below
  std::string code_;
  int fail_global_ = 0;
  base::SteadyTime window_start_{};
  std::map<p2p::PeerId, int> fail_peer_;
  std::map<p2p::PeerId, base::SteadyTime> lock_until_;
  std::map<p2p::PeerId, PendingPair> pending_;
  std::function<void(const p2p::PeerId&)> on_pending_;
};

}  // namespace tarnel
