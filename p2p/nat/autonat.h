// The AutoNAT v1 client: asks connected peers that serve
// "/libp2p/autonat/1.0.0" to dial this host back, and decides from their
// answers whether the host is reachable from outside.
//
//   autonat::AutoNat an(host, {});
//   if (auto err = an.start()) …;
//   auto sub = host->event_bus().subscribe<EvtLocalReachabilityChanged, EvtHostReachableAddrsChanged>();
//   …
//   an.close();   // before host->close()
//
// It works as go-libp2p's ambient AutoNAT does: the first probe after a boot
// delay (15 s) or as soon as a peer that serves the protocol has been
// identified; one peer at a time, picked at random among the connected ones
// that serve it, have a public address (announced, or the one we are
// connected to) and were not asked within the throttle period (90 s); at
// most 5 probes in flight. A dial-back that worked
// counts as Public, a failed one (E_DIAL_ERROR) as Private, any other failure
// as Unknown, and a refusal (E_DIAL_REFUSED) not at all but asks for another
// probe soon. The verdict and a confidence of 0..3 move as ReachabilityState
// says; the next probe is due as next_probe_after says. Every change of the
// verdict is published on the host's event bus as EvtLocalReachabilityChanged
// (stateful).
//
// The addresses offered are the host's public, non-relayed addresses
// (Options::addrs), and, when the peer told us at which address it sees us
// (the host's EvtPeerIdentificationCompleted, or else an identify request
// of the client's own), each of our listen ports at that IP (a NAT that
// forwards the port, by a mapping or by hand, is found reachable that way;
// one that does not is found Private rather than never asked). Addresses
// whose reachability is not known yet go first. Which of them were
// confirmed reachable (named in an OK answer) or unreachable (offered in a
// request that got E_DIAL_ERROR) is published as EvtHostReachableAddrsChanged
// (stateful) whenever that changes.
//
// No AutoNAT server runs here. Probes run on threads of the client's own,
// joined by close().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "p2p/core/events.h"
#include "p2p/host/eventbus.h"
#include "p2p/nat/autonat_pb.h"

namespace p2p {
class BasicHost;
class Notifiee;
}  // namespace p2p

namespace p2p::autonat {

inline constexpr int kMaxConfidence = 3;
inline constexpr int kMaxPendingProbes = 5;
inline constexpr std::chrono::hours kMaxRefreshInterval{24};
// The next probe when a peer that serves the protocol appeared while the
// verdict is Unknown.
inline constexpr std::chrono::seconds kForcedProbeDelay{2};

struct Options {
  std::chrono::milliseconds boot_delay{15000};
  // Between probes while unsure: Unknown, confidence below the maximum, or
  // Private with inbound connections since the last probe.
  std::chrono::milliseconds retry_interval{90000};
  // Between probes once sure (doubled, up to 24 h, while Public and peers
  // keep connecting to us).
  std::chrono::milliseconds refresh_interval{15 * 60 * 1000};
  std::chrono::milliseconds request_timeout{30000};
  std::chrono::milliseconds throttle_peer_period{90000};
  // The addresses to offer; none: the host's addrs(). Only the public ones
  // without a relay hop are sent.
  std::function<std::vector<Multiaddr>()> addrs;
  // Also offer our listen ports at the IP address the peer observes us at.
  bool observed_addrs = true;
};

// The verdict and the confidence in it.
class ReachabilityState {
 public:
  Reachability status() const { return status_; }
  int confidence() const { return confidence_; }
  // Takes one probe's outcome (Public, Private or Unknown); true when the
  // verdict changed. A Public answer turns the verdict Public at once (the
  // confidence starting again at 0). A Private or Unknown one first takes
  // confidence away and changes the verdict only at 0. An answer that agrees
  // with the verdict adds confidence up to kMaxConfidence.
  bool record(Reachability observation);
  // A new address appeared: a full confidence drops by one, so that the next
  // probe comes sooner.
  void addrs_changed();

