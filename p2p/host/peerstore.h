// What the host knows of other peers: addresses, keys, protocols, agent.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/crypto/keys.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/peer/peer_id.h"

namespace p2p {

class Peerstore {
 public:
  void add_addrs(const PeerId& p, const std::vector<Multiaddr>& addrs);
  void set_addrs(const PeerId& p, const std::vector<Multiaddr>& addrs);
  std::vector<Multiaddr> addrs(const PeerId& p) const;

  void set_public_key(const PeerId& p, const PublicKey& k);
  std::optional<PublicKey> public_key(const PeerId& p) const;

  void set_protocols(const PeerId& p, std::vector<std::string> protos);
  std::vector<std::string> protocols(const PeerId& p) const;
  bool supports(const PeerId& p, const std::string& proto) const;

  void set_agent(const PeerId& p, std::string agent, std::string protocol_version);
  std::string agent(const PeerId& p) const;

  std::vector<PeerId> peers() const;

 private:
  struct Rec {
    std::vector<Multiaddr> addrs;
    std::optional<PublicKey> key;
    std::vector<std::string> protocols;
    std::string agent, protocol_version;
  };
  mutable std::mutex mu_;
  std::unordered_map<PeerId, Rec> recs_;
};

}  // namespace p2p
