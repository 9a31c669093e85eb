// The connection manager: keeps the number of open connections between a low
// and a high mark. Above the high mark it closes the connections of the least
// valuable peers, down to the low mark, sparing protected peers and peers still
// in their grace period. A peer's value is the sum of its tags' values.
//
// The host tells it of every connection (on_connected / on_disconnected) and
// calls maybe_trim() on new connections and on a timer; nothing runs in the
// background. Thread-safe; close functions are called with no lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "p2p/core/host.h"
#include "p2p/peer/peer_id.h"

namespace p2p {

// What the manager needs to know of one connection.
struct ConnInfo {
  uint64_t id = 0;
  PeerId peer;
  Direction direction = Direction::outbound;
  base::SysTime opened{};
  // Relayed connections that the relay limits.
  bool limited = false;
  // Closes the connection (any thread; the host then reports on_disconnected).
  std::function<void()> close;
  // The number of open streams, read while trimming; none counts as zero.
  std::function<size_t()> num_streams;
};

// A ConnInfo for a host connection; it holds the connection weakly.
ConnInfo conn_info_of(const std::shared_ptr<Conn>& c);

// A peer's tags and connections, for inspection.
struct TagInfo {
  base::SysTime first_seen{};
  int value = 0;
  std::unordered_map<std::string, int> tags;
  // Connection id → when the manager was told of it.
  std::unordered_map<uint64_t, base::SysTime> conns;
};

struct ConnManagerInfo {
  int low_water = 0, high_water = 0;
  std::chrono::nanoseconds grace_period{};
  base::SysTime last_trim{};
  int conn_count = 0;
};

class ConnManager {
 public:
  // Trimming happens at most once per silence period when maybe_trim() is called.
  static constexpr std::chrono::seconds kSilencePeriod{10};

  // low == 0 or high == 0 turns trimming off.
  ConnManager(int low, int high, std::chrono::nanoseconds grace,
              std::shared_ptr<base::Clock> clock = base::system_clock());

  // An error when the high mark exceeds the system connection limit of the
  // resource manager (the host logs it as a warning).
  base::Error check_limit(int system_conn_limit) const;

  void on_connected(ConnInfo c);
  void on_disconnected(uint64_t conn_id);

  // Tags weigh a peer; they may be set before the peer connects.
  void tag_peer(const PeerId& p, const std::string& tag, int value);
  void untag_peer(const PeerId& p, const std::string& tag);
  void upsert_tag(const PeerId& p, const std::string& tag, const std::function<int(int)>& upsert);
  std::optional<TagInfo> tag_info(const PeerId& p) const;

  // A protected peer is never trimmed. A peer may be protected under several tags.
  void protect(const PeerId& p, const std::string& tag);
  // Removes one tag; true while the peer is still protected under another.
  bool unprotect(const PeerId& p, const std::string& tag);
  // Under the tag, or under any tag when tag is empty.
  bool is_protected(const PeerId& p, const std::string& tag = {}) const;

  // Closes the connections of the least valuable peers until the connections
  // left among peers that may be trimmed number the low mark. Peers that are
  // protected or within the grace period since the manager first saw them are
  // left alone; nothing is closed when fewer than the low mark may be trimmed.
  // Returns the ids of the connections it closed.
  std::vector<uint64_t> trim_open_conns();
  // Trims when the connection count has reached the high mark and the last trim
  // is at least kSilencePeriod ago.
  std::vector<uint64_t> maybe_trim();

  int conn_count() const;
  ConnManagerInfo info() const;

 private:
  struct Peer {
    base::SysTime first_seen{};
    bool temp = false;  // tags set before any connection
    int value = 0;
    std::unordered_map<std::string, int> tags;
    std::vector<ConnInfo> conns;
  };
  Peer& peer_for_tag_locked(const PeerId& p);
  // Chooses the connections to close; prunes expired tag-only entries.
  std::vector<ConnInfo> conns_to_close();

  const int low_, high_;
  const std::chrono::nanoseconds grace_;
  std::shared_ptr<base::Clock> clock_;

  mutable std::mutex mu_;
  std::unordered_map<PeerId, Peer> peers_;
  std::unordered_map<uint64_t, PeerId> conn_peer_;
  std::unordered_map<PeerId, std::unordered_set<std::string>> protected_;
  base::SysTime last_trim_{};
  int conn_count_ = 0;
  // Serialises trims so that two callers do not close the same connections twice.
  std::mutex trim_mu_;
};

}  // namespace p2p
