#include "p2p/host/stream_negotiator.h"

#include "p2p/mss/mss.h"

namespace p2p::host {

void StreamNegotiator::set_handler(const std::string& proto, StreamHandler h) {
  std::lock_guard lk(mu_);
  handlers_[proto] = std::move(h);
}

void StreamNegotiator::remove_handler(const std::string& proto) {
  std::lock_guard lk(mu_);
  handlers_.erase(proto);
}

std::vector<std::string> StreamNegotiator::protocols() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> v;
  for (const auto& [p, h] : handlers_) v.push_back(p);
  return v;
}

Task<void> StreamNegotiator::serve_inbound(std::shared_ptr<ConnImpl> c, std::shared_ptr<MuxedStream> s) {
  s->set_read_deadline(SteadyClock::now() + env_.cfg.negotiation_timeout);
  auto chosen = co_await mss::handle(*s, protocols());
  if (!chosen) {
    s->reset();
    co_return;
  }
  s->set_read_deadline(base::SteadyTime::max());
  StreamHandler h;
  {
    std::lock_guard lk(mu_);
    auto it = handlers_.find(*chosen);
    if (it != handlers_.end()) h = it->second;
  }
  if (!h) {
    s->reset();
    co_return;
  }
  std::optional<StreamScope> scope;
  if (env_.cfg.rcmgr) {
    auto sc = env_.cfg.rcmgr->open_stream(c->remote_peer(), Direction::inbound);
    if (!sc) {
      s->reset();
      co_return;
    }
    scope = std::move(*sc);
  }
  h(std::make_shared<StreamImpl>(s, *chosen, c, Direction::inbound, std::move(scope), env_.cfg.bandwidth));
}

Task<base::Result<std::shared_ptr<Stream>>> StreamNegotiator::open(std::shared_ptr<ConnImpl> c,
                                                                   std::vector<std::string> protos,
                                                                   base::SteadyTime deadline) {
  std::optional<StreamScope> scope;
  if (env_.cfg.rcmgr) {
    auto sc = env_.cfg.rcmgr->open_stream(c->remote_peer(), Direction::outbound);
    if (!sc) co_return sc.error();
    scope = std::move(*sc);
  }
  auto ms = co_await c->mux()->open_stream();
  if (!ms) co_return ms.error();
  auto s = *ms;
  s->set_read_deadline(deadline);
  s->set_write_deadline(deadline);
  auto chosen = co_await mss::select(*s, protos);
  if (!chosen) {
    s->reset();
    co_return chosen.error();
  }
  s->set_read_deadline(base::SteadyTime::max());
  s->set_write_deadline(base::SteadyTime::max());
  co_return std::shared_ptr<Stream>(
      std::make_shared<StreamImpl>(s, *chosen, c, Direction::outbound, std::move(scope), env_.cfg.bandwidth));
}

}  // namespace p2p::host
