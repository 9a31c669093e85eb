// Arbitrary bytes as the remote side of a session, and through the header
// decoder. The first byte picks the role and what the local side does.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <cstring>

#include "p2p/core/memstream.h"
#include "p2p/yamux/yamux.h"

namespace {

using namespace p2p;
using namespace p2p::yamux;

// Lets other work run before each read completes, as a socket does.
class YieldingStream final : public ByteStream {
 public:
  explicit YieldingStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
  Executor executor() const override { return inner_->executor(); }
  Task<base::Result<size_t>> read_some(base::MutBytesView buf) override {
    co_await asio::post(inner_->executor(), asio::use_awaitable);
    co_return co_await inner_->read_some(buf);
  }
  Task<base::Error> write(base::BytesView buf) override { return inner_->write(buf); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<ByteStream> inner_;
};

// Reads what the peer sends, echoing it (mode bit 0), then ends the stream with a
// FIN or a reset (mode bit 1).
Task<void> serve(std::shared_ptr<MuxedStream> st, uint8_t mode) {
  uint8_t buf[4096];
  for (;;) {
    auto r = co_await st->read_some(buf);
    if (!r) break;
    if ((mode & 1) && (co_await st->write({buf, *r}))) break;
  }
  if (mode & 2)
    st->reset();
  else
    (void)co_await st->close_write();
}

Task<void> open_some(std::shared_ptr<Session> s, uint8_t mode) {
  for (int i = 0; i < (mode & 3) + 1; i++) {
    auto st = co_await s->open_stream();
    if (!st) co_return;
    static const uint8_t hello[kInitialWindow + 4096] = {};
    // Sometimes beyond the first window, so the write waits for the peer's update.
    size_t n = i == 0 && (mode & 0x08) ? sizeof hello : 4096;
    asio::co_spawn(s->executor(),
                   [st = *st, mode, n]() -> Task<void> {
                     (void)co_await st->write({hello, n});
                     co_await serve(st, mode >> 2);
                   },
                   asio::detached);
  }
}

void check_headers(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + kHeaderSize <= size; i += kHeaderSize) {
    std::span<const uint8_t, kHeaderSize> in(data + i, kHeaderSize);
    auto h = decode_header(in);
    if (!h) continue;
    auto again = encode_header(*h);
    if (std::memcmp(again.data(), in.data(), kHeaderSize) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_headers(data, size);
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  asio::io_context io;
  {
    auto [local, remote] = mem_stream_pair(io.get_executor());
    Config cfg;
    cfg.keep_alive_interval = std::chrono::nanoseconds(0);
    cfg.max_inbound_streams = 8;
    cfg.accept_backlog = 4;
    auto s = Session::make(std::make_unique<YieldingStream>(std::move(local)), mode & 0x80, cfg);
    s->start([&io, mode](std::shared_ptr<MuxedStream> st) { asio::co_spawn(io, serve(std::move(st), mode >> 4), asio::detached); },
             [](base::Error) {});
    if (mode & 0x40) asio::co_spawn(io, open_some(s, mode), asio::detached);
    asio::co_spawn(io, remote->write({data + 1, size - 1}), asio::detached);
    io.poll();
    if (mode & 0x20) {
      s->close();
    } else {
      remote->close();
    }
    io.run();
    s->close();
    io.restart();
    io.run();
  }
  return 0;
}
