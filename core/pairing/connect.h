// Reaching out from this device: connect by code (find the device showing a
// code through multicast DNS sightings, the DHT and the rendezvous service,
// then dial and pair each candidate until one accepts), this device's direct
// link, dialling and pairing through a pasted link or address, and the
// single-flight job the window runs connect by code on. Every failure the
// user sees is one sentence.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/queue.h"
#include "base/task.h"
#include "core/env/env.h"
#include "core/pairing/directlink.h"
#include "core/pairing/service.h"

namespace tarnel {

inline constexpr auto kConnectPass = std::chrono::seconds(1);
inline constexpr auto kConnectRendezvousEvery = std::chrono::seconds(3);
inline constexpr auto kLinkAddrTTL = std::chrono::minutes(10);
inline constexpr auto kLinkDialLimit = std::chrono::seconds(30);

inline constexpr std::string_view kLinkPointsHere = "that link points back at this device";
inline constexpr std::string_view kLinkNotPaired =
    "that address is for a device you haven't paired yet — use Pair / Connect by address first";

// The reasons of a failed connect by code.
inline constexpr std::string_view kReasonWrongCode = "wrong-code";
inline constexpr std::string_view kReasonUnreachable = "unreachable";

// A pairing that failed because the code did not match, on either side.
bool is_proof_rejection(const base::Error& e);
// " (the connection reported: TEXT)" of the trimmed text; nothing when blank.
std::string quoted(std::string_view text);
// The advice for an error that kept a found device from pairing, told by
// the host's errors (time-outs, refusals, no path, no address).
std::string reach_hint(const base::Error& e);
// The user's sentence for a connect by code that found no one to pair with.
std::string pair_failure_message(bool saw_any, bool wrong_code, bool unreachable, const base::Error& last_pair,
                                 const base::Error& last_dial);
// "[N: lan=L public=P circuit=C] A B …", or "[none]".
std::string addr_summary(const std::vector<p2p::Multiaddr>& addrs);

// What the service reaches in the other rooms, bound by the node.
struct ConnectOptions {
  bool demo = false;
  // The devices multicast DNS has seen.
  std::function<std::vector<p2p::PeerInfo>()> discovered;
  // The node's dial of a device, refused while the user keeps it disconnected.
  std::function<base::Error(const base::Context&, const p2p::PeerInfo&)> dial;
  // The DHT's search for a code (none: no DHT).
  std::function<std::shared_ptr<base::BoundedQueue<p2p::PeerInfo>>(const base::Context&, const std::string&)>
      find_by_code;
  std::function<bool()> auto_detect_on;
  std::function<std::vector<p2p::PeerInfo>(const base::Context&, const std::string&)> lookup_rendezvous;
  // This device's addresses for others to dial, each ending in its "/p2p/".
  std::function<std::vector<std::string>()> reachable_addrs;
};

struct ConnectOutcome {
  p2p::PeerId peer;  // empty on failure
  std::string name;
  std::string reason;  // "wrong-code", "unreachable" or ""
  base::Error err;     // the user's sentence
};

// The lines of one connect by code; none given, they are dropped. Called
// from the call's search tasks too, so it must be safe on any thread.
using ConnectLogFn = std::function<void(const std::string&)>;

class ConnectService {
 public:
  ConnectService(ServiceEnv env, PairingService& pairing, ConnectOptions opts);

  // Runs until a pairing succeeds or ctx ends.
  ConnectOutcome connect_by_code(const base::Context& ctx, const std::string& code, const ConnectLogFn& log = {});

  // This device's direct link; false when it has no address to offer.
  std::pair<std::string, bool> direct_link() const;
  // Connects to the device of a link or address and pairs with the code;
  // the name it gave.
  base::Result<std::pair<p2p::PeerId, std::string>> dial_and_pair(const base::Context& ctx, std::string_view link,
                                                                  const std::string& code);
  // Connects to a paired device through a link or address; no pairing.
  base::Result<p2p::PeerId> dial_addr(const base::Context& ctx, std::string_view link);

 private:
  base::Result<ParsedLink> parse_for_dial(std::string_view link);

  ServiceEnv env_;
  PairingService& pairing_;
  ConnectOptions opts_;
};

// Runs one background connect at a time for the window. Its task belongs to
// the job: close() cancels and joins it, so it never outlives its owner.
class ConnectJob {
 public:
  using Work = std::function<base::Error(const base::Context&)>;
  ConnectJob() = default;
  ~ConnectJob();  // close()

  // False, leaving the running job alone, while one is busy; otherwise runs
  // work on a task of its own and calls done (if any) once it returned.
  bool start(Work work, std::function<void()> done = {});
  bool busy() const;
  // The error text of the last job that failed; empty while one runs and
  // after one that succeeded.
  std::string err() const;
  void close();
  size_t running() const { return tasks_.running(); }

 private:
  base::TaskGroup tasks_;
  mutable std::mutex mu_;  // guards busy_, err_
  bool busy_ = false;
  std::string err_;
};

}  // namespace tarnel
