// The services' host interface served by the libp2p host: inbound streams run
// on threads of their own (p2p::BlockingHandlers) as HostStreams.
#pragma once

#include <memory>

#include "core/wire/host.h"
#include "p2p/host/basic_host.h"
#include "p2p/host/blocking.h"

namespace tarnel {

ConnView view_of(const p2p::Conn& c);
// The views of the connections that are not closed, in the given order.
std::vector<ConnView> live_views(const std::vector<std::shared_ptr<p2p::Conn>>& conns);

class HostPeers final : public PeerHost {
 public:
  explicit HostPeers(std::shared_ptr<p2p::BasicHost> host);
  ~HostPeers() override;

  const p2p::PeerId& self() const override { return host_->id(); }
  base::Result<std::unique_ptr<Stream>> open_stream(const base::Context& ctx, const p2p::PeerId& p,
                                                    std::vector<std::string> protos,
                                                    p2p::NewStreamOptions opts = {}) override;
  base::Error connect(const base::Context& ctx, const p2p::PeerInfo& pi) override;
  base::Error connect_at(const base::Context& ctx, const p2p::PeerInfo& pi, bool force_direct) override;
  std::vector<ConnView> conns(const p2p::PeerId& p) const override;
  bool close_conn(const p2p::PeerId& p, const std::string& id) override;
  base::Error close_peer(const p2p::PeerId& p) override;
  void add_addrs(const p2p::PeerId& p, const std::vector<p2p::Multiaddr>& a, std::chrono::seconds ttl) override {
    host_->peerstore().add_addrs(p, a, ttl);
  }
  void set_addrs(const p2p::PeerId& p, const std::vector<p2p::Multiaddr>& a, std::chrono::seconds ttl) override {
    host_->peerstore().set_addrs(p, a, ttl);
  }
  std::vector<p2p::Multiaddr> addrs(const p2p::PeerId& p) const override { return host_->peerstore().addrs(p); }
  std::pair<double, double> rates(const p2p::PeerId& p) const override {
    auto b = host_->bandwidth().for_peer(p);
    return {b.rate_in, b.rate_out};
  }
  std::chrono::nanoseconds latency(const p2p::PeerId& p) const override {
    return host_->peerstore().latency_ewma(p);
  }
  void set_handler(const std::string& proto, Handler h) override;
  void remove_handler(const std::string& proto) override { handlers_.remove(proto); }
  // Resets the inbound streams still open and joins their threads.
  void close() { handlers_.close(); }

  const std::shared_ptr<p2p::BasicHost>& host() const { return host_; }

 private:
  std::shared_ptr<p2p::BasicHost> host_;
  p2p::BlockingHandlers handlers_;
};

}  // namespace tarnel
