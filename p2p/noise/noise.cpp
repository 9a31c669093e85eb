#include "p2p/noise/noise.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "p2p/core/errors.h"
#include "p2p/noise/handshake.h"

namespace p2p::noise {
namespace {

// Raw bytes are read in chunks of this size; the buffer has room for one
// more whole frame, so a frame split across reads never needs a second buffer.
constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kReadBuf = kReadChunk + kFrameHeader + kMaxFrameBody;
// Undecrypted leftovers are moved to the front when less room than this is left.
constexpr size_t kMinRead = 64 * 1024;
// Frames per raw write.
constexpr size_t kWriteBatchFrames = 16;

base::Error proto_err(std::string msg) { return base::Error::wrapped(std::move(msg), errProtocol); }

void put_len(uint8_t* p, size_t n) {
  p[0] = static_cast<uint8_t>(n >> 8);
  p[1] = static_cast<uint8_t>(n);
}

}  // namespace

std::optional<Frame> next_frame(base::BytesView in) {
  if (in.size() < kFrameHeader) return std::nullopt;
  size_t len = (size_t{in[0]} << 8) | in[1];
  if (in.size() - kFrameHeader < len) return std::nullopt;
  return Frame{in.subspan(kFrameHeader, len), kFrameHeader + len};
}

Task<base::Error> read_frame(ByteStream& s, base::Bytes& body) {
  uint8_t hdr[kFrameHeader];
  if (auto err = co_await read_full(s, hdr)) co_return err;
  body.resize((size_t{hdr[0]} << 8) | hdr[1]);
  if (body.empty()) co_return base::Error();
  co_return co_await read_full(s, body);
}

Task<base::Error> write_frame(ByteStream& s, base::BytesView body) {
  if (body.size() > kMaxFrameBody) co_return base::Error::wrapped("noise: frame too large", errMessageTooLarge);
  base::Bytes buf(kFrameHeader + body.size());
  put_len(buf.data(), body.size());
  std::copy(body.begin(), body.end(), buf.begin() + kFrameHeader);
  co_return co_await s.write(buf);
}

SecureConn::SecureConn(std::unique_ptr<ByteStream> raw, HandshakeState::Ciphers ciphers, PeerId local, PeerId remote,
                       PublicKey remote_key)
    : raw_(std::move(raw)),
      send_(ciphers.send),
      recv_(ciphers.recv),
      local_(std::move(local)),
      remote_(std::move(remote)),
      remote_key_(remote_key) {}

SecureConn::~SecureConn() = default;

void SecureConn::close() {
  if (closed_) return;
  closed_ = true;
  raw_->close();
}

// Decrypts the complete frames at raw_pos_: straight into out while whole
// frames fit, else the first one in place, handing out what fits and keeping
// the rest for later reads.
base::Error SecureConn::fill_from_frames(base::MutBytesView out, size_t& n) {
  for (;;) {
    auto f = next_frame(base::BytesView(rbuf_.get() + raw_pos_, raw_end_ - raw_pos_));
    if (!f) return {};
    if (f->body.size() < kTagLen) return broken_ = proto_err("noise: transport frame shorter than its tag");
    size_t len = f->body.size() - kTagLen;
    if (n + len <= out.size()) {
      if (auto err = recv_.decrypt({}, f->body, out.data() + n)) return broken_ = err;
      n += len;
      raw_pos_ += f->consumed;
      continue;
    }
    if (n > 0) return {};
    uint8_t* body = rbuf_.get() + raw_pos_ + kFrameHeader;
    if (auto err = recv_.decrypt({}, f->body, body)) return broken_ = err;
    raw_pos_ += f->consumed;
    n = out.size();
    std::memcpy(out.data(), body, n);
    pt_pos_ = static_cast<size_t>(body - rbuf_.get()) + n;
    pt_len_ = len - n;
    return {};
  }
}

Task<base::Result<size_t>> SecureConn::read_some(base::MutBytesView buf) {
  if (closed_) co_return errClosed;
  if (broken_) co_return broken_;
  if (buf.empty()) co_return size_t{0};
  if (pt_len_ > 0) {
    size_t n = std::min(buf.size(), pt_len_);
    std::memcpy(buf.data(), rbuf_.get() + pt_pos_, n);
    pt_pos_ += n;
    pt_len_ -= n;
    co_return n;
  }
  if (!rbuf_) rbuf_.reset(new uint8_t[kReadBuf]);
  for (;;) {
    size_t n = 0;
    if (auto err = fill_from_frames(buf, n)) co_return err;
    if (n > 0) co_return n;
    if (raw_pos_ == raw_end_) {
      raw_pos_ = raw_end_ = 0;
    } else if (kReadBuf - raw_end_ < kMinRead) {
      std::memmove(rbuf_.get(), rbuf_.get() + raw_pos_, raw_end_ - raw_pos_);
      raw_end_ -= raw_pos_;
      raw_pos_ = 0;
    }
    auto r = co_await raw_->read_some(base::MutBytesView(rbuf_.get() + raw_end_, kReadBuf - raw_end_));
    if (!r) {
      if (is(r.error(), errEOF) && raw_pos_ != raw_end_)
        co_return broken_ = proto_err("noise: stream ended inside a frame");
      co_return r.error();
    }
    raw_end_ += *r;
  }
}

Task<base::Error> SecureConn::write(base::BytesView buf) {
  if (closed_) co_return errClosed;
  if (broken_) co_return broken_;
  constexpr size_t kBatch = kWriteBatchFrames * kMaxPlaintext;
  while (!buf.empty()) {
    auto batch = buf.first(std::min(buf.size(), kBatch));
    buf = buf.subspan(batch.size());
    size_t frames = (batch.size() + kMaxPlaintext - 1) / kMaxPlaintext;
    size_t total = batch.size() + frames * (kFrameHeader + kTagLen);
    if (wbuf_.size() < total) wbuf_.resize(total);
    uint8_t* p = wbuf_.data();
    while (!batch.empty()) {
      auto chunk = batch.first(std::min(batch.size(), kMaxPlaintext));
      batch = batch.subspan(chunk.size());
      put_len(p, chunk.size() + kTagLen);
      if (auto err = send_.encrypt({}, chunk, p + kFrameHeader)) co_return broken_ = err;
      p += kFrameHeader + chunk.size() + kTagLen;
    }
    if (auto err = co_await raw_->write(base::BytesView(wbuf_).first(total))) co_return err;
  }
  co_return base::Error();
}

namespace {

Task<base::Result<std::unique_ptr<SecureConn>>> run_handshake(std::unique_ptr<ByteStream> raw,
                                                              const PrivateKey& local, Handshake::Role role,
                                                              const PeerId& expected) {
  auto fail = [&](const base::Error& err) -> base::Error {
    raw->close();
    return base::wrap("noise handshake", err);
  };
  Handshake hs(role, local);
  base::Bytes body;
  while (!hs.finished()) {
    if (hs.my_turn()) {
      auto msg = hs.write_next();
      if (!msg) co_return fail(msg.error());
      if (auto err = co_await write_frame(*raw, *msg)) co_return fail(err);
      continue;
    }
    if (auto err = co_await read_frame(*raw, body)) co_return fail(err);
    if (auto err = hs.read_next(body)) co_return fail(err);
    // The dialer knows whom it called: stop before sending our identity.
    if (role == Handshake::Role::initiator && hs.remote() && !expected.empty() && hs.remote()->peer != expected)
      co_return fail(base::Error::wrapped(fmt::format("peer id mismatch: expected {}, but remote key matches {}",
                                                      expected.to_string(), hs.remote()->peer.to_string()),
                                          errPeerIdMismatch));
  }
  auto ciphers = hs.split();
  if (!ciphers) co_return fail(ciphers.error());
  const RemoteIdentity& id = *hs.remote();
  co_return std::make_unique<SecureConn>(std::move(raw), std::move(*ciphers),
                                         PeerId::from_public_key(local.public_key()), id.peer, id.key);
}

}  // namespace

Task<base::Result<std::unique_ptr<SecureConn>>> secure_outbound(std::unique_ptr<ByteStream> raw,
                                                                const PrivateKey& local, const PeerId& expected) {
  co_return co_await run_handshake(std::move(raw), local, Handshake::Role::initiator, expected);
}

Task<base::Result<std::unique_ptr<SecureConn>>> secure_inbound(std::unique_ptr<ByteStream> raw,
                                                               const PrivateKey& local) {
  static const PeerId none;
  co_return co_await run_handshake(std::move(raw), local, Handshake::Role::responder, none);
}

}  // namespace p2p::noise
