// Direct Connection Upgrade through Relay ("/libp2p/dcutr"): turns a relayed
// connection into a direct one by hole punching, on both sides.
//
// The side that accepted the relayed connection (B) leads: once identify has
// run it dials the other side's public addresses directly if it knows any;
// otherwise, or when that fails, it opens a dcutr stream over the relayed
// connection, sends CONNECT with its own addresses, times the answer (the
// other side's CONNECT), sends SYNC, waits half that round trip and dials. The
// other side (A) dials as soon as SYNC arrives. Over TCP both dial from their
// listen port, so the two SYNs cross the NATs and make one connection by
// simultaneous open, on which A is the client (multistream dialer, Noise
// initiator, yamux client) and B the server; on the last of its three attempts
// B takes the client's part too, for peers that never switch roles. Over QUIC
// both dial from their listener's socket: B's Initial packets open its NAT for
// A's handshake, and whichever connection completes is kept.
//
// Events go to a HolePunchTracer named and shaped as go-libp2p's holepunch
// tracer (StartHolePunch, HolePunchAttempt, DirectDial, EndHolePunch,
// ProtocolError).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "p2p/core/host.h"
#include "p2p/multiaddr/multiaddr.h"

namespace p2p::relay {

inline constexpr std::string_view kDcutrProtocol = "/libp2p/dcutr";
inline constexpr size_t kMaxDcutrMessageSize = 4096;

struct HolePunchMessage {
  enum class Type : uint32_t { connect = 100, sync = 300 };
  Type type = Type::connect;
  std::vector<base::Bytes> obs_addrs;  // binary multiaddrs
  bool operator==(const HolePunchMessage&) const = default;
};
base::Bytes encode(const HolePunchMessage& m);
base::Result<HolePunchMessage> decode_holepunch(base::BytesView b);

// ---- tracer events (go-libp2p's holepunch.Event and its payloads)
inline constexpr std::string_view kDirectDialEvtT = "DirectDial";
inline constexpr std::string_view kProtocolErrorEvtT = "ProtocolError";
inline constexpr std::string_view kStartHolePunchEvtT = "StartHolePunch";
inline constexpr std::string_view kEndHolePunchEvtT = "EndHolePunch";
inline constexpr std::string_view kHolePunchAttemptEvtT = "HolePunchAttempt";

// A dial of the peer's public addresses before any hole punching.
struct DirectDialEvt {
  bool success = false;
  std::chrono::nanoseconds elapsed{};
  std::string error;
};
struct ProtocolErrorEvt {
  std::string error;
};
struct StartHolePunchEvt {
  std::vector<std::string> remote_addrs;
  std::chrono::nanoseconds rtt{};
};
struct EndHolePunchEvt {
  bool success = false;
  std::chrono::nanoseconds elapsed{};
  std::string error;
};
struct HolePunchAttemptEvt {
  int attempt = 0;  // counted per peer over the last five minutes
};

struct HolePunchEvent {
  int64_t timestamp = 0;  // UNIX nanoseconds
  PeerId peer;            // this host
  PeerId remote;
  std::string_view type;  // one of the k…EvtT names
  std::variant<DirectDialEvt, ProtocolErrorEvt, StartHolePunchEvt, EndHolePunchEvt, HolePunchAttemptEvt> evt;
};

// Told of every event, on a task of the host; must not block.
class HolePunchTracer {
 public:
  virtual ~HolePunchTracer() = default;
  virtual void trace(const HolePunchEvent& e) = 0;
};

struct HolePunchConfig {
  std::shared_ptr<HolePunchTracer> tracer;  // none: no events
  // Bound of each direct dial and each hole-punching dial.
  std::chrono::milliseconds direct_dial_timeout{10000};
  // Bound of the message exchange on a dcutr stream.
  std::chrono::milliseconds stream_timeout{60000};
  int max_attempts = 3;
  // Which addresses are worth exchanging and dialling (ours and the peer's);
  // none: public addresses only.
  std::function<bool(const Multiaddr&)> addr_filter;
};

// What the service needs of the host.
class HolePunchHost {
 public:
  virtual ~HolePunchHost() = default;
  virtual const PeerId& local_id() const = 0;
  // Our direct addresses to offer: listen and interface addresses and the
  // ones peers observed (before the filter).
  virtual std::vector<Multiaddr> hole_punch_addrs() = 0;
  // What the host knows of the peer's addresses.
  virtual std::vector<Multiaddr> peer_addrs(const PeerId& p) = 0;
  // A connection to the peer that does not go through a relay.
  virtual bool has_direct_conn(const PeerId& p) = 0;
  virtual Task<base::Error> wait_identified(std::shared_ptr<Conn> c, base::SteadyTime deadline) = 0;
  // A stream of the protocol on that very connection (limited or not).
  virtual Task<base::Result<std::shared_ptr<Stream>>> open_stream(std::shared_ptr<Conn> c, std::string proto) = 0;
  // Dials the peer at addrs (none: the addresses it knows) without a relay,
  // even when a relayed connection exists; done when a direct connection
  // exists. With `simultaneous`, the dial is one side of a hole punch: TCP
  // dials go out from the listen port and take the client's part when
  // *simultaneous is true, the server's when false.
  virtual Task<base::Error> dial_direct(base::Context ctx, PeerId p, std::vector<Multiaddr> addrs,
                                        std::optional<bool> simultaneous) = 0;
  virtual Executor executor() = 0;
};

inline const base::Error errHolePunchActive =
    base::Error::sentinel("another hole punching attempt to this peer is active");
inline const base::Error errHolePunchClosed = base::Error::sentinel("hole punching service closing");

class HolePunchService : public std::enable_shared_from_this<HolePunchService> {
 public:
  // The host must outlive the service's tasks: close() it before the host stops.
  static std::shared_ptr<HolePunchService> make(HolePunchHost& host, HolePunchConfig cfg);
  ~HolePunchService();

