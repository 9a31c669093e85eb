// Per-stream protocol negotiation: the handler table that inbound streams pick
// from, and the selection of an outbound stream's protocol. Internal to p2p/host.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/host/conn.h"
#include "p2p/host/host_env.h"

namespace p2p::host {

class StreamNegotiator {
 public:
  explicit StreamNegotiator(const HostEnv& env) : env_(env) {}

  void set_handler(const std::string& proto, StreamHandler h);
  void remove_handler(const std::string& proto);
  std::vector<std::string> protocols() const;

  // Negotiates an inbound stream of c and hands it to its protocol's handler
  // (reset when none is chosen or the resource manager refuses it). Inbound
  // streams are served on limited connections too, as go-libp2p does: the
  // limit is the opener's to respect (NewStreamOptions::allow_limited).
  Task<void> serve_inbound(std::shared_ptr<ConnImpl> c, std::shared_ptr<MuxedStream> s);
  // A new stream on c of the first of protos the peer supports, negotiated
  // by the deadline. On c's executor.
  Task<base::Result<std::shared_ptr<Stream>>> open(std::shared_ptr<ConnImpl> c, std::vector<std::string> protos,
                                                   base::SteadyTime deadline);

 private:
  const HostEnv& env_;
  mutable std::mutex mu_;  // guards handlers_
  std::map<std::string, StreamHandler> handlers_;
};

}  // namespace p2p::host
