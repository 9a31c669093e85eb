/*
 * Wraps protocol handlers with an admission check. admit applies the pause rule, then the pairing
 * requirement, then the limited-link rule, and refuses by reset or close as the Admission says.
 * limited_inbound writes the throttled refusal line, and register_handler installs the wrapped
 * handler on the host.
 */
#include "core/env/admission.h"

#include "base/gotext.h"

namespace tarnel {

bool admit(const ServiceEnv& env, const Admission& a, Stream& s) {
  const p2p::PeerId& peer = s.remote_peer();
  // refuse always returns false, so each check can return its result directly.
  auto refuse = [&] {
    if (a.reset) s.reset();
    else s.close();
    return false;
  };
  switch (a.pause) {
    case PauseRule::none:
      break;
    case PauseRule::peer:
      if (env.state->paused_for(peer)) return refuse();
      break;
    case PauseRule::clipboard:
      if (env.state->clipboard_paused()) return refuse();
      break;
  }
  if (a.paired && !env.trust->is_pinned(peer)) return refuse();
  if (!a.limited_ok && limited_inbound(env, s, a.kind)) return refuse();
  return true;
}

bool limited_inbound(const ServiceEnv& env, Stream& s, TrafficClass kind) {
  if (!s.limited()) return false;
  constexpr auto kMute = std::chrono::seconds(30);
  const std::string name(class_name(kind)), peer = s.remote_peer().to_string();
  // The line is muted per traffic class and peer, but the stream is reported as limited whether or
  // not the line is written.
  if (env.corr->throttle("limited-serve|" + name + "|" + peer, kMute))
    ilog("limited: refused peer={} kind={} inbound — the only link to this device is a capped relay circuit "
         "(muted {})",
         log_peer(peer), name, base::go_duration(kMute));
  return true;
}

void register_handler(const ServiceEnv& env, const std::string& proto, Admission a, PeerHost::Handler h) {
  // admit reads only state, trust and corr from the env, so the host-less copy still serves it.
  ServiceEnv e = env;
  e.host.reset();  // the host holds the handler: no cycle back to it
  env.host->set_handler(proto, [e, a, h = std::move(h)](const base::Context& ctx, Stream& s) {
    if (admit(e, a, s)) h(ctx, s);
  });
}

}  // namespace tarnel
