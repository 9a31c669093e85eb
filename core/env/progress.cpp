/*
 * Keeps the one transfer-progress callback behind a shared pointer and calls it outside the lock.
 */
#include "core/env/progress.h"

namespace tarnel {

void TransferEvents::set_on_transfer_progress(ProgressFn fn) {
  // An empty function is stored as null, so emit_progress skips it.
  auto p = fn ? std::make_shared<const ProgressFn>(std::move(fn)) : nullptr;
  std::lock_guard lk(mu_);
  fn_ = std::move(p);
}

void TransferEvents::emit_progress(const p2p::PeerId& peer, std::string_view name, std::string_view dir,
                                   int64_t sent, int64_t total, bool done, bool ok) const {
  std::shared_ptr<const ProgressFn> fn;
  {
    std::lock_guard lk(mu_);
    // The copied pointer keeps the callback alive through the call even if it is replaced
    // meanwhile.
    fn = fn_;
  }
  if (fn) (*fn)(TransferProgress{peer, std::string(name), std::string(dir), sent, total, done, ok});
}

}  // namespace tarnel
