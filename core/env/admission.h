// Admission of inbound streams, declared by each protocol where its handler is
// registered: whether the peer must be paired, which pause refuses it, whether
// a relay-only (limited) link may carry it, and whether a refusal resets the
// stream or closes it. Checks the protocol does itself (a pairing window, a
// claim on the shares) stay in its handler.
#pragma once

#include <string>

#include "core/env/env.h"
#include "core/env/limited.h"

namespace tarnel {

enum class PauseRule {
  none,       // the handler decides
  peer,       // refused while paused, or while the peer is paused by us
  clipboard,  // refused while the clipboard is paused
};

struct Admission {
  bool paired = true;
  PauseRule pause = PauseRule::none;
  // A stream on a limited connection is refused with a throttled line
  // naming kind, unless limited_ok.
  bool limited_ok = true;
  TrafficClass kind = TrafficClass::presence;
  bool reset = true;  // a refusal resets; else it closes
};

// Whether the stream may be handled; a refused stream has been reset or
// closed and its line written.
bool admit(const ServiceEnv& env, const Admission& a, Stream& s);

// Whether the stream arrived on a limited connection, the only link to its
// peer; if so the throttled "limited: refused … inbound" line for kind has been
// written (muted 30 s per peer and kind) and the caller refuses the stream.
bool limited_inbound(const ServiceEnv& env, Stream& s, TrafficClass kind);

// Registers the handler behind its admission.
void register_handler(const ServiceEnv& env, const std::string& proto, Admission a, PeerHost::Handler h);

}  // namespace tarnel
