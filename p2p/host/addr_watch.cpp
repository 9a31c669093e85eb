#include "p2p/host/addr_watch.h"

#include <algorithm>

#include "p2p/host/iface_watch.h"

namespace p2p::host {

AddrWatch::AddrWatch(Host& host, EventBus& bus, IdentifyService& identify, std::function<void()> before_read)
    : host_(host), bus_(bus), identify_(identify), before_read_(std::move(before_read)) {}

AddrWatch::~AddrWatch() { close(); }

void AddrWatch::start(bool watch) {
  {
    std::lock_guard lk(mu_);
    if (started_ || closed_) return;
    started_ = true;
    emitter_ = bus_.emitter<EvtLocalAddressesUpdated>(/*stateful=*/true);
  }
  {
    std::lock_guard serial(check_mu_);
    last_ = host_.addrs();
  }
  if (!watch) return;
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  cancel_ = cancel;
  thread_ = std::thread([this, ctx = ctx] {
    // A watch that can't be set up leaves the other triggers working.
    (void)host::watch_interfaces(ctx, [this] { interfaces_changed(); });
  });
}

void AddrWatch::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
  std::lock_guard serial(check_mu_);
  if (emitter_) emitter_->close();
}

void AddrWatch::interfaces_changed() {
  if (before_read_) before_read_();
  check();
}

void AddrWatch::check() {
  // One check at a time, from reading the addresses to publishing them, so
  // that a slower check never publishes an older list over a newer one.
  std::lock_guard serial(check_mu_);
  {
    std::lock_guard lk(mu_);
    if (!started_ || closed_) return;
  }
  auto now = host_.addrs();
  {
    std::lock_guard lk(mu_);
    if (closed_ || now == last_) return;
  }
  EvtLocalAddressesUpdated ev;
  ev.diffs = true;
  for (const auto& a : now) {
    bool had = std::find(last_.begin(), last_.end(), a) != last_.end();
    ev.current.push_back(UpdatedAddress{a, had ? AddrAction::maintained : AddrAction::added});
  }
  for (const auto& a : last_)
    if (std::find(now.begin(), now.end(), a) == now.end()) ev.removed.push_back(UpdatedAddress{a, AddrAction::removed});
  last_ = std::move(now);
  (void)emitter_->emit(std::move(ev));
  identify_.push_all();
}

}  // namespace p2p::host
