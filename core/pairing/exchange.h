// The pairing exchange on one stream, both sides, without the node around it:
// the initiator sends its hello and the finish, the responder its reply and
// the result, each one JSON frame.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "core/pairing/pairing.h"
#include "core/wire/stream.h"

namespace tarnel {

// What a side says of itself.
struct PairIdentity {
  p2p::PeerId self;
  std::string name, version, product, app_id;
  std::vector<std::string> caps;
};

// What the other side told, once paired.
struct PairedPeer {
  std::string name, version, product, app_id;
  std::vector<std::string> caps;
};

// The responder's run up to the initiator's proof.
enum class PairStep {
  malformed_hello,  // no hello, or one with too short a nonce
  reply_failed,     // the reply could not be written
  two_tarnels,      // both sides are Tarnels
  abandoned,        // no finish (err says why)
  wrong_code,       // the finish's proof does not match the code
  proven,           // the initiator knows the code
};

struct PairResponse {
  PairStep step = PairStep::malformed_hello;
  PairHello hello;
  base::Error err;
};

// Reads the hello, answers with the reply and reads and checks the finish.
// Each message of the initiator has its own read deadline, so a peer that
// stops answering can't hold the handshake. The caller then answers with
// write_pair_result and closes the stream.
PairResponse respond_pair(Stream& s, base::BytesView key, const PairIdentity& me,
                          std::chrono::milliseconds read_timeout);
base::Error write_pair_result(Stream& s, const PairResult& r);

// The initiator's side: errWrongCode when the responder's proof does not
// match, errCodeRejected when the responder refused ours, errTwoTarnels;
// stream and decoding errors as they came. The name falls back to "Device".
base::Result<PairedPeer> initiate_pair(Stream& s, base::BytesView key, const PairIdentity& me,
                                       const p2p::PeerId& peer);

}  // namespace tarnel
