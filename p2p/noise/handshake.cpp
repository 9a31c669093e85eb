#include "p2p/noise/handshake.h"

#include <sodium.h>

#include "p2p/core/errors.h"

namespace p2p::noise {

Handshake::Handshake(Role role, const PrivateKey& identity, std::optional<KeyPair> s, std::optional<KeyPair> e)
    : identity_(identity), s_(s ? *s : KeyPair::generate()), hs_(role, s_, {}, e) {
  sodium_memzero(s_.priv.data(), s_.priv.size());  // hs_ holds its own copy
}

base::Result<base::Bytes> Handshake::write_next() {
  if (failed_) return base::Error::make("noise: handshake already failed");
  // Message 1 goes out before any key exists, so it carries nothing.
  base::Bytes payload;
  if (step_ > 0) payload = encode_handshake_payload(make_handshake_payload(identity_, hs_.local_static()));
  auto msg = hs_.write_message(payload);
  if (msg) ++step_;
  else failed_ = true;
  return msg;
}

base::Error Handshake::read_next(base::BytesView msg) {
  if (failed_) return base::Error::make("noise: handshake already failed");
  auto payload = hs_.read_message(msg);
  if (!payload) {
    failed_ = true;
    return payload.error();
  }
  ++step_;
  // Message 1's payload (which should be empty) is ignored.
  if (step_ == 1) return {};
  auto id = verify_handshake_payload(*payload, *hs_.remote_static());
  if (!id) {
    failed_ = true;
    return id.error();
  }
  remote_ = std::move(*id);
  return {};
}

}  // namespace p2p::noise
