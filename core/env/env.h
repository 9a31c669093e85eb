// The small environment every service is built with: the host it reaches
// peers through, the clock, the state folder, the log correlation, the trust
// store, the node's own state and the shared timers. The node owns all of it
// and outlives the services it hands it to.
#pragma once

#include <filesystem>
#include <memory>

#include "base/clock.h"
#include "core/env/node_state.h"
#include "core/env/work.h"
#include "core/log/corrlog.h"
#include "core/trust/store.h"
#include "core/wire/host.h"

namespace tarnel {

struct ServiceEnv {
  std::shared_ptr<PeerHost> host;
  std::shared_ptr<base::Clock> clock;
  std::filesystem::path state_dir;
  CorrState* corr = nullptr;
  TrustStore* trust = nullptr;
  NodeState* state = nullptr;
  Work* work = nullptr;

  // The wall time, for what is written or shown.
  base::SysTime now() const { return clock->now(); }
  // For durations: holds, back-offs, pacing, muting.
  base::SteadyTime steady_now() const { return clock->steady_now(); }
  const p2p::PeerId& self() const { return host->self(); }
};

}  // namespace tarnel
