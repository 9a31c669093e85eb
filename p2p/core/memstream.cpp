/*
 * Joins two in-memory byte streams through two shared one-way pipes, with each end reading from
 * one pipe and writing into the other. A Pipe holds a byte queue, a closed flag and a Signal.
 * Writers append and notify; readers drain the queue or wait on the signal and re-check. Closing
 * either end closes both pipes, so the peer's reads end in EOF and its writes fail.
 */
#include "p2p/core/memstream.h"

#include <algorithm>
#include <cstring>

#include "p2p/core/errors.h"
#include "p2p/core/signal.h"

namespace p2p {
namespace {

struct Pipe {
  explicit Pipe(Executor ex) : sig(ex) {}
  std::deque<uint8_t> buf;
  bool closed = false;  // writer closed (EOF once drained) or reader closed
  Signal sig;
};

class MemStream final : public ByteStream {
 public:
  MemStream(Executor ex, std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
      : ex_(ex), in_(std::move(in)), out_(std::move(out)) {}
  ~MemStream() override { close(); }

  Executor executor() const override { return ex_; }

  Task<base::Result<size_t>> read_some(base::MutBytesView b) override {
    for (;;) {
      if (self_closed_) co_return errClosed;
      if (!in_->buf.empty()) {
        size_t n = std::min(b.size(), in_->buf.size());
        std::copy_n(in_->buf.begin(), n, b.begin());
        in_->buf.erase(in_->buf.begin(), in_->buf.begin() + static_cast<long>(n));
        co_return n;
      }
      // EOF comes only once the queue is empty, so bytes written before the close are still read.
      if (in_->closed) co_return errEOF;
      co_await in_->sig.wait();
    }
  }

  Task<base::Error> write(base::BytesView b) override {
    if (self_closed_) co_return errClosed;
    // The peer has closed, and closing it also closed this pipe.
    if (out_->closed) co_return errConnReset;
    out_->buf.insert(out_->buf.end(), b.begin(), b.end());
    out_->sig.notify();
    co_return base::Error();
  }

  void close() override {
    if (self_closed_) return;
    self_closed_ = true;
    out_->closed = true;
    out_->sig.notify();
    in_->closed = true;
    in_->sig.notify();
  }

 private:
  Executor ex_;
  std::shared_ptr<Pipe> in_, out_;
  bool self_closed_ = false;
};

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> mem_stream_pair(Executor ex) {
  auto a = std::make_shared<Pipe>(ex), b = std::make_shared<Pipe>(ex);
  // The second stream gets the pipes swapped, so the first stream's output is the second's input.
  return {std::make_unique<MemStream>(ex, a, b), std::make_unique<MemStream>(ex, b, a)};
}

}  // namespace p2p
