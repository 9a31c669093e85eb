// The small environment every service is built with: the host it reaches
// peers through, the clock, the state folder, the log correlation, the trust
// store, the node's own state and the shared timers. The node owns all of it
// and outlives the services it hands it to.
//
// The env/ room: what services are built with: ServiceEnv (host, clock, state
// folder, log correlation, trust store, node state, work), NodeState (the
// node's own: announced version, product and caps, the pauses, the pairing
// window, the net-quiet gate, devices kept disconnected and pairing dials that
// pass that), Work (short jobs after a wait on the node's timer service, on a
// lane of their own; jobs that may block for seconds on a small pool; jobs on a
// task of their own; all joined on close), Admission and register_handler; the
// traffic classes and the relay-only policy (limited.*: what a link of limited
// relay circuits carries, the refusal sentence, errRelayOnly); TransferEvents
// (progress.*: the one progress callback of every transfer (clipboard frames,
// file fetches, sync pushes), copied under its lock and called after it on the
// task that moves the bytes).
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
