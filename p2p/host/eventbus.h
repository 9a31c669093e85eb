// A typed publish/subscribe bus for the host's events (p2p/core/events.h).
//
// A subscription names the event types it wants and receives them, in the
// order each emitter emitted them, from a bounded queue of its own. An emitter
// publishes one type; emit() waits while a subscriber's queue is full, so a
// subscriber must keep reading (or close). For a stateful type (one that has
// had a stateful emitter) the bus keeps the last event, and a new subscriber
// finds it in its queue at once.
//
//   auto sub = bus.subscribe<EvtLocalReachabilityChanged, EvtLocalAddressesUpdated>();
//   auto ev = sub->next(ctx);   // Result<Event>
//   if (auto* r = std::get_if<EvtLocalReachabilityChanged>(&*ev)) ...
//
// Subscriptions and emitters may outlive the bus. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/queue.h"
#include "base/result.h"
#include "p2p/core/events.h"

namespace p2p {

inline const base::Error errEmitterClosed = base::Error::sentinel("emitter is closed");

struct SubscribeOptions {
  size_t buffer = 16;  // queue capacity
};

namespace eventbus_detail {
struct Bus;
struct Sink;
}  // namespace eventbus_detail

class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next event; base::errQueueClosed once closed and drained, the
  // context's error if it ends first.
  base::Result<Event> next(const base::Context& ctx);
  // Stops delivery; a waiting next() wakes. Idempotent.
  void close();
  // Events waiting in the queue.
  size_t pending() const;

 private:
  friend class EventBus;
  Subscription(std::shared_ptr<eventbus_detail::Bus> bus, std::shared_ptr<eventbus_detail::Sink> sink);
  std::shared_ptr<eventbus_detail::Bus> bus_;
  std::shared_ptr<eventbus_detail::Sink> sink_;
};

// Publishes events of one type.
template <class E>
class Emitter {
 public:
  ~Emitter() { close(); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // Hands e to every subscriber of E, waiting for room in full queues.
  // errEmitterClosed after close().
  base::Error emit(E e);
  void close();

 private:
  friend class EventBus;
  explicit Emitter(std::shared_ptr<eventbus_detail::Bus> bus) : bus_(std::move(bus)) {}
  std::shared_ptr<eventbus_detail::Bus> bus_;
  std::atomic<bool> closed_{false};
};

class EventBus {
 public:
  EventBus();
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  template <class... E>
  std::unique_ptr<Subscription> subscribe(SubscribeOptions opts = {}) {
    static_assert(sizeof...(E) > 0, "subscribe to at least one event type");
    static_assert(((event_index<E> < kEventTypes) && ...), "not an event type of p2p::Event");
    return subscribe_indices({event_index<E>...}, opts);
  }

  // stateful: the bus keeps E's last event for late subscribers.
  template <class E>
  std::unique_ptr<Emitter<E>> emitter(bool stateful = false) {
    static_assert(event_index<E> < kEventTypes, "not an event type of p2p::Event");
    add_emitter(event_index<E>, stateful);
    return std::unique_ptr<Emitter<E>>(new Emitter<E>(bus_));
  }

 private:
  std::unique_ptr<Subscription> subscribe_indices(std::vector<size_t> types, SubscribeOptions opts);
  void add_emitter(size_t type, bool stateful);
  std::shared_ptr<eventbus_detail::Bus> bus_;
};

namespace eventbus_detail {
base::Error emit(Bus& bus, size_t type, Event e);
void drop_emitter(Bus& bus, size_t type);
}  // namespace eventbus_detail

template <class E>
base::Error Emitter<E>::emit(E e) {
  if (closed_) return errEmitterClosed;
  return eventbus_detail::emit(*bus_, event_index<E>, Event(std::move(e)));
}

template <class E>
void Emitter<E>::close() {
  if (closed_.exchange(true)) return;
  eventbus_detail::drop_emitter(*bus_, event_index<E>);
}

}  // namespace p2p
