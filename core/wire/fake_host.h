// In-memory hosts for the services' tests: FakeHost::link joins two of them by
// a connection, and a stream one opens to the other is an in-memory pair whose
// far end goes to the other's handler on a thread of its own.
#pragma once

#include <map>
#include <mutex>

#include "base/task.h"
#include "core/wire/host.h"

namespace tarnel {

class FakeHost final : public PeerHost {
 public:
  explicit FakeHost(p2p::PeerId self);
  ~FakeHost() override;  // close()

  // A connection between a and b; limited marks it relay-only. Its remote
  // address, as each side sees it, is addr.
  static void link(FakeHost& a, FakeHost& b, bool limited = false,
                   const std::string& addr = "/ip4/127.0.0.1/tcp/4001");

  const p2p::PeerId& self() const override { return self_; }
  base::Result<std::unique_ptr<Stream>> open_stream(const base::Context& ctx, const p2p::PeerId& p,
                                                    std::vector<std::string> protos,
                                                    p2p::NewStreamOptions opts = {}) override;
  base::Error connect(const base::Context& ctx, const p2p::PeerInfo& pi) override;
  // As connect: linked peers only.
  base::Error connect_at(const base::Context& ctx, const p2p::PeerInfo& pi, bool force_direct) override;
  std::vector<ConnView> conns(const p2p::PeerId& p) const override;
  bool close_conn(const p2p::PeerId& p, const std::string& id) override;
  base::Error close_peer(const p2p::PeerId& p) override;
  // An address book without expiry: a positive time to live keeps the
  // address, zero removes it.
  void add_addrs(const p2p::PeerId& p, const std::vector<p2p::Multiaddr>& a, std::chrono::seconds ttl) override;
  void set_addrs(const p2p::PeerId& p, const std::vector<p2p::Multiaddr>& a, std::chrono::seconds ttl) override;
  std::vector<p2p::Multiaddr> addrs(const p2p::PeerId& p) const override;
  void set_handler(const std::string& proto, Handler h) override;
  void remove_handler(const std::string& proto) override;
  // Resets nothing by itself: stops taking streams and joins the handlers.
  void close();

 private:
  struct Link {
    ConnView view;
    FakeHost* other;
  };
  // Hands the far end of a new stream to a handler; false without one.
  bool accept(const std::string& proto, std::unique_ptr<Stream> s);
  void drop_links_to(const p2p::PeerId& p, const std::string& id);

  p2p::PeerId self_;
  base::TaskGroup tasks_;
  mutable std::mutex mu_;  // guards links_, addrs_, handlers_, closed_
  std::map<p2p::PeerId, std::vector<Link>> links_;
  std::map<p2p::PeerId, std::vector<p2p::Multiaddr>> addrs_;
  std::map<std::string, Handler> handlers_;
  bool closed_ = false;
};

}  // namespace tarnel
