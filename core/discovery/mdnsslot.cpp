#include "core/discovery/mdnsslot.h"

namespace tarnel {

base::Error MdnsSlot::refresh() {
  std::unique_ptr<MdnsRunning> old;
  {
    std::lock_guard lk(mu_);
    old = std::move(svc_);
  }
  if (old) old->close();
  auto made = make_ ? make_() : base::Result<std::unique_ptr<MdnsRunning>>(base::Error::make("no mdns maker"));
  if (!made) return made.error();
  std::unique_ptr<MdnsRunning> svc = std::move(*made);
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      // A refresh that raced another: the later one wins, the other closes.
      std::swap(svc_, svc);
    }
  }
  if (svc) svc->close();
  return base::Error();
}

void MdnsSlot::close() {
  std::unique_ptr<MdnsRunning> svc;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    svc = std::move(svc_);
  }
  if (svc) svc->close();
}

bool MdnsSlot::running() const {
  std::lock_guard lk(mu_);
  return svc_ != nullptr;
}

}  // namespace tarnel
