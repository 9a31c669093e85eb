// Fuzzes what a peer controls before and after the Noise handshake: the
// handshake payload decoder, a responder fed the input as framed handshake
// messages, and the transport read path fed the input as raw stream bytes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/core/memstream.h"
#include "p2p/noise/handshake.h"
#include "p2p/noise/noise.h"
#include "p2p/noise/payload.h"

namespace {

using namespace p2p;
using namespace p2p::noise;

const PrivateKey& identity() {
  static const PrivateKey k = PrivateKey::from_seed(base::Bytes(32, 0x42)).value();
  return k;
}

KeyPair fixed_pair(uint8_t b) {
  Key32 k;
  k.fill(b);
  return KeyPair::from_private(k);
}

void run_responder(base::BytesView in) {
  static const KeyPair s = fixed_pair(1), e = fixed_pair(2);
  Handshake hs(Handshake::Role::responder, identity(), s, e);
  while (!hs.finished()) {
    if (hs.my_turn()) {
      if (!hs.write_next().ok()) return;
      continue;
    }
    auto f = next_frame(in);
    if (!f) return;  // truncated: the stream would wait for more
    in = in.subspan(f->consumed);
    if (hs.read_next(f->body)) return;
  }
}

Task<void> drain(SecureConn* c, size_t chunk) {
  base::Bytes buf(chunk);
  while ((co_await c->read_some(buf)).ok()) {
  }
}

Task<void> feed(ByteStream* s, base::Bytes data) {
  (void)co_await s->write(data);
  s->close();
}

// The first byte picks the reader's buffer size and whether the frames in the
// rest are first sealed with the right key (so reads get past the tag check).
void run_transport(base::BytesView in) {
  if (in.empty()) return;
  const size_t chunk = 1 + (in[0] & 0x7f) * 97;
  const bool seal = in[0] & 0x80;
  in = in.subspan(1);
  Key32 k;
  k.fill(7);
  base::Bytes raw;
  if (seal) {
    CipherState enc(k);
    while (auto f = next_frame(in)) {
      in = in.subspan(f->consumed);
      auto body = f->body.first(std::min(f->body.size(), kMaxPlaintext));
      size_t at = raw.size();
      raw.resize(at + kFrameHeader + body.size() + kTagLen);
      raw[at] = static_cast<uint8_t>((body.size() + kTagLen) >> 8);
      raw[at + 1] = static_cast<uint8_t>(body.size() + kTagLen);
      (void)enc.encrypt({}, body, raw.data() + at + kFrameHeader).ok();
    }
  }
  raw.insert(raw.end(), in.begin(), in.end());  // the rest as it is

  asio::io_context io;
  auto [a, b] = mem_stream_pair(io.get_executor());
  SecureConn conn(std::move(a), HandshakeState::Ciphers{CipherState(k), CipherState(k)}, PeerId(), PeerId(),
                  identity().public_key());
  asio::co_spawn(io, feed(b.get(), std::move(raw)), asio::detached);
  asio::co_spawn(io, drain(&conn, chunk), asio::detached);
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::BytesView in(data, size);
  (void)decode_handshake_payload(in).ok();
  static const Key32 rs = fixed_pair(3).pub;
  (void)verify_handshake_payload(in, rs).ok();
  run_responder(in);
  run_transport(in);
  return 0;
}
