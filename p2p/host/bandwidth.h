// Byte counts and rates of the host's traffic: in all, per peer and per
// protocol. Logging is a few atomic additions (it runs for every read and write
// of every stream); rates are smoothed bytes per second, brought up to date by
// tick(), which the host calls once a second:
//
//   rate += (1 - e^-1) * (bytes since last tick / seconds since last tick - rate)
//
// A meter that was idle counts its first tick only towards the total, and one
// whose rate decays to almost nothing goes idle again (rate 0).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <functional>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "p2p/peer/peer_id.h"

namespace p2p {

struct BandwidthStats {
  int64_t total_in = 0, total_out = 0;
  double rate_in = 0, rate_out = 0;  // bytes per second
};

class BandwidthCounter {
 public:
  explicit BandwidthCounter(std::shared_ptr<base::Clock> clock = base::system_clock());
  ~BandwidthCounter();
  BandwidthCounter(const BandwidthCounter&) = delete;
  BandwidthCounter& operator=(const BandwidthCounter&) = delete;

  // Traffic of a stream: counts in all, for the protocol and for the peer.
  void log_sent(uint64_t bytes, std::string_view proto, const PeerId& p);
  void log_recv(uint64_t bytes, std::string_view proto, const PeerId& p);
  // Traffic not tied to a stream: counts in all only.
  void log_sent(uint64_t bytes);
  void log_recv(uint64_t bytes);

  // Updates every rate from the bytes logged since the previous tick. Ticks
  // closer than 100 ms to the previous one are ignored; a clock that went back
  // updates the totals only.
  void tick();

  // Totals are exact at any time; rates are as of the last tick.
  BandwidthStats totals() const;
  BandwidthStats for_peer(const PeerId& p) const;
  BandwidthStats for_protocol(std::string_view proto) const;
  std::unordered_map<PeerId, BandwidthStats> by_peer() const;
  std::unordered_map<std::string, BandwidthStats> by_protocol() const;

  // Forgets the per-peer and per-protocol meters not updated since `since`.
  void trim_idle(base::SysTime since);
  // Clears every count.
  void reset();

 private:
  struct Meter {
    std::atomic<uint64_t> acc{0};
    std::atomic<bool> active{false};
    // Guarded by snap_mu_.
    double rate = 0;
    uint64_t total = 0;  // as of the last tick
    bool registered = false;
    base::SysTime last_update{};

    void mark(uint64_t n);
  };
  // Hashes std::string keys from string_views too, so lookups do not allocate.
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  };
  // Meters by key, in shards so that concurrent streams rarely meet on a lock.
  template <class K, class Hash, class Eq>
  class Registry {
   public:
    // Adds n to k's meter, making it on first use.
    template <class Q>
    void mark(const Q& k, uint64_t n, const base::Clock& clock);
    // Calls f(key, Meter&) under the shard locks (shared): the map is not
    // changed, the meters' snapshot fields are (under snap_mu_).
    template <class F>
    void for_each(F f) const;
    template <class Q, class F>
    void with(const Q& k, F f) const;
    // Drops the meters for which pred(meter) holds.
    template <class Pred>
    void erase_if(Pred pred);
    void clear();

   private:
    static constexpr size_t kShards = 16;
    struct Shard {
      mutable std::shared_mutex mu;
      std::unordered_map<K, std::unique_ptr<Meter>, Hash, Eq> meters;
    };
    template <class Q>
    const Shard& shard(const Q& k) const {
      return shards_[Hash()(k) % kShards];
    }
    template <class Q>
    Shard& shard(const Q& k) {
      return shards_[Hash()(k) % kShards];
    }
    Shard shards_[kShards];
  };
  using ProtoRegistry = Registry<std::string, StringHash, std::equal_to<>>;
  using PeerRegistry = Registry<PeerId, std::hash<PeerId>, std::equal_to<PeerId>>;

  // One tick of one meter; mult is one second over the time since the last tick.
  static void update(Meter& m, base::SysTime now, double mult);
  // Rates and totals of a pair of meters (either may be missing); snap_mu_ held.
  static BandwidthStats stats_locked(const Meter* in, const Meter* out);

  std::shared_ptr<base::Clock> clock_;
  Meter total_in_, total_out_;
  ProtoRegistry proto_in_, proto_out_;
  PeerRegistry peer_in_, peer_out_;
  // Serialises ticks and guards each meter's rate, total and last update.
  mutable std::mutex snap_mu_;
  base::SysTime last_tick_;
};

}  // namespace p2p
