#include "core/discovery/kad_routing.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/core/errors.h"

namespace tarnel {

using base::Result;

namespace {

class KadCodeRouting final : public CodeRouting {
 public:
  KadCodeRouting(std::weak_ptr<p2p::BasicHost> host, std::shared_ptr<p2p::kad::Dht> dht, base::Context refresh_ctx)
      : host_(std::move(host)), dht_(std::move(dht)), disc_(dht_), refresh_ctx_(std::move(refresh_ctx)) {}

  Result<std::chrono::nanoseconds> advertise(const base::Context& ctx, const std::string& ns) override {
    auto h = host_.lock();
    if (!h) return p2p::errHostClosed;
    return h->run_blocking(disc_.advertise(ctx, ns, std::chrono::nanoseconds(0)));
  }
  Result<std::vector<p2p::PeerInfo>> find_peers(const base::Context& ctx, const std::string& ns) override {
    auto h = host_.lock();
    if (!h) return p2p::errHostClosed;
    return h->run_blocking(disc_.find_peers(ctx, ns, 0));
  }
  Result<p2p::PeerInfo> find_peer(const base::Context& ctx, const p2p::PeerId& p) override {
    auto h = host_.lock();
    if (!h) return p2p::errHostClosed;
    return h->run_blocking(dht_->find_peer(ctx, p));
  }
  void refresh() override {
    auto h = host_.lock();
    if (!h || h->is_closed()) return;
    boost::asio::co_spawn(h->executor(), dht_->refresh(refresh_ctx_), boost::asio::detached);
  }

 private:
  std::weak_ptr<p2p::BasicHost> host_;
  std::shared_ptr<p2p::kad::Dht> dht_;
  p2p::kad::RoutingDiscovery disc_;
  base::Context refresh_ctx_;
};

}  // namespace

std::shared_ptr<CodeRouting> kad_code_routing(std::weak_ptr<p2p::BasicHost> host, std::shared_ptr<p2p::kad::Dht> dht,
                                              const base::Context& refresh_ctx) {
  return std::make_shared<KadCodeRouting>(std::move(host), std::move(dht), refresh_ctx);
}

}  // namespace tarnel
