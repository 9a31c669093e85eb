// Pairing by the connecting code: two devices prove to each other that they
// know the same code without sending it. The initiator sends a hello and the
// finish, the responder the reply and the result, each one JSON frame.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/jsonx.h"
#include "base/result.h"
#include "os/os.h"
#include "p2p/peer/peer_id.h"

namespace tarnel {

inline constexpr std::string_view kPairProtocol = "/orvane/tarnel/1.0.0/pair";
inline constexpr std::string_view kProductTarnel = "tarnel";

inline constexpr size_t kPairNonceLen = 24;
inline constexpr size_t kPairMinHelloNonce = 16;
inline constexpr int kPairPeerFailLimit = 5;
inline constexpr auto kPairPeerLock = std::chrono::minutes(5);
inline constexpr int kPairGlobalFailLimit = 30;
inline constexpr auto kPairGlobalWindow = std::chrono::minutes(10);
inline constexpr auto kPairWrongCodeDelay = std::chrono::milliseconds(750);
inline constexpr auto kPendingPairTTL = std::chrono::minutes(10);
inline constexpr auto kPairRetryPause = std::chrono::milliseconds(300);
inline constexpr auto kPairRefuseMute = std::chrono::seconds(30);
// How long the responder waits for each message of the initiator.
inline constexpr auto kPairReadTimeout = std::chrono::seconds(30);

inline constexpr std::string_view kTwoTarnels =
    "two Tarnels can't connect to each other — connect a Tarnel to Orvane (the Mac app) instead";
inline constexpr std::string_view kWrongCode = "wrong connecting code";
inline constexpr std::string_view kCodeRejected = "the other device rejected the connecting code";

// The outcomes of an initiator that decide whether a pairing is retried.
inline const base::Error errWrongCode = base::Error::sentinel(std::string(kWrongCode));
inline const base::Error errCodeRejected = base::Error::sentinel(std::string(kCodeRejected));
inline const base::Error errTwoTarnels = base::Error::sentinel(std::string(kTwoTarnels));

struct PairHello {
  base::Bytes nonce;
  std::string name, version, product, app_id;
  std::vector<std::string> caps;
};
struct PairResp {
  base::Bytes proof, nonce;
  std::string name, version, product, app_id;
  std::vector<std::string> caps;
};
struct PairFinish {
  base::Bytes proof;
};
struct PairResult {
  bool ok = false;
  std::string name, version, product, app_id;
  std::vector<std::string> caps;
};

base::json to_json(const PairHello& m);
base::json to_json(const PairResp& m);
base::json to_json(const PairFinish& m);
base::json to_json(const PairResult& m);
base::Result<PairHello> pair_hello_from(const base::json& j);
base::Result<PairResp> pair_resp_from(const base::json& j);
base::Result<PairFinish> pair_finish_from(const base::json& j);
base::Result<PairResult> pair_result_from(const base::json& j);

// The HMAC key of a code: trimmed, without "-", blanks and tabs, upper case.
base::Bytes normalize_code(std::string_view code);
// HMAC-SHA-256 keyed with the code over the nonce and the two ids' bytes.
base::Bytes proof(base::BytesView key, base::BytesView nonce, const p2p::PeerId& first, const p2p::PeerId& second);
// Equal lengths and no differing byte, in time independent of the contents.
bool proofs_equal(base::BytesView a, base::BytesView b);

// Whether a pairing failed because its connection went away.
bool is_dropped_connection(const base::Error& e);

// An interface network: an address and its prefix length.
struct IPNet {
  std::string address;
  int prefix_len = 0;
};
// Interfaces that are a physical local network (up, broadcast, not loopback
// or point-to-point, and not a tunnel by name).
bool physical_lan(const os::IfaceAddr& a);
// Whether ip (text) is a global-unicast IPv6 address inside one of nets (IPv6,
// prefix 64 or longer).
bool same_ipv6_subnet(std::string_view ip, const std::vector<IPNet>& nets);
// The global-unicast IPv6 networks of this machine's physical interfaces.
std::vector<IPNet> lan_ipv6_nets();

}  // namespace tarnel
