#include "core/wire/host_peers.h"

#include "p2p/core/errors.h"

namespace tarnel {

ConnView view_of(const p2p::Conn& c) {
  ConnView v;
  v.id = std::to_string(c.id());
  v.peer = c.remote_peer();
  v.remote = c.remote_addr();
  v.dir = c.direction() == p2p::Direction::inbound ? "inbound" : "outbound";
  if (auto t = c.opened(); t != SysTime{}) v.opened = t;
  v.limited = c.limited();
  return v;
}

std::vector<ConnView> live_views(const std::vector<std::shared_ptr<p2p::Conn>>& conns) {
  std::vector<ConnView> out;
  for (const auto& c : conns)
    if (c && !c->is_closed()) out.push_back(view_of(*c));
  return out;
}

HostPeers::HostPeers(std::shared_ptr<p2p::BasicHost> host) : host_(std::move(host)), handlers_(host_) {}

HostPeers::~HostPeers() { close(); }

base::Result<std::unique_ptr<Stream>> HostPeers::open_stream(const base::Context& ctx, const p2p::PeerId& p,
                                                             std::vector<std::string> protos,
                                                             p2p::NewStreamOptions opts) {
  auto s = p2p::open_blocking_stream(host_, ctx, p, std::move(protos), opts);
  if (!s) return s.error();
  return std::unique_ptr<Stream>(std::make_unique<HostStream>(std::move(*s)));
}

base::Error HostPeers::connect(const base::Context& ctx, const p2p::PeerInfo& pi) {
  return host_->run_blocking(host_->connect(ctx, pi));
}

base::Error HostPeers::connect_at(const base::Context& ctx, const p2p::PeerInfo& pi, bool force_direct) {
  return host_->run_blocking(host_->connect_at(ctx, pi, force_direct));
}

std::vector<ConnView> HostPeers::conns(const p2p::PeerId& p) const {
  return live_views(host_->conns_to_peer(p));
}

bool HostPeers::close_conn(const p2p::PeerId& p, const std::string& id) {
  for (const auto& c : host_->conns_to_peer(p))
    if (std::to_string(c->id()) == id) {
      c->close();
      return true;
    }
  return false;
}

base::Error HostPeers::close_peer(const p2p::PeerId& p) {
  if (host_->is_closed()) return p2p::errHostClosed;
  host_->close_peer(p);
  return base::Error();
}

void HostPeers::set_handler(const std::string& proto, Handler h) {
  handlers_.set(proto, [h = std::move(h)](const base::Context& ctx, p2p::BlockingStream& bs) {
    HostStream s(bs);
    h(ctx, s);
  });
}

}  // namespace tarnel
