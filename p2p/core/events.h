// The events the host publishes on its event bus (p2p/host/eventbus.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "p2p/core/host.h"
#include "p2p/core/network.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/peer/peer_id.h"

namespace p2p {

// Whether this host can be dialled from outside.
enum class Reachability { unknown = 0, public_ = 1, private_ = 2 };

// "Unknown", "Public", "Private"; "(unrecognized)" for any other value.
inline std::string_view reachability_name(Reachability r) {
  switch (r) {
    case Reachability::unknown: return "Unknown";
    case Reachability::public_: return "Public";
    case Reachability::private_: return "Private";
  }
  return "(unrecognized)";
}

// How an address changed since the previous EvtLocalAddressesUpdated.
enum class AddrAction { unknown = 0, added = 1, maintained = 2, removed = 3 };

struct UpdatedAddress {
  Multiaddr address;
  AddrAction action = AddrAction::unknown;
};

// The host's advertised addresses changed. Stateful.
struct EvtLocalAddressesUpdated {
  // True when current and removed describe the change; false when current is
  // simply the whole list.
  bool diffs = false;
  std::vector<UpdatedAddress> current;
  std::vector<UpdatedAddress> removed;
};

// The host's reachability as its probes last found it. Stateful.
struct EvtLocalReachabilityChanged {
  Reachability reachability = Reachability::unknown;
};

// The outcome of reachability probes for each of the host's addresses. Stateful.
struct EvtHostReachableAddrsChanged {
  std::vector<Multiaddr> reachable, unreachable, unknown;
};

// The relay-circuit addresses the host holds reservations for changed. Stateful.
struct EvtAutoRelayAddrsUpdated {
  std::vector<Multiaddr> relay_addrs;
};

// A peer became connected, limited (only relayed connections) or not connected.
struct EvtPeerConnectednessChanged {
  PeerId peer;
  Connectedness connectedness = Connectedness::not_connected;
};

// Identify ran on a connection.
struct EvtPeerIdentificationCompleted {
  PeerId peer;
  std::shared_ptr<Conn> conn;
  std::vector<Multiaddr> listen_addrs;
  std::vector<std::string> protocols;
  std::string agent_version, protocol_version;
  // This host's address as the peer saw it; empty when it sent none.
  Multiaddr observed_addr;
};

// Identify failed on a connection.
struct EvtPeerIdentificationFailed {
  PeerId peer;
  base::Error reason;
};

// A peer announced (identify push) protocols it gained or dropped.
struct EvtPeerProtocolsUpdated {
  PeerId peer;
  std::vector<std::string> added, removed;
};

// This host's own protocols changed (handlers set or removed).
struct EvtLocalProtocolsUpdated {
  std::vector<std::string> added, removed;
};

using Event = std::variant<EvtLocalAddressesUpdated, EvtLocalReachabilityChanged, EvtHostReachableAddrsChanged,
                           EvtAutoRelayAddrsUpdated, EvtPeerConnectednessChanged, EvtPeerIdentificationCompleted,
                           EvtPeerIdentificationFailed, EvtPeerProtocolsUpdated, EvtLocalProtocolsUpdated>;

inline constexpr size_t kEventTypes = std::variant_size_v<Event>;

namespace events_detail {
template <class E, class V>
struct index_of;
template <class E, class... Ts>
struct index_of<E, std::variant<Ts...>> {
  static constexpr size_t value = [] {
    constexpr bool match[] = {std::is_same_v<E, Ts>...};
    for (size_t i = 0; i < sizeof...(Ts); ++i)
      if (match[i]) return i;
    return sizeof...(Ts);
  }();
};
}  // namespace events_detail

// The position of event type E in Event.
template <class E>
inline constexpr size_t event_index = events_detail::index_of<E, Event>::value;

}  // namespace p2p
