// The upgrade pipeline every connection but QUIC goes through, on the raw
// transport's executor: multistream-select "/noise", Noise XX,
// multistream-select "/yamux/1.0.0", yamux; the gater is asked once the peer
// is known and once the connection is multiplexed, and the connection then
// joins the host. QUIC connections, secured and multiplexed by their
// transport, join through admit() alone. Internal to p2p/host.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "p2p/core/bytestream.h"
#include "p2p/host/conn.h"
#include "p2p/host/host_env.h"

namespace p2p::host {

// What an upgrade is to make of a raw transport.
struct UpgradeArgs {
  Direction dir = Direction::outbound;
  // Our part in the handshakes: multistream dialer, Noise initiator and yamux
  // client. Dials take it, accepted connections the other; a hole-punching
  // dial takes whichever DCUtR gives it.
  bool client = true;
  PeerId expected;  // empty: anyone
  Multiaddr local, remote;
  std::optional<ConnScope> scope;
  bool limited = false;
};

// Closes the raw transport of an upgrade in progress when its deadline passes or
// its context ends. Everything runs on the upgrade's strand.
class UpgradeGuard {
 public:
  UpgradeGuard(Executor ex, base::SteadyTime deadline, const base::Context& ctx);
  ~UpgradeGuard();
  UpgradeGuard(const UpgradeGuard&) = delete;
  UpgradeGuard& operator=(const UpgradeGuard&) = delete;

  void watch(ByteStream* raw) { state_->raw = raw; }
  // Turns the failure of an interrupted upgrade into the reason it was interrupted.
  base::Error reason(base::Error e) const;

 private:
  struct State {
    bool done = false, timed_out = false, canceled = false;
    ByteStream* raw = nullptr;
  };
  asio::steady_timer timer_;
  base::Context ctx_;
  std::shared_ptr<State> state_;
  uint64_t token_ = 0;
};

class Upgrader {
 public:
  // Called on the connection's executor when a connection joins the host.
  using OnAdmit = std::function<void(const std::shared_ptr<ConnImpl>&)>;
  Upgrader(const HostEnv& env, OnAdmit on_admit) : env_(env), on_admit_(std::move(on_admit)) {}

  Task<base::Result<std::shared_ptr<ConnImpl>>> upgrade(std::unique_ptr<ByteStream> raw, UpgradeArgs a,
                                                        base::SteadyTime deadline, base::Context ctx);
  // Makes the host's connection of a secured, multiplexed one; it joins the
  // host unless the gater refuses it (then it is closed). On the
  // connection's executor.
  base::Result<std::shared_ptr<ConnImpl>> admit(std::shared_ptr<MuxedConn> mux, PeerId peer, PublicKey key,
                                                UpgradeArgs a);

 private:
  const HostEnv& env_;
  OnAdmit on_admit_;
  std::atomic<uint64_t> next_id_{1};
};

}  // namespace p2p::host
