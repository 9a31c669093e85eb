// Publishes the host's advertised addresses whenever they change, as
// EvtLocalAddressesUpdated (diffs, stateful) on the bus and by identify push:
// when the relay finder's addresses change, when an interface address comes
// or goes (iface_watch.h, on a thread of its own) and when something outside
// the host says they may have (BasicHost::refresh_addrs: NAT port mapping).
// Each check reads addrs() anew and publishes only a real difference, so a
// burst of interface messages that changes nothing stays quiet.
// Internal to p2p/host.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "p2p/core/host.h"
#include "p2p/host/eventbus.h"
#include "p2p/host/identify_service.h"

namespace p2p::host {

class AddrWatch {
 public:
  // before_read: told when an interface changed, before the addresses are
  // read again (the address factory drops its caches there); may be empty.
  AddrWatch(Host& host, EventBus& bus, IdentifyService& identify, std::function<void()> before_read);
  ~AddrWatch();  // close()

  // Takes the addresses as they are now and, with watch, starts
  // the interface watch. The pool runs.
  void start(bool watch);
  // Stops the interface watch and waits for it; later checks do nothing.
  // Before the pool stops.
  void close();

  // Reads the addresses and publishes a change; from any thread but an I/O
  // thread of the host (the address factory may block).
  void check();
  // An interface changed: before_read, then check().
  void interfaces_changed();

 private:
  Host& host_;
  EventBus& bus_;
  IdentifyService& identify_;
  std::function<void()> before_read_;

  // Serialises checks and guards emitter_ and last_; held across the
  // address factory and the emit (subscribers keep reading).
  std::mutex check_mu_;
  std::unique_ptr<Emitter<EvtLocalAddressesUpdated>> emitter_;
  std::vector<Multiaddr> last_;
  std::mutex mu_;  // guards started_, closed_; taken alone or inside check_mu_
  bool started_ = false;
  bool closed_ = false;

  std::function<void()> cancel_;
  std::thread thread_;
};

}  // namespace p2p::host
