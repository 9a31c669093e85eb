#include "p2p/host/eventbus.h"

#include <gtest/gtest.h>

#include <thread>

#include "p2p/crypto/keys.h"
#include "p2p/peer/test_util.h"

namespace p2p {
namespace {

using test_util::new_peer;

const base::Context& bg() {
  static const base::Context c = base::Context::background();
  return c;
}

Reachability reach_of(const base::Result<Event>& ev) {
  EXPECT_TRUE(ev.ok());
  auto* r = ev.ok() ? std::get_if<EvtLocalReachabilityChanged>(&*ev) : nullptr;
  EXPECT_NE(r, nullptr);
  return r ? r->reachability : Reachability::unknown;
}

TEST(EventBus, DeliversSubscribedTypesInOrder) {
  EventBus bus;
  auto sub = bus.subscribe<EvtLocalReachabilityChanged, EvtPeerConnectednessChanged>(SubscribeOptions{.buffer = 1});
  auto other = bus.subscribe<EvtAutoRelayAddrsUpdated>();
  auto reach = bus.emitter<EvtLocalReachabilityChanged>();
  auto conn = bus.emitter<EvtPeerConnectednessChanged>();
  PeerId p = new_peer();

  // A full queue holds the emitter back until the subscriber reads.
  std::thread t([&] {
    EXPECT_TRUE(reach->emit({Reachability::public_}).ok());
    EXPECT_TRUE(conn->emit({p, Connectedness::limited}).ok());
    EXPECT_TRUE(reach->emit({Reachability::private_}).ok());
  });
  EXPECT_EQ(reach_of(sub->next(bg())), Reachability::public_);
  auto ev = sub->next(bg());
  ASSERT_TRUE(ev.ok());
  auto* c = std::get_if<EvtPeerConnectednessChanged>(&*ev);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->peer, p);
  EXPECT_EQ(c->connectedness, Connectedness::limited);
  EXPECT_EQ(reach_of(sub->next(bg())), Reachability::private_);
  t.join();
  EXPECT_EQ(other->pending(), 0u);
}

TEST(EventBus, LateSubscribersGetTheLastStatefulEvent) {
  EventBus bus;
  auto reach = bus.emitter<EvtLocalReachabilityChanged>(/*stateful=*/true);
  auto relays = bus.emitter<EvtAutoRelayAddrsUpdated>();  // not stateful
  ASSERT_TRUE(reach->emit({Reachability::public_}).ok());
  ASSERT_TRUE(reach->emit({Reachability::private_}).ok());
  ASSERT_TRUE(relays->emit({}).ok());

  auto sub = bus.subscribe<EvtLocalReachabilityChanged, EvtAutoRelayAddrsUpdated>();
  EXPECT_EQ(sub->pending(), 1u);  // only the last reachability
  EXPECT_EQ(reach_of(sub->next(bg())), Reachability::private_);
  ASSERT_TRUE(reach->emit({Reachability::unknown}).ok());
  EXPECT_EQ(reach_of(sub->next(bg())), Reachability::unknown);

  // The state outlives its emitter.
  reach.reset();
  auto late = bus.subscribe<EvtLocalReachabilityChanged>();
  EXPECT_EQ(reach_of(late->next(bg())), Reachability::unknown);
}

TEST(EventBus, ClosingEndsDeliveryWithoutBlockingEmitters) {
  EventBus bus;
  auto em = bus.emitter<EvtLocalAddressesUpdated>();
  auto sub = bus.subscribe<EvtLocalAddressesUpdated>(SubscribeOptions{.buffer = 1});
  ASSERT_TRUE(em->emit({}).ok());  // fills the queue
  sub->close();
  EXPECT_TRUE(em->emit({}).ok());  // would wait forever on an open, full queue
  EXPECT_TRUE(sub->next(bg()).ok());  // what was queued is still handed out
  EXPECT_TRUE(base::is(sub->next(bg()).error(), base::errQueueClosed));

  // A subscription ending wakes a waiting reader.
  auto sub2 = bus.subscribe<EvtLocalAddressesUpdated>();
  std::thread t([&] { EXPECT_TRUE(base::is(sub2->next(bg()).error(), base::errQueueClosed)); });
  sub2->close();
  t.join();

  em->close();
  EXPECT_TRUE(base::is(em->emit({}), errEmitterClosed));
}

}  // namespace
}  // namespace p2p
