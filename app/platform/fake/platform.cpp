/*
 * Hands out in-memory windows. create_window returns window_error when it is set; otherwise the
 * caller owns the new FakeWindow, and its raw pointer stays in windows for inspection.
 */
#include "app/platform/fake/backend.h"

namespace tarnel::platform {

base::Result<std::unique_ptr<Window>> FakePlatform::create_window(const WindowOptions& options) {
  if (window_error) return window_error;
  auto w = std::make_unique<FakeWindow>(options);
  windows.push_back(w.get());
  return std::unique_ptr<Window>(std::move(w));
}

}  // namespace tarnel::platform
