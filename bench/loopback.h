// The node options of the benchmarks' nodes: loopback only, no multicast
// DNS, no DHT bootstrap, no NAT mapping, no background loops that reach out.
#pragma once

#include <string>
#include <vector>

#include "core/node/node.h"

namespace tarnel::bench {

inline NodeOptions loopback_options(const std::string& host) {
  NodeOptions o;
  o.listen = {"/ip4/127.0.0.1/tcp/0"};
  o.host_name = host;
  o.mdns = false;
  o.bootstrap_peers.emplace();
  o.nat_mapping = false;
  o.report_loop = false;
  o.reconnect_loop = false;
  o.lan_ipv6_nets = [] { return std::vector<IPNet>{}; };
  return o;
}

}  // namespace tarnel::bench
