// Tells when this machine's interface addresses may have changed: a netlink
// socket subscribed to address and link changes on Linux (iface_watch_posix.cpp),
// the interface list read again every few seconds elsewhere (Windows:
// iface_watch_win32.cpp). It only wakes its caller; the caller reads the
// addresses again and decides whether anything changed.
// Internal to p2p/host.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace p2p::host {

// How often the polling watch reads the interface list.
inline constexpr std::chrono::seconds kIfacePollInterval{5};

// Runs until ctx ends, calling changed() (on the caller's thread) after each
// burst of interface changes. Returns at once with an error when the watch
// can't be set up; the error of the end otherwise (none when ctx ended).
base::Error watch_interfaces(const base::Context& ctx, const std::function<void()>& changed);

}  // namespace p2p::host
