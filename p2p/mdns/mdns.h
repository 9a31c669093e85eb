// Local peer discovery over multicast DNS (the libp2p mDNS protocol; the
// records are in records.h). The service listens on UDP 5353 for IPv4
// (224.0.0.251) and IPv6 (ff02::fb), sharing the port with any system
// responder, joins both groups on each of its interfaces and sends there with
// a hop limit of 255. It queries when it starts and then every query
// interval, announces itself once when it starts, answers every query for its
// service with this peer's addresses (asked for anew each time), says goodbye
// when it closes, and hands each peer that an answer tells of to the receiver.
//
//   auto svc = std::make_unique<mdns::MdnsService>(
//       mdns::options_for_host(host, "orvane-tarnel", [](const PeerInfo& p) { … }));
//   if (auto err = svc->start()) return base::wrap("mdns", err);
//   …
//   svc->close();
//
// The service runs one network thread and one thread that calls the
// receiver, so a slow receiver never holds up answers (sightings that find
// the receiver 64 behind are dropped; the next answer repeats them).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "os/os.h"
#include "p2p/core/host.h"
#include "p2p/mdns/records.h"

namespace p2p::mdns {

// An interface the service joins the groups on and sends through.
struct Interface {
  std::string name;
  uint32_t index = 0;
  std::string ipv4;   // one IPv4 address of it ("" when it has none: no IPv4 there)
  bool ipv6 = false;  // it has IPv6 addresses: ff02::fb is joined on it
};

// The interfaces of the list that are up and can multicast, loopback ones only
// when asked for, each once with its first IPv4 address.
std::vector<Interface> multicast_interfaces(const std::vector<os::IfaceAddr>& addrs,
                                            bool include_loopback = false);
// The same over the system's interfaces now.
base::Result<std::vector<Interface>> system_interfaces(bool include_loopback = false);

// Called with each peer sighted: its id and its addresses without /p2p/.
using PeerFound = std::function<void(const PeerInfo&)>;

struct Options {
  // Taken as go-libp2p takes it: ".local" is appended (see records.h).
  std::string service_name = std::string(kDefaultService);
  PeerId peer_id;
  // This peer's addresses, asked for on every answer, from the service's
  // network thread (must not block); what records.h deems unsuitable is left out.
  std::function<std::vector<Multiaddr>()> addrs;
  // None: system_interfaces() when the service starts.
  std::optional<std::vector<Interface>> interfaces;
  std::chrono::milliseconds query_interval{10000};
  // A peer seen again with the same addresses is reported again only after
  // this long.
  std::chrono::milliseconds report_interval{5000};
  PeerFound on_peer;
  bool ipv4 = true;
  bool ipv6 = true;
  // Other peers answer from and to this port; a query from any other port is
  // a one-shot query and is answered to its sender alone.
  uint16_t port = kPort;
};

// Options advertising the host's interface listen addresses under its id; the
// host is held weakly, so the service never keeps it alive.
Options options_for_host(const std::shared_ptr<Host>& host, std::string service_name, PeerFound on_peer);

class MdnsService {
 public:
  explicit MdnsService(Options opts);
  ~MdnsService();  // close()
  MdnsService(const MdnsService&) = delete;
  MdnsService& operator=(const MdnsService&) = delete;

  // Opens the sockets and starts the threads, with a new instance name. Fails
  // when neither an IPv4 nor an IPv6 socket could be bound to the port, when
  // the interfaces cannot be listed, or when it is already running. Once
  // closed it may be started again.
  base::Error start();

  // Says goodbye, closes the sockets and joins the threads. Idempotent; safe
  // from any thread except the receiver's (it would wait for itself).
  void close();

  bool running() const;
  // The DNS name it queries ("orvane-tarnel.local") and, while running, its
  // instance label.
  const std::string& service() const { return service_; }
  std::string instance() const;
  // While running, the UDP port it listens on (Options::port, or the one the
  // system chose when that is 0).
  uint16_t port() const;

  struct Run;

 private:
  Options opts_;
  std::string service_;
  std::mutex life_mu_;     // held through start() and close()
  mutable std::mutex mu_;  // run_
  std::unique_ptr<Run> run_;
};

}  // namespace p2p::mdns
