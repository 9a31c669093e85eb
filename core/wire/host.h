// What the core's services ask of the libp2p host: streams to a peer, the
// peer's live connections, closing them, and the handlers of inbound streams.
// HostPeers serves it from the real host; FakeHost (fake_host.h) from
// in-memory stream pairs for tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "core/wire/stream.h"
#include "p2p/core/host.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/peer/peer_id.h"

namespace tarnel {

using SysTime = std::chrono::system_clock::time_point;

// What the link logic reads of a connection.
struct ConnView {
  std::string id;  // unique per connection
  p2p::PeerId peer;
  p2p::Multiaddr remote;
  std::string dir;  // "inbound", "outbound" or "unknown"
  std::optional<SysTime> opened;
  bool limited = false;
};

class PeerHost {
 public:
  // Runs on a thread of its own for each inbound stream; the stream is reset
  // when the host closes.
  using Handler = std::function<void(const base::Context&, Stream&)>;

  virtual ~PeerHost() = default;
  virtual const p2p::PeerId& self() const = 0;
  // Opens a stream of one of protos, bounded by ctx.
  virtual base::Result<std::unique_ptr<Stream>> open_stream(const base::Context& ctx, const p2p::PeerId& p,
                                                            std::vector<std::string> protos,
                                                            p2p::NewStreamOptions opts = {}) = 0;
  // Dials the peer (at the given addresses and those the host knows).
  virtual base::Error connect(const base::Context& ctx, const p2p::PeerInfo& pi) = 0;
  // Dials the peer at exactly pi.addrs, all at once (p2p::Host::connect_at);
  // a failure carries a p2p::DialError.
  virtual base::Error connect_at(const base::Context& ctx, const p2p::PeerInfo& pi, bool force_direct) = 0;
  // The peer's connections that are not closed, in the host's order.
  virtual std::vector<ConnView> conns(const p2p::PeerId& p) const = 0;
  // Closes one connection of the peer by its id; false when it is gone.
  virtual bool close_conn(const p2p::PeerId& p, const std::string& id) = 0;
  // Closes every connection to the peer; errHostClosed once the host is closed.
  virtual base::Error close_peer(const p2p::PeerId& p) = 0;
  // Remembers addresses of the peer for ttl.
  virtual void add_addrs(const p2p::PeerId&, const std::vector<p2p::Multiaddr>&, std::chrono::seconds) {}
  // Sets those addresses' time to live, replacing it: zero removes them.
  virtual void set_addrs(const p2p::PeerId&, const std::vector<p2p::Multiaddr>&, std::chrono::seconds) {}
  // The peer's addresses in the address book.
  virtual std::vector<p2p::Multiaddr> addrs(const p2p::PeerId&) const { return {}; }
  // The peer's smoothed bandwidth rates in bytes per second: in, out.
  virtual std::pair<double, double> rates(const p2p::PeerId&) const { return {0, 0}; }
  // The smoothed round-trip time to the peer; zero when unknown.
  virtual std::chrono::nanoseconds latency(const p2p::PeerId&) const { return {}; }
  virtual void set_handler(const std::string& proto, Handler h) = 0;
  virtual void remove_handler(const std::string& proto) = 0;
};

}  // namespace tarnel
