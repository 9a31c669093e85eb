// The node's multicast-DNS service, held so that a network change can replace
// it: refresh() closes the one held and makes and starts a new one. A failed
// start leaves the node without multicast DNS until a later refresh works;
// a refresh that ends after close() has begun closes what it made.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/result.h"

namespace tarnel {

// What the slot holds: a started service it can close.
class MdnsRunning {
 public:
  virtual ~MdnsRunning() = default;
  virtual void close() = 0;
};

class MdnsSlot {
 public:
  // Makes and starts a service (on the host, with the node's sighting
  // receiver), or fails.
  using Maker = std::function<base::Result<std::unique_ptr<MdnsRunning>>()>;
  explicit MdnsSlot(Maker make) : make_(std::move(make)) {}
  ~MdnsSlot() { close(); }

  // Closes the service held (if any), then makes a new one; its error, and
  // then the slot holds none.
  base::Error refresh();
  // Closes the service held; refreshes from now on close what they make.
  // Idempotent.
  void close();
  bool running() const;

 private:
  Maker make_;
  mutable std::mutex mu_;  // guards svc_, closed_; released before a service is closed or started
  std::unique_ptr<MdnsRunning> svc_;
  bool closed_ = false;
};

}  // namespace tarnel
