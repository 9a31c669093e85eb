// The meeting points of devices that are not on the same local network: the
// DHT, where the connecting code's record is advertised while pairing is open
// and where devices and code records are looked up, and the rendezvous
// service, where this device posts its addresses under its peer namespace
// (and the code's while pairing is open) and reads the entries of others;
// its replies carry the relay list too. The rendezvous service is used only
// while automatic detection is on and the node is not local-only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/queue.h"
#include "base/task.h"
#include "core/discovery/advert.h"
#include "core/discovery/rvrecord.h"
#include "core/env/env.h"
#include "core/net/https.h"

namespace tarnel {

inline const base::Error errNoDht = base::Error::sentinel("no dht");

inline constexpr std::chrono::minutes kDhtWarmSpacing{10};
inline constexpr std::chrono::seconds kDhtFindPeerLimit{25};
inline constexpr std::chrono::minutes kFoundAddrTTL{10};
inline constexpr std::chrono::seconds kRendezvousReportPeriod{45};

// The DHT as the code records use it.
class CodeRouting {
 public:
  virtual ~CodeRouting() = default;
  // Provides the namespace's record; its lifetime.
  virtual base::Result<std::chrono::nanoseconds> advertise(const base::Context& ctx, const std::string& ns) = 0;
  // Searches for the peers that advertised the namespace until the look-up
  // ends (or ctx does), handing each to on_found on the calling thread as
  // soon as it is found, once; on_found may block. The look-up's error when
  // it found no one.
  using FoundFn = std::function<void(p2p::PeerInfo)>;
  virtual base::Error find_peers(const base::Context& ctx, const std::string& ns, const FoundFn& on_found) = 0;
  virtual base::Result<p2p::PeerInfo> find_peer(const base::Context& ctx, const p2p::PeerId& p) = 0;
  // Starts a refresh of the routing table, not waiting for it.
  virtual void refresh() = 0;
};

struct RendezvousOptions {
  bool local_only = false;
  std::string base_url;                  // rendezvous_base_url() in the program
  std::shared_ptr<CodeRouting> routing;  // none: no DHT
  std::shared_ptr<HttpsClient> https;    // none: no requests (local-only)
  Advertiser advertiser;                 // instead of the routing's (tests)
  // The connecting code (empty: none).
  std::function<std::string()> code;
  std::function<std::vector<std::string>()> reachable_addrs;
  std::function<void(const std::string&)> apply_served_relays;
};

class RendezvousService {
 public:
  RendezvousService(ServiceEnv env, RendezvousOptions opts);
  ~RendezvousService();  // close()
  // The report loop: a report at once, then every 45 s.
  void start();
  // Ends the advertisement, the report loop and the search forwarders and
  // waits for them. Idempotent.
  void close();

  // The code's record on the DHT, while a code is set and pairing is open.
  void start_advertising_code();
  void stop_advertising_code();
  bool advertising() const;
  // The devices advertising the code, each with its addresses (remembered for
  // 10 minutes), handed on one at a time; the queue closes when the search
  // ends or ctx does. None without a DHT or a code.
  std::shared_ptr<base::BoundedQueue<p2p::PeerInfo>> find_by_code(const base::Context& ctx, const std::string& code);
  // The peer's addresses from the DHT, within 25 s; errNoDht without one.
  base::Result<p2p::PeerInfo> find_peer_on_dht(const base::Context& ctx, const p2p::PeerId& p);
  // A refresh of the routing table, at most once in 10 minutes.
  void warm_dht(const std::string& reason);
  bool dht_warm_due(base::SteadyTime now);

  // Automatic detection: rendezvous reports and look-ups.
  void set_auto_detect(bool on);
  bool auto_detect_on() const;

  // The rendezvous service.
  void post_rendezvous(const base::Context& ctx, const std::string& key, const std::vector<std::string>& addrs);
  void report_rendezvous_once(const base::Context& ctx);
  struct Fetched {
    std::vector<RvEntry> entries;
    bool answered = false;
  };
  Fetched fetch_rendezvous(const base::Context& ctx, const std::string& key);
  std::vector<p2p::PeerInfo> entries_to_addr_infos(const std::vector<RvEntry>& entries);
  // The devices that posted under the code's namespace.
  std::vector<p2p::PeerInfo> lookup_rendezvous(const base::Context& ctx, const std::string& code);
  struct PeerEntry {
    p2p::PeerInfo info;
    int64_t newest = 0;  // the largest "t" of the peer's own entries
    bool answered = false;
  };
  PeerEntry lookup_peer_entry(const base::Context& ctx, const p2p::PeerId& p);
  p2p::PeerInfo lookup_peer_addrs(const base::Context& ctx, const p2p::PeerId& p);

 private:
  void report_loop(const base::Context& ctx);
  void forward_found(const base::Context& ctx, const std::string& ns,
                     const std::shared_ptr<base::BoundedQueue<p2p::PeerInfo>>& out);
  std::string url_of(const std::string& key) const { return opts_.base_url + std::string(kRendezvousPath) + key; }

  ServiceEnv env_;
  RendezvousOptions opts_;
  base::TaskGroup tasks_;  // the report loop, the advertisement, the search forwarders

  mutable std::mutex mu_;  // guards adv_gen_, adv_cancel_, warmed_at_, autodetect_
  uint64_t adv_gen_ = 0;   // counts the starts and stops of the advertisement
  std::function<void()> adv_cancel_;
  base::SteadyTime warmed_at_{};
  bool autodetect_ = false;
};

}  // namespace tarnel
