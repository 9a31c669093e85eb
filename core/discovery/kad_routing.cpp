#include "core/discovery/kad_routing.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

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
  // The look-up runs on the host's pool and drops each peer into an inbox
  // there; this thread hands them on, so a slow reader never holds the pool.
  base::Error find_peers(const base::Context& ctx, const std::string& ns, const FoundFn& on_found) override {
    auto h = host_.lock();
    if (!h) return p2p::errHostClosed;
    struct Inbox {
      std::mutex mu;  // guards found, done, err
      std::condition_variable cv;
      std::deque<p2p::PeerInfo> found;
      bool done = false;
      base::Error err;
    };
    auto box = std::make_shared<Inbox>();
    auto wake = [box] {
      { std::lock_guard lk(box->mu); }
      box->cv.notify_all();
    };
    base::Context stopped = h->stopped();
    uint64_t token = stopped.on_done(wake);
    boost::asio::co_spawn(h->executor(),
                          disc_.find_peers(ctx, ns, 0,
                                           [box](const p2p::PeerInfo& pi) {
                                             {
                                               std::lock_guard lk(box->mu);
                                               box->found.push_back(pi);
                                             }
                                             box->cv.notify_all();
                                           }),
                          [box](std::exception_ptr ex, base::Error err) {
                            {
                              std::lock_guard lk(box->mu);
                              box->done = true;
                              box->err = ex ? base::Error::make("find peers: look-up failed") : err;
                            }
                            box->cv.notify_all();
                          });
    std::unique_lock lk(box->mu);
    for (;;) {
      box->cv.wait(lk, [&] { return !box->found.empty() || box->done || stopped.done(); });
      if (box->found.empty()) break;
      p2p::PeerInfo pi = std::move(box->found.front());
      box->found.pop_front();
      lk.unlock();
      on_found(std::move(pi));
      lk.lock();
    }
    base::Error err = box->done ? box->err : p2p::errHostClosed;
    lk.unlock();
    stopped.remove_callback(token);
    return err;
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
