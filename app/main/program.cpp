// qx-tarnel: the desktop program, with the production defaults: the build's
// platform backend, the real state folder and the application's own node
// seam, which hands the node its options (demo mode, the clock and timers).
#include <iostream>
#include <string>
#include <vector>

#include "app/main/app.h"
#include "app/platform/process.h"

int main(int argc, char** argv) {
  using namespace tarnel;
  auto platform = platform::make_platform();
  if (!platform) {
    std::cerr << "qx-tarnel: " << platform.error().message() << std::endl;
    return 1;
  }
  auto dir = platform::real_state_dir();
  if (!dir) {
    app::modern_dialog(**platform, nullptr, app::kStartFailed, dir.error().message());
    return 1;
  }
  app::AppOptions o;
  o.platform = platform->get();
  o.real_state_dir = *dir;
  o.update = app::update::default_update_options();
  o.capture_stderr = true;
  // The node's seam stays empty: the App makes it with its own options (the
  // demo flag, its clock and timers over new_node's defaults).
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = app::run_app(std::move(o), args);
  // No static destructors under the platform's threads.
  platform::exit_now(status);
}
