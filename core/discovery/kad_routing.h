// The code records' DHT over the host's Kademlia client and its routing
// discovery: each call runs the client's task on the host's pool and waits.
#pragma once

#include <memory>

#include "core/discovery/rendezvous.h"
#include "p2p/host/basic_host.h"
#include "p2p/kad/discovery.h"

namespace tarnel {

std::shared_ptr<CodeRouting> kad_code_routing(std::weak_ptr<p2p::BasicHost> host, std::shared_ptr<p2p::kad::Dht> dht,
                                              const base::Context& refresh_ctx);

}  // namespace tarnel
