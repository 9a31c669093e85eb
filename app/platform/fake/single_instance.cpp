/*
 * Models a single-instance lock shared through seat_. The first object to acquire becomes the
 * holder, and later ones are refused and fire the holder's show callback. release frees the seat
 * only for its holder, and a broken seat admits everyone.
 */
#include "app/platform/fake/backend.h"

namespace tarnel::platform {

void FakeSingleInstance::set_on_show(std::function<void()> fn) { on_show_ = std::move(fn); }

bool FakeSingleInstance::acquire() {
  std::function<void()> show;
  {
    std::lock_guard lk(seat_->mu);
    if (seat_->broken) return true;
    if (!seat_->holder || seat_->holder == this) {
      seat_->holder = this;
      return true;
    }
    // The show callback is taken under the seat lock but run after it.
    show = seat_->holder->on_show_;
  }
  if (show) show();
  return false;
}

void FakeSingleInstance::release() {
  std::lock_guard lk(seat_->mu);
  if (seat_->holder == this) seat_->holder = nullptr;
}

}  // namespace tarnel::platform
