// What the host knows of other peers: addresses with a time to live, public
// keys, supported protocols, agent and protocol version, free-form metadata
// and a smoothed latency estimate. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "p2p/crypto/keys.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/peer/peer_id.h"

namespace p2p {

// Address lifetimes, as the rest of the libp2p world uses them.
inline constexpr std::chrono::nanoseconds kAddressTTL = std::chrono::hours(1);
// A short-lived address (one a dial was asked to use, say).
inline constexpr std::chrono::nanoseconds kTempAddrTTL = std::chrono::minutes(2);
// Addresses of a peer we were connected to a moment ago.
inline constexpr std::chrono::nanoseconds kRecentlyConnectedAddrTTL = std::chrono::minutes(15);
// Our own external addresses as peers observed them.
inline constexpr std::chrono::nanoseconds kOwnObservedAddrTTL = std::chrono::minutes(30);
// Never expires (bootstrap peers and the like). Distinct from the connected
// TTL so the two can be told apart.
inline constexpr std::chrono::nanoseconds kPermanentAddrTTL{std::numeric_limits<int64_t>::max()};
// Addresses of a peer we are connected to: as good as permanent; the host moves
// them to kRecentlyConnectedAddrTTL when the last connection closes.
inline constexpr std::chrono::nanoseconds kConnectedAddrTTL{std::numeric_limits<int64_t>::max() - 1};

// Weight of a new sample in the latency average (0..1).
inline constexpr double kLatencyEWMASmoothing = 0.1;
// At most this many not-connected addresses are kept per peer; adding one more
// drops the one that would expire first.
inline constexpr size_t kMaxAddrsPerPeer = 64;
// At most this many protocols are kept per peer.
inline constexpr size_t kMaxProtocolsPerPeer = 128;

class Peerstore {
 public:
  // Expiry is measured on clock.
  explicit Peerstore(std::shared_ptr<base::Clock> clock = base::system_clock());

  // ---- addresses. A trailing /p2p/<id> is dropped before storing; an address
  // naming another peer is ignored. A TTL of zero or less means "absent".

  // Adds addresses, or extends them: neither the TTL nor the expiry of a known
  // address is ever shortened.
  void add_addr(const PeerId& p, const Multiaddr& a, std::chrono::nanoseconds ttl = kPermanentAddrTTL);
  void add_addrs(const PeerId& p, const std::vector<Multiaddr>& addrs,
                 std::chrono::nanoseconds ttl = kPermanentAddrTTL);
  // Sets the TTL of each address, replacing what was there: 0 removes them.
  // Other addresses of the peer are left alone.
  void set_addr(const PeerId& p, const Multiaddr& a, std::chrono::nanoseconds ttl = kPermanentAddrTTL);
  void set_addrs(const PeerId& p, const std::vector<Multiaddr>& addrs,
                 std::chrono::nanoseconds ttl = kPermanentAddrTTL);
  // Gives every address of the peer whose TTL is old_ttl the TTL new_ttl, its
  // expiry counted from now (0 removes them).
  void update_addrs(const PeerId& p, std::chrono::nanoseconds old_ttl, std::chrono::nanoseconds new_ttl);
  // The peer's unexpired addresses, oldest first.
  std::vector<Multiaddr> addrs(const PeerId& p) const;
  void clear_addrs(const PeerId& p);
  // Peers with at least one stored address (expired ones may still count until gc).
  std::vector<PeerId> peers_with_addrs() const;
  // Drops expired addresses of every peer.
  void gc();

  // ---- keys. A key that does not match the peer id is refused (false).
  bool set_public_key(const PeerId& p, const PublicKey& k);
  // The stored key, else the one inlined in the id, else none.
  std::optional<PublicKey> public_key(const PeerId& p) const;

  // ---- protocols, kept in the order first given, without repeats. Setting or
  // adding past kMaxProtocolsPerPeer is refused (false) and changes nothing.
  bool set_protocols(const PeerId& p, std::vector<std::string> protos);
  bool add_protocols(const PeerId& p, const std::vector<std::string>& protos);
  void remove_protocols(const PeerId& p, const std::vector<std::string>& protos);
  std::vector<std::string> protocols(const PeerId& p) const;
  bool supports(const PeerId& p, const std::string& proto) const;
  // Those of protos the peer supports, in the order of protos.
  std::vector<std::string> supports_protocols(const PeerId& p, const std::vector<std::string>& protos) const;
  // The first of protos the peer supports; empty when none.
  std::string first_supported_protocol(const PeerId& p, const std::vector<std::string>& protos) const;

  // ---- identify's agent and protocol version, and free-form metadata.
  void set_agent(const PeerId& p, std::string agent, std::string protocol_version);
  std::string agent(const PeerId& p) const;
  std::string protocol_version(const PeerId& p) const;
  void put(const PeerId& p, const std::string& key, std::string value);
  std::optional<std::string> get(const PeerId& p, const std::string& key) const;

  // ---- latency: an exponentially weighted moving average; the first sample is
  // taken as it is. Zero for a peer without samples.
  void record_latency(const PeerId& p, std::chrono::nanoseconds rtt);
  std::chrono::nanoseconds latency_ewma(const PeerId& p) const;

  // Peers with a stored key or an address.
  std::vector<PeerId> peers() const;
  // Forgets the peer's key, protocols, agent, metadata and latency; its
  // addresses stay (clear them or let them expire).
  void remove_peer(const PeerId& p);

 private:
  struct Addr {
    Multiaddr addr;
    std::chrono::nanoseconds ttl;
    base::SysTime expiry;
  };
  struct Info {
    std::optional<PublicKey> key;
    std::vector<std::string> protocols;
    std::string agent, protocol_version;
    std::unordered_map<std::string, std::string> meta;
    std::optional<std::chrono::nanoseconds> latency;
  };

  // The bare form of a, or none when it is empty or names a peer other than p.
  static std::optional<Multiaddr> bare_for(const PeerId& p, const Multiaddr& a);
  void drop_expired_locked(const PeerId& p, base::SysTime now);
  // Makes room for one more not-connected address; false when every address of
  // the peer is a connected one.
  bool make_room_locked(std::vector<Addr>& v);

  std::shared_ptr<base::Clock> clock_;
  mutable std::mutex mu_;
  std::unordered_map<PeerId, std::vector<Addr>> addrs_;
  std::unordered_map<PeerId, Info> info_;
};

}  // namespace p2p
