#include "core/wire/stream.h"

#include <boost/asio/dispatch.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "p2p/core/errors.h"

namespace tarnel {

// The reset may come on the context's thread while the blocking stream goes
// away, so the callback holds the host's stream itself.
uint64_t HostStream::bind_context(const base::Context& ctx) {
  std::shared_ptr<p2p::Stream> st = s_.stream();
  return ctx.on_done([st] { boost::asio::dispatch(st->executor(), [st] { st->reset(); }); });
}

namespace {

// One direction of an in-memory pair.
struct Pipe {
  std::deque<uint8_t> buf;
  bool write_closed = false;  // the writer closed its side: EOF after the data
  bool reader_gone = false;   // the reader closed: writes fail
};

// Both directions, under one lock.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  Pipe dir[2];  // dir[i]: written by end i, read by end 1-i
  bool reset = false;
  size_t window = 0;
};

class MemStream final : public Stream {
 public:
  MemStream(std::shared_ptr<Shared> sh, int side, p2p::PeerId remote, bool limited)
      : sh_(std::move(sh)), side_(side), remote_(std::move(remote)), limited_(limited) {}
  ~MemStream() override { close(); }

  base::Result<size_t> read(base::MutBytesView out) override {
    std::unique_lock lk(sh_->mu);
    Pipe& in = sh_->dir[1 - side_];
    for (;;) {
      if (sh_->reset) return p2p::errStreamReset;
      if (read_closed_) return p2p::errClosed;
      if (!in.buf.empty()) break;
      if (in.write_closed) return p2p::errEOF;
      if (!wait(lk, read_deadline_)) return p2p::errDeadline;
    }
    size_t n = std::min(out.size(), in.buf.size());
    std::copy_n(in.buf.begin(), n, out.begin());
    in.buf.erase(in.buf.begin(), in.buf.begin() + static_cast<std::ptrdiff_t>(n));
    sh_->cv.notify_all();
    return n;
  }

  base::Error write(base::BytesView data) override {
    std::unique_lock lk(sh_->mu);
    Pipe& out = sh_->dir[side_];
    size_t off = 0;
    while (off < data.size()) {
      if (sh_->reset) return p2p::errStreamReset;
      if (out.write_closed) return p2p::errClosed;
      if (out.reader_gone) return p2p::errStreamReset;
      if (out.buf.size() >= sh_->window) {
        if (!wait(lk, write_deadline_)) return p2p::errDeadline;
        continue;
      }
      size_t n = std::min(data.size() - off, sh_->window - out.buf.size());
      out.buf.insert(out.buf.end(), data.begin() + static_cast<std::ptrdiff_t>(off),
                     data.begin() + static_cast<std::ptrdiff_t>(off + n));
      off += n;
      sh_->cv.notify_all();
    }
    return base::Error();
  }

  base::Error close_write() override {
    std::lock_guard lk(sh_->mu);
    if (sh_->reset) return p2p::errStreamReset;
    sh_->dir[side_].write_closed = true;
    sh_->cv.notify_all();
    return base::Error();
  }

  void close() override {
    std::lock_guard lk(sh_->mu);
    sh_->dir[side_].write_closed = true;
    sh_->dir[1 - side_].reader_gone = true;
    read_closed_ = true;
    sh_->cv.notify_all();
  }

  void reset() override {
    std::lock_guard lk(sh_->mu);
    sh_->reset = true;
    sh_->cv.notify_all();
  }

  void set_read_deadline(base::SteadyTime t) override {
    std::lock_guard lk(sh_->mu);
    read_deadline_ = t;
    sh_->cv.notify_all();
  }
  void set_write_deadline(base::SteadyTime t) override {
    std::lock_guard lk(sh_->mu);
    write_deadline_ = t;
    sh_->cv.notify_all();
  }
  const p2p::PeerId& remote_peer() const override { return remote_; }
  bool limited() const override { return limited_; }
  uint64_t bind_context(const base::Context& ctx) override {
    std::weak_ptr<Shared> w = sh_;
    return ctx.on_done([w] {
      if (auto sh = w.lock()) {
        std::lock_guard lk(sh->mu);
        sh->reset = true;
        sh->cv.notify_all();
      }
    });
  }

 private:
  // Waits for a change; false once the deadline has passed.
  bool wait(std::unique_lock<std::mutex>& lk, base::SteadyTime deadline) {
    if (deadline == base::SteadyTime::max()) {
      sh_->cv.wait(lk);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    sh_->cv.wait_until(lk, deadline);
    return true;
  }

  std::shared_ptr<Shared> sh_;
  int side_;
  p2p::PeerId remote_;
  bool limited_;
  bool read_closed_ = false;
  base::SteadyTime read_deadline_ = base::SteadyTime::max();
  base::SteadyTime write_deadline_ = base::SteadyTime::max();
};

}  // namespace

std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> mem_stream_pair(MemPairOptions o) {
  auto sh = std::make_shared<Shared>();
  sh->window = std::max<size_t>(o.window, 1);
  return {std::make_unique<MemStream>(sh, 0, o.a_sees, o.limited),
          std::make_unique<MemStream>(sh, 1, o.b_sees, o.limited)};
}

}  // namespace tarnel