 private:
  Reachability status_ = Reachability::unknown;
  int confidence_ = 0;
};

// How long after the last probe the next is due.
std::chrono::nanoseconds next_probe_after(const ReachabilityState& s, bool force_probe, bool received_inbound,
                                          const Options& o);

// The addresses of addrs worth offering: public, without a relay hop, each once.
std::vector<Multiaddr> dialable_addrs(const std::vector<Multiaddr>& addrs);
// Our listen addresses at the observed address's IP: each listen address of
// the same IP version and transport (TCP or UDP) with its own port and the
// rest of it. None when the observed address is not public.
std::vector<Multiaddr> observed_candidates(const Multiaddr& observed, const std::vector<Multiaddr>& listen);
// A peer is not worth asking when none of its addresses is public, or when
// one of them has the IP of one of our public addresses.
bool skip_peer(const std::vector<Multiaddr>& peer_addrs, const std::vector<Multiaddr>& our_addrs);

// One probe and its outcome.
struct ProbeResult {
  PeerId peer;
  std::vector<Multiaddr> addrs;  // offered for dial-back
  base::Error error;             // no answer (stream or protocol failure)
  int32_t status = kOK;          // the answer's status, when there was one
  std::string status_text;
  Multiaddr addr;  // the address the peer says it dialled
  bool refused() const { return !error && status == kDialRefused; }
  // Public, Private or Unknown; unknown for a refusal, which counts as none.
  Reachability observation() const;
};

class AutoNat {
 public:
  explicit AutoNat(std::shared_ptr<BasicHost> host, Options opts = {});
  ~AutoNat();  // close()
  AutoNat(const AutoNat&) = delete;
  AutoNat& operator=(const AutoNat&) = delete;

  // Subscribes to the host and starts the client's threads. Fails when
  // already started or closed.
  base::Error start();
  // Stops probing, joins every thread and closes the emitters. Idempotent.
  void close();

  Reachability status() const;
  int confidence() const;
  // The latest per-address outcome (what EvtHostReachableAddrsChanged carried last).
  EvtHostReachableAddrsChanged addr_reachability() const;
  // The offered addresses may have changed (a port mapping came or went):
  // look at them again now rather than at the next event or probe. The
  // host's EvtLocalAddressesUpdated does the same.
  void addrs_changed();
  // Told of every finished probe, on the client's thread. Set before start().
  void on_probe(std::function<void(const ProbeResult&)> f) { on_probe_ = std::move(f); }

  struct Shared;

 private:
  void run(const base::Context& ctx);
  void read_bus(const base::Context& ctx);
  void probe(const base::Context& ctx, PeerId peer, std::vector<Multiaddr> offer,
             std::map<Multiaddr, Reachability> known);
  PeerId peer_to_probe();
  std::vector<Multiaddr> offered() const;
  std::vector<Multiaddr> all_candidates() const;
  bool check_addrs();
  void note_outcome(const ProbeResult& r);
  void publish_addrs();

  std::weak_ptr<BasicHost> host_;
  Options opts_;
  std::function<void(const ProbeResult&)> on_probe_;
  std::shared_ptr<Shared> sh_;
  std::shared_ptr<Notifiee> notifiee_;
  std::unique_ptr<Subscription> sub_;
  std::unique_ptr<Emitter<EvtLocalReachabilityChanged>> reach_em_;
  std::unique_ptr<Emitter<EvtHostReachableAddrsChanged>> addrs_em_;
  std::unique_ptr<base::TaskGroup> tasks_;
  std::mutex life_mu_;
  bool started_ = false, closed_ = false;

  // The client's loop thread only.
  std::chrono::steady_clock::time_point last_inbound_{}, last_probe_{};
  std::map<PeerId, std::chrono::steady_clock::time_point> recent_probes_;
  int pending_ = 0;
  std::set<Multiaddr> our_addrs_;
  std::map<Multiaddr, Reachability> addr_state_;
  bool addrs_published_ = false;

  mutable std::mutex mu_;  // the two below
  ReachabilityState state_;
  EvtHostReachableAddrsChanged last_addrs_;
};

}  // namespace p2p::autonat
