// QUIC v1 ("/quic-v1") with the libp2p TLS handshake: connections that are
// secured and multiplexed by QUIC itself, so they are MuxedConns straight away.
//
// An Endpoint owns one UDP socket. Every connection made through it, dialled or
// accepted, shares that socket and its port (which is what hole punching needs);
// the endpoint hands each datagram to its connection by destination connection
// id and answers packets for unknown ids (version negotiation for unknown
// versions, a stateless reset for short-header packets).
//
// Threading as everywhere in the host: each connection lives on a strand of its
// own, with its streams; their methods must be called there (executor()). The
// endpoint's methods may be called from any thread. A connection keeps itself
// alive until it is closed, by either side or by the idle timeout; each stream
// keeps its connection object alive. Dropping the last reference to a stream
// that is not closed in both directions resets it.
//
// Errors: a connection the peer closed fails pending stream operations with an
// error wrapping errConnReset (and on_closed gets it); a local close() fails
// them with errClosed; silence past the idle timeout gives errIdleTimeout. A
// dial fails with an error wrapping errPeerIdMismatch (the peer is someone
// else), errBadCertificate (its certificate is not a valid libp2p one),
// errDialTimeout (no handshake within Config::handshake_timeout), errCanceled
// (the context ended) or errConnRefused (the peer refused or reset the
// connection).
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/result.h"
#include "p2p/core/muxer.h"
#include "p2p/crypto/keys.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/peer/peer_id.h"

namespace p2p::quic {

using asio::ip::udp;

inline const base::Error errIdleTimeout = base::Error::sentinel("connection idle timeout");

// "/ip4/1.2.3.4/udp/5/quic-v1" or the ip6 form (a trailing /p2p/ part is
// ignored); none for anything else.
std::optional<udp::endpoint> to_endpoint(const Multiaddr& a);
Multiaddr from_endpoint(const udp::endpoint& ep);
// Whether this transport dials the address: ip4/ip6, udp, quic-v1 and nothing
// after but an optional /p2p/.
bool can_dial(const Multiaddr& a);

struct Config {
  // A dial or an inbound handshake that takes longer fails.
  std::chrono::milliseconds handshake_timeout{10000};
  // A connection with no packet from the peer for this long ends
  // (errIdleTimeout); the smaller of ours and the peer's applies.
  std::chrono::milliseconds idle_timeout{30000};
  // A ping when we have sent nothing for this long (at most half the agreed
  // idle timeout), so that quiet connections stay up.
  std::chrono::milliseconds keep_alive{15000};
  // Streams the peer may have open at once; it waits for more.
  uint64_t max_inbound_streams = 256;
  // Receive windows: what a peer may send ahead of our reading, per stream and
  // per connection, at first; both grow, up to the max, when the reader keeps
  // up with the round trip.
  uint64_t stream_window = 1024 * 1024;
  uint64_t max_stream_window = 16 * 1024 * 1024;
  uint64_t conn_window = 4 * 1024 * 1024;
  uint64_t max_conn_window = 32 * 1024 * 1024;
  // Bytes a stream holds that the peer has not acknowledged; write() waits
  // beyond it.
  size_t stream_send_buffer = 4 * 1024 * 1024;
  // Inbound connections still in their handshake; Initial packets for more are
  // dropped.
  size_t max_pending_handshakes = 64;
  // Asked before a new inbound connection gets any state: false drops its
  // packets (the connection gater's accept hook). Runs on the endpoint's strand.
  std::function<bool(const udp::endpoint& local, const udp::endpoint& remote)> allow_inbound;
  // Send runs of equal-sized packets with one system call (Linux UDP GSO), and
  // take coalesced runs on receipt (GRO). Falls back by itself where the kernel
  // lacks it.
  bool segmentation_offload = true;
};

class QuicStream : public MuxedStream {
 public:
  virtual int64_t id() const = 0;
};

class QuicConn : public MuxedConn {
 public:
  virtual const PeerId& remote_peer() const = 0;
  virtual const PublicKey& remote_public_key() const = 0;
  virtual const Multiaddr& local_addr() const = 0;   // .../udp/<port>/quic-v1
  virtual const Multiaddr& remote_addr() const = 0;  // .../udp/<port>/quic-v1
  virtual udp::endpoint remote_endpoint() const = 0;
  virtual bool outbound() const = 0;
  // The smoothed round-trip time so far.
  virtual std::chrono::nanoseconds rtt() const = 0;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // Binds a UDP socket on local (port 0: any; a fixed port with SO_REUSEADDR)
  // and starts
  // reading. Connections authenticate as identity. Inbound connections are
  // taken only after listen().
  static base::Result<std::shared_ptr<Endpoint>> make(Executor ex, const udp::endpoint& local,
                                                      const PrivateKey& identity, Config cfg = {});

  virtual udp::endpoint local_endpoint() const = 0;
  virtual Multiaddr local_multiaddr() const = 0;

  // Accepts inbound connections from now on: each one whose handshake
  // succeeded is handed to on_accept, on the connection's executor, not started
  // yet. Call once. Until then (and past Config::max_pending_handshakes, or
  // when allow_inbound says no) a client's Initial is answered with
  // CONNECTION_REFUSED, which its dial reports as errConnRefused.
  virtual void listen(std::function<void(std::shared_ptr<QuicConn>)> on_accept) = 0;

  // Dials remote and completes the handshake; the peer must prove it is
  // expected (empty: anyone). Awaitable from any executor; the connection is
  // not started yet. Ending ctx aborts the dial. The remote must be of the
  // endpoint's address family.
  virtual Task<base::Result<std::shared_ptr<QuicConn>>> dial(udp::endpoint remote, PeerId expected,
                                                             base::Context ctx = base::Context::background()) = 0;

  // Stops taking packets and closes every connection (errClosed for their
  // streams). The socket is released when the last connection object is gone.
  // Dropping the last reference to the endpoint closes it too.
  virtual void close() = 0;
  virtual bool is_closed() const = 0;
  // Connections in the handshake or open.
  virtual size_t num_conns() const = 0;
};

}  // namespace p2p::quic