  // Every new connection: an inbound relayed one starts the upgrade (B's part).
  void on_connected(const std::shared_ptr<Conn>& c);
  // The "/libp2p/dcutr" stream handler (A's part).
  void handle_stream(std::shared_ptr<Stream> s);
  // B's part for a peer reached over a relayed connection: a direct dial, then
  // up to max_attempts hole punches. errHolePunchActive while one runs.
  static Task<base::Error> direct_connect(std::shared_ptr<HolePunchService> self, PeerId p);

  // Ends the running attempts (their dials are cancelled); later ones fail.
  void close();

 private:
  HolePunchService(HolePunchHost& host, HolePunchConfig cfg);
  static Task<void> upgrade_inbound(std::shared_ptr<HolePunchService> self, std::shared_ptr<Conn> c);
  static Task<void> serve(std::shared_ptr<HolePunchService> self, std::shared_ptr<Stream> s);
  Task<base::Error> run_direct_connect(PeerId p);
  std::vector<Multiaddr> own_addrs();
  std::vector<Multiaddr> usable(std::vector<Multiaddr> addrs);
  std::shared_ptr<Conn> relayed_conn(const PeerId& p);
  void emit(const PeerId& remote, std::string_view type,
            std::variant<DirectDialEvt, ProtocolErrorEvt, StartHolePunchEvt, EndHolePunchEvt, HolePunchAttemptEvt> e);
  int next_attempt(const PeerId& p);

  HolePunchHost& host_;
  HolePunchConfig cfg_;
  base::Context ctx_;
  std::function<void()> cancel_;
  std::mutex mu_;
  std::unordered_set<PeerId> active_;
  struct Attempts {
    int count = 0;
    base::SteadyTime last{};
  };
  std::unordered_map<PeerId, Attempts> attempts_;
  // Relayed connections seen inbound, for direct_connect to open its streams on.
  std::unordered_map<PeerId, std::weak_ptr<Conn>> relayed_;
};

}  // namespace p2p::relay
