// The host's public face: connections, negotiated streams and the host itself.
// Protocols and the core are written against these; p2p/host implements them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "p2p/core/muxer.h"
#include "p2p/crypto/keys.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/peer/peer_id.h"

namespace p2p {

enum class Direction { inbound, outbound };

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

class Stream;

// Finds the addresses of a peer (the DHT is one).
class PeerRouting {
 public:
  virtual ~PeerRouting() = default;
  virtual Task<base::Result<PeerInfo>> find_peer(base::Context ctx, PeerId id) = 0;
};

// A secured, multiplexed connection to one peer.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual uint64_t id() const = 0;
  virtual const PeerId& remote_peer() const = 0;
  virtual const PublicKey& remote_public_key() const = 0;
  virtual const Multiaddr& local_addr() const = 0;
  virtual const Multiaddr& remote_addr() const = 0;
  virtual Direction direction() const = 0;
  virtual std::chrono::system_clock::time_point opened() const = 0;
  // "/noise" for TCP, empty where the transport secures itself (QUIC).
  virtual std::string security() const = 0;
  virtual std::string muxer() const = 0;
  // Relayed connections that the relay limits.
  virtual bool limited() const = 0;
  virtual size_t num_streams() const = 0;
  virtual Executor executor() const = 0;
  virtual bool is_closed() const = 0;
  // Closes the connection and its streams (any thread).
  virtual void close() = 0;
};

// A stream whose protocol has been negotiated.
class Stream : public MuxedStream {
 public:
  virtual const std::string& protocol() const = 0;
  virtual std::shared_ptr<Conn> conn() const = 0;
  virtual Direction direction() const = 0;
};

// Called on the stream's executor for each inbound stream of the protocol. The
// handler owns the stream (co_spawn a coroutine, or hand it to a thread through
// the blocking adapter).
using StreamHandler = std::function<void(std::shared_ptr<Stream>)>;

// A stream would need a limited connection (a relayed one the relay caps in
// time and data) and the opener did not allow it.
inline const base::Error errLimitedConn = base::Error::sentinel("limited connection to peer");

struct NewStreamOptions {
  // The stream may go over a limited (relayed) connection when no other
  // connection exists; without it such a stream fails with errLimitedConn.
  bool allow_limited = false;
  // Dial the peer's direct addresses (no relay) even when a connection exists,
  // and open the stream on the new connection.
  bool force_direct = false;
};

class Host {
 public:
  virtual ~Host() = default;

  virtual const PeerId& id() const = 0;
  virtual const PrivateKey& key() const = 0;
  // Addresses the listeners are bound to (ports resolved, unspecified kept).
  virtual std::vector<Multiaddr> listen_addrs() const = 0;
  // Listen addresses with unspecified IPs expanded to each interface's addresses.
  virtual std::vector<Multiaddr> interface_listen_addrs() const = 0;
  // The advertised addresses.
  virtual std::vector<Multiaddr> addrs() const = 0;

  // Ensures a connection to the peer, dialling the given (or known) addresses:
  // direct ones first, relay circuits ("/p2p-circuit") last. Any connection
  // will do, a limited one included. force_direct dials the direct addresses
  // (no relay) even when a connection exists.
  virtual Task<base::Error> connect(base::Context ctx, PeerInfo pi, bool force_direct = false) = 0;
  // Dials the peer at exactly pi.addrs (none that the peerstore knows, no
  // peer routing), all of them at once: the first connection wins and the
  // other dials are called off. As connect, an existing connection is enough
  // unless force_direct, which also leaves relay circuits out. A failure
  // carries a DialError (p2p/core/dial_error.h).
  virtual Task<base::Error> connect_at(base::Context ctx, PeerInfo pi, bool force_direct = false) = 0;
  // Opens a stream to the peer on an existing connection, dialling if needed,
  // and negotiates the first of protos that the peer supports. An unlimited
  // connection is preferred to a limited one; see NewStreamOptions.
  virtual Task<base::Result<std::shared_ptr<Stream>>> new_stream(
      base::Context ctx, PeerId peer, std::vector<std::string> protos, NewStreamOptions opts = {}) = 0;

  virtual void set_stream_handler(const std::string& proto, StreamHandler h) = 0;
  virtual void remove_stream_handler(const std::string& proto) = 0;
  virtual std::vector<std::string> protocols() const = 0;

  virtual std::vector<std::shared_ptr<Conn>> conns_to_peer(const PeerId& p) const = 0;
  virtual std::vector<std::shared_ptr<Conn>> conns() const = 0;
  virtual std::vector<PeerId> peers() const = 0;
  virtual void close_peer(const PeerId& p) = 0;

  // An executor of the host's pool, for work that is not tied to a connection.
  virtual Executor executor() = 0;

  // Closes listeners and connections and stops the I/O threads. Idempotent;
  // must not be called from an I/O thread.
  virtual base::Error close() = 0;
};

}  // namespace p2p
