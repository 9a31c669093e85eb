// The resource manager: counts connections, streams, file descriptors and
// memory in a system scope and in one scope per peer, and refuses what would
// go over a limit. Every connection and stream holds a scope handle for its
// life; the handle gives everything back when it is destroyed.
//
// A connection scope counts against the system at once and against its peer
// from set_peer() on (inbound connections learn their peer only from the
// secure handshake). A stream scope counts against its peer and the system.
// The limits are scaled to the machine like the rest of the libp2p world
// scales them: a base for a minimal node plus an increase per GiB of memory
// given to the host, file descriptors as a share of the budget.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "p2p/core/host.h"
#include "p2p/peer/peer_id.h"

namespace p2p {

inline const base::Error errResourceLimitExceeded = base::Error::sentinel("resource limit exceeded");
inline const base::Error errResourceScopeClosed = base::Error::sentinel("resource scope closed");

// Memory reservation priorities: a reservation of priority prio succeeds while
// the scope's memory stays within limit * (prio + 1) / 256.
inline constexpr uint8_t kReservationPriorityLow = 101;     // up to 40% of the limit
inline constexpr uint8_t kReservationPriorityMedium = 152;  // up to 60%
inline constexpr uint8_t kReservationPriorityHigh = 203;    // up to 80%
inline constexpr uint8_t kReservationPriorityAlways = 255;  // up to the limit

// The limits of one scope. INT64_MAX means unlimited.
struct BaseLimit {
  int64_t streams = 0, streams_inbound = 0, streams_outbound = 0;
  int64_t conns = 0, conns_inbound = 0, conns_outbound = 0;
  int64_t fd = 0;
  int64_t memory = 0;
  bool operator==(const BaseLimit&) const = default;
};

// What a scope gains per GiB of memory given to the host; file descriptors are
// a share of the whole budget instead.
struct BaseLimitIncrease {
  int64_t streams = 0, streams_inbound = 0, streams_outbound = 0;
  int64_t conns = 0, conns_inbound = 0, conns_outbound = 0;
  int64_t memory = 0;
  double fd_fraction = 0;
};

// Limits ready for use: the system, every peer, each connection and each stream.
struct Limits {
  BaseLimit system, peer_default, conn, stream;
};

struct ScalingLimits {
  BaseLimit system_base, peer_base, conn_base, stream_base;
  BaseLimitIncrease system_increase, peer_increase, conn_increase, stream_increase;

  // memory: bytes the host may use (below 128 MiB the bases apply unchanged);
  // fd_budget: file descriptors it may use (0: the bases).
  Limits scale(int64_t memory, int64_t fd_budget) const;
};

// The standard scaling limits (those of go-libp2p's resource manager).
ScalingLimits default_scaling_limits();
// default_scaling_limits().scale(memory, fd_budget).
Limits scaled_default_limits(int64_t memory, int64_t fd_budget);
// Scaled to this machine: an eighth of its memory and half of the process's
// file-descriptor limit.
Limits auto_scaled_default_limits();

// Inbound connections kept back for the peers a policy favours. An inbound
// connection counts against the system's inbound limit from its accept on,
// before its peer is known; once the handshake names the peer (set_peer), a
// peer the policy does not favour is refused while the inbound connections of
// such peers already take all but `slots` of that limit. What stays is for
// favoured peers and for connections still in their handshake, so a crowd of
// other peers never takes the last inbound slot; a TCP listener that finds no
// inbound slot free holds the dial (in its backlog) until one is given back,
// so handshakes in flight turn no favoured peer away either. favoured is
// called outside the manager's lock and must not block.
struct InboundReserve {
  int64_t slots = 0;
  std::function<bool(const PeerId&)> favoured;
};

// Current use of a scope.
struct ScopeStat {
  int64_t memory = 0;
  int64_t streams_inbound = 0, streams_outbound = 0;
  int64_t conns_inbound = 0, conns_outbound = 0;
  int64_t fd = 0;
  bool operator==(const ScopeStat&) const = default;
};

namespace rcmgr_detail {
struct State;
struct Handle;
}  // namespace rcmgr_detail

// A connection's share of the resources; released on destruction or done().
// Thread-safe.
class ConnScope {
 public:
  ConnScope(ConnScope&&) noexcept;
  ConnScope& operator=(ConnScope&&) noexcept;
  ~ConnScope();

  // "conn-<n>".
  const std::string& name() const;
  Direction direction() const;
  bool uses_fd() const;
  // Moves the connection into the peer's scope; refused (the connection keeps
  // its system share) when the peer has no room. Once only.
  base::Error set_peer(const PeerId& p);
  // The peer given to set_peer, else empty.
  PeerId peer() const;
  base::Error reserve_memory(int64_t size, uint8_t prio);
  void release_memory(int64_t size);
  ScopeStat stat() const;
  // Gives everything back now; later calls fail with errResourceScopeClosed.
  void done();

 private:
  friend class ResourceManager;
  explicit ConnScope(std::unique_ptr<rcmgr_detail::Handle> h);
  std::unique_ptr<rcmgr_detail::Handle> h_;
};

// A stream's share of the resources; released on destruction or done().
class StreamScope {
 public:
  StreamScope(StreamScope&&) noexcept;
  StreamScope& operator=(StreamScope&&) noexcept;
  ~StreamScope();

  // "stream-<n>".
  const std::string& name() const;
  Direction direction() const;
  PeerId peer() const;
  base::Error reserve_memory(int64_t size, uint8_t prio);
  void release_memory(int64_t size);
  ScopeStat stat() const;
  void done();

 private:
  friend class ResourceManager;
  explicit StreamScope(std::unique_ptr<rcmgr_detail::Handle> h);
  std::unique_ptr<rcmgr_detail::Handle> h_;
};

// Scopes may outlive the manager. Thread-safe.
class ResourceManager {
 public:
  explicit ResourceManager(Limits limits);
  ~ResourceManager();
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  // A scope for a new connection; with a peer (dials) set_peer is done at once.
  // Refusals wrap errResourceLimitExceeded, e.g. "conn-7: system: cannot
  // reserve inbound connection: resource limit exceeded" or "peer:12D3…: cannot
  // reserve connection: resource limit exceeded".
  base::Result<ConnScope> open_connection(Direction dir, bool uses_fd, const PeerId& peer = {});
  // A scope for a new stream of the peer, e.g. refused with "stream-3: peer:12D3…:
  // cannot reserve inbound stream: resource limit exceeded".
  base::Result<StreamScope> open_stream(const PeerId& peer, Direction dir);

  // Replaces the reserve (none at first); it applies to connections whose
  // peer is named from now on.
  void set_inbound_reserve(InboundReserve r);
  // Inbound connections of peers the reserve does not favour.
  int64_t unfavoured_inbound() const;

  const Limits& limits() const;
  // The system's total connection limit (what the connection manager's high
  // mark is checked against).
  int64_t system_conn_limit() const;
  ScopeStat system_stat() const;
  // The peer's use; zero for a peer without connections or streams.
  ScopeStat peer_stat(const PeerId& p) const;

 private:
  std::shared_ptr<rcmgr_detail::State> s_;
};

}  // namespace p2p
