#include "p2p/host/eventbus.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

namespace p2p {
namespace eventbus_detail {

struct Sink {
  explicit Sink(size_t cap, std::vector<size_t> t) : q(cap), types(std::move(t)) {}
  base::BoundedQueue<Event> q;
  std::vector<size_t> types;
};

struct Bus {
  struct Node {
    std::vector<std::shared_ptr<Sink>> sinks;
    std::optional<Event> last;
    bool keep_last = false;
    int emitters = 0;
  };
  std::mutex mu;
  std::array<Node, kEventTypes> nodes;
};

base::Error emit(Bus& bus, size_t type, Event e) {
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    std::lock_guard lk(bus.mu);
    auto& n = bus.nodes[type];
    if (n.keep_last) n.last = e;
    sinks = n.sinks;
  }
  // Delivered without the lock: a full queue makes only this emitter wait.
  for (const auto& s : sinks) {
    if (auto err = s->q.push(base::Context::background(), e); err && !base::is(err, base::errQueueClosed))
      return err;
  }
  return base::Error();
}

void drop_emitter(Bus& bus, size_t type) {
  std::lock_guard lk(bus.mu);
  --bus.nodes[type].emitters;
}

}  // namespace eventbus_detail

using eventbus_detail::Bus;
using eventbus_detail::Sink;

Subscription::Subscription(std::shared_ptr<Bus> bus, std::shared_ptr<Sink> sink)
    : bus_(std::move(bus)), sink_(std::move(sink)) {}

Subscription::~Subscription() { close(); }

base::Result<Event> Subscription::next(const base::Context& ctx) { return sink_->q.pop(ctx); }

void Subscription::close() {
  {
    std::lock_guard lk(bus_->mu);
    for (size_t t : sink_->types) std::erase(bus_->nodes[t].sinks, sink_);
  }
  sink_->q.close();
}

size_t Subscription::pending() const { return sink_->q.size(); }

EventBus::EventBus() : bus_(std::make_shared<Bus>()) {}
EventBus::~EventBus() = default;

std::unique_ptr<Subscription> EventBus::subscribe_indices(std::vector<size_t> types, SubscribeOptions opts) {
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  auto sink = std::make_shared<Sink>(std::max<size_t>(opts.buffer, 1), types);
  {
    std::lock_guard lk(bus_->mu);
    for (size_t t : types) {
      auto& n = bus_->nodes[t];
      n.sinks.push_back(sink);
      // A fresh queue: the replayed state fits unless the buffer is smaller
      // than the number of stateful types asked for.
      if (n.keep_last && n.last) (void)sink->q.try_push(*n.last);
    }
  }
  return std::unique_ptr<Subscription>(new Subscription(bus_, std::move(sink)));
}

void EventBus::add_emitter(size_t type, bool stateful) {
  std::lock_guard lk(bus_->mu);
  auto& n = bus_->nodes[type];
  ++n.emitters;
  if (stateful) n.keep_last = true;
}

}  // namespace p2p
