#include "p2p/host/blocking.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "p2p/core/errors.h"

namespace p2p {

namespace {
// Runs a task on the host's pool and waits, from a thread outside it, until
// the task completes or the pool has stopped (then it never will): on_closed
// when the host is gone, has stopped first or the task failed.
template <class T>
T run_on(Executor ex, Task<T> t, const std::weak_ptr<BasicHost>& host, T on_closed) {
  struct Wait {
    std::mutex mu;  // guards the rest
    std::condition_variable cv;
    std::optional<T> value;
    bool ended = false;  // the task failed or the pool stopped
  };
  auto w = std::make_shared<Wait>();
  auto end = [w](std::optional<T> v) {
    {
      std::lock_guard lk(w->mu);
      if (v) w->value = std::move(v);
      else w->ended = true;
    }
    w->cv.notify_all();
  };
  base::Context stopped = base::Context::background();
  {
    auto h = host.lock();
    if (!h) return on_closed;
    stopped = h->stopped();
  }
  if (stopped.done()) return on_closed;
  uint64_t token = stopped.on_done([end] { end(std::nullopt); });
  asio::co_spawn(ex, std::move(t), [end](std::exception_ptr e, T v) {
    // An exception: the host went away under the task.
    end(e ? std::nullopt : std::optional<T>(std::move(v)));
  });
  std::optional<T> got;
  {
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->value || w->ended; });
    got = std::move(w->value);
  }
  stopped.remove_callback(token);
  return got ? std::move(*got) : on_closed;
}
}  // namespace

// What the thread and the two coroutines share, under mu.
struct BlockingStream::Pipe {
  static constexpr size_t kPiece = 256 * 1024;  // one read of the stream
  static constexpr size_t kAhead = 1024 * 1024;  // read ahead at most
  // Held behind at most; a write of this much or more is written as it stands.
  // More measured slower: the drainer's larger writes leave the stream in
  // bursts.
  static constexpr size_t kBehind = 256 * 1024;

  struct Piece {
    std::unique_ptr<uint8_t[]> data;
    size_t pos = 0, n = 0;  // [pos, n) unread
  };

  std::mutex mu;
  std::condition_variable cv;  // any change below
  bool stopped = false;        // the host's pool stopped: nothing it runs will finish
  bool closed = false;         // close() or reset()

  // Reading: pieces read ahead, in order (a read that fits joins the piece
  // before); the reader stops at kAhead unread and read() starts it again.
  std::deque<Piece> ahead;
  size_t unread = 0;
  std::vector<std::unique_ptr<uint8_t[]>> spare;
  bool reading = false;  // the reader runs
  base::Error read_err;  // the stream's end or failure, after what was read
  base::SteadyTime read_deadline = base::SteadyTime::max();

  // Writing: bytes held behind, handed to the stream by the drainer.
  base::Bytes behind;
  bool draining = false;      // the drainer runs
  bool close_after = false;   // closed while the drainer ran: it closes the stream
  bool write_closed = false;  // close_write()
  base::Error write_err;      // sticky: a write of the drainer failed
  base::SteadyTime write_deadline = base::SteadyTime::max();

  std::unique_ptr<uint8_t[]> take_spare() {
    if (spare.empty()) return std::unique_ptr<uint8_t[]>(new uint8_t[kPiece]);
    auto b = std::move(spare.back());
    spare.pop_back();
    return b;
  }
  void give_back(std::unique_ptr<uint8_t[]> b) {
    if (b && spare.size() < 2) spare.push_back(std::move(b));
  }
  void drop_ahead() {
    for (auto& p : ahead) give_back(std::move(p.data));
    ahead.clear();
    unread = 0;
  }

  // Waits until ready() or the deadline (which may change meanwhile); false
  // at the deadline.
  template <class Ready>
  bool wait(std::unique_lock<std::mutex>& lk, const base::SteadyTime& deadline, Ready ready) {
    while (!ready()) {
      if (deadline == base::SteadyTime::max()) {
        cv.wait(lk);
      } else if (cv.wait_until(lk, deadline) == std::cv_status::timeout && !ready()) {
        return false;
      }
    }
    return true;
  }
};

namespace {

using Pipe = BlockingStream::Pipe;

// Reads the stream ahead of read() until kAhead is unread, the stream ends or
// the pipe closes.
Task<void> read_ahead(std::shared_ptr<Pipe> p, std::shared_ptr<Stream> s) {
  for (;;) {
    std::unique_ptr<uint8_t[]> fill;
    {
      std::lock_guard lk(p->mu);
      if (p->closed || p->read_err || p->unread >= Pipe::kAhead) {
        p->reading = false;
        p->cv.notify_all();
        co_return;
      }
      fill = p->take_spare();
    }
    auto r = co_await s->read_some(base::MutBytesView(fill.get(), Pipe::kPiece));
    std::lock_guard lk(p->mu);
    if (!r || p->closed) {
      if (!r && !p->read_err) p->read_err = r.error();
      p->give_back(std::move(fill));
      p->reading = false;
      p->cv.notify_all();
      co_return;
    }
    size_t n = *r;
    if (!p->ahead.empty() && Pipe::kPiece - p->ahead.back().n >= n) {
      Pipe::Piece& last = p->ahead.back();
      std::memcpy(last.data.get() + last.n, fill.get(), n);
      last.n += n;
      p->give_back(std::move(fill));
    } else {
      p->ahead.push_back(Pipe::Piece{std::move(fill), 0, n});
    }
    p->unread += n;
    p->cv.notify_all();
  }
}

// Hands what is held behind to the stream until none is left or a write fails;
// then closes the stream if close() came meanwhile.
Task<void> drain(std::shared_ptr<Pipe> p, std::shared_ptr<Stream> s) {
  base::Bytes sending;
  for (;;) {
    bool close = false;
    {
      std::lock_guard lk(p->mu);
      if (p->behind.empty() || p->write_err) {
        p->behind.clear();
        p->draining = false;
        close = p->close_after;
        p->cv.notify_all();
      } else {
        sending.swap(p->behind);
        p->behind.clear();
        p->cv.notify_all();
      }
    }
    if (sending.empty()) {
      if (close) s->close();
      co_return;
    }
    auto err = co_await s->write(sending);
    sending.clear();
    if (err) {
      std::lock_guard lk(p->mu);
      if (!p->write_err) p->write_err = err;
    }
  }
}

// The drainer and the reader end with the stream; one the pool drops unrun
// leaves the pipe to the host's stop.
void spawn_on(const std::shared_ptr<Stream>& s, Task<void> t) { asio::co_spawn(s->executor(), std::move(t), asio::detached); }

}  // namespace

BlockingStream::BlockingStream(std::shared_ptr<BasicHost> host, std::shared_ptr<Stream> s)
    : host_(host), s_(std::move(s)), p_(std::make_shared<Pipe>()), stopped_(base::Context::background()) {
  if (!host) {
    p_->stopped = true;
    return;
  }
  stopped_ = host->stopped();
  stop_token_ = stopped_.on_done([p = p_] {
    std::lock_guard lk(p->mu);
    p->stopped = true;
    p->cv.notify_all();
  });
}

BlockingStream::~BlockingStream() {
  close();
  stopped_.remove_callback(stop_token_);
}

template <class T>
T BlockingStream::run(Task<T> t, T on_closed) {
  return run_on(s_->executor(), std::move(t), host_, std::move(on_closed));
}

// Starts the reader unless it runs, the stream ended or enough is read ahead;
// under the pipe's lock.
void BlockingStream::read_on() {
  Pipe& p = *p_;
  if (p.reading || p.read_err || p.unread >= Pipe::kAhead) return;
  p.reading = true;
  spawn_on(s_, read_ahead(p_, s_));
}

base::Result<size_t> BlockingStream::read(base::MutBytesView buf) {
  if (buf.empty()) return size_t{0};
  Pipe& p = *p_;
  std::unique_lock lk(p.mu);
  for (;;) {
    if (p.stopped) return errHostClosed;
    if (p.closed) return errClosed;
    if (p.unread > 0) {
      size_t got = 0;
      while (got < buf.size() && !p.ahead.empty()) {
        Pipe::Piece& f = p.ahead.front();
        size_t k = std::min(buf.size() - got, f.n - f.pos);
        std::memcpy(buf.data() + got, f.data.get() + f.pos, k);
        f.pos += k;
        got += k;
        if (f.pos == f.n) {
          p.give_back(std::move(f.data));
          p.ahead.pop_front();
        }
      }
      p.unread -= got;
      read_on();
      return got;
    }
    if (p.read_err) return p.read_err;
    read_on();
    if (!p.wait(lk, p.read_deadline, [&] { return p.unread > 0 || p.read_err || p.stopped || p.closed; }))
      return errDeadline;
  }
}

base::Error BlockingStream::read_full(base::MutBytesView buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = read(buf.subspan(got));
    if (!r) return r.error();
    got += *r;
  }
  return base::Error();
}

base::Error BlockingStream::write(base::BytesView buf) {
  Pipe& p = *p_;
  std::unique_lock lk(p.mu);
  if (buf.size() >= Pipe::kBehind) {
    // As large as the room behind: written as it stands, after what is held.
    if (!p.wait(lk, p.write_deadline, [&] { return !p.draining || p.stopped || p.closed; })) return errDeadline;
    if (p.stopped) return errHostClosed;
    if (p.write_err) return p.write_err;
    if (p.closed || p.write_closed) return errClosed;
    lk.unlock();
    return run(s_->write(buf), base::Error(errHostClosed));
  }
  for (size_t off = 0;;) {
    if (p.stopped) return errHostClosed;
    if (p.write_err) return p.write_err;
    if (p.closed || p.write_closed) return errClosed;
    if (off == buf.size()) return base::Error();
    if (p.behind.size() >= Pipe::kBehind) {
      if (!p.wait(lk, p.write_deadline,
                  [&] { return p.behind.size() < Pipe::kBehind || p.write_err || p.stopped || p.closed; }))
        return errDeadline;
      continue;
    }
    size_t n = std::min(buf.size() - off, Pipe::kBehind - p.behind.size());
    p.behind.insert(p.behind.end(), buf.begin() + static_cast<std::ptrdiff_t>(off),
                    buf.begin() + static_cast<std::ptrdiff_t>(off + n));
    off += n;
    if (!p.draining) {
      p.draining = true;
      spawn_on(s_, drain(p_, s_));
    }
  }
}

base::Error BlockingStream::close_write() {
  {
    Pipe& p = *p_;
    std::unique_lock lk(p.mu);
    if (!p.wait(lk, p.write_deadline, [&] { return !p.draining || p.stopped || p.closed; })) return errDeadline;
    if (p.stopped) return errHostClosed;
    if (p.write_err) return p.write_err;
    if (p.closed) return errClosed;
    if (p.write_closed) return base::Error();
    p.write_closed = true;
  }
  return run(s_->close_write(), base::Error(errHostClosed));
}

namespace {
template <class F>
void on_strand(const std::shared_ptr<Stream>& s, F f) {
  asio::dispatch(s->executor(), [s, f] { f(*s); });
}
}  // namespace

void BlockingStream::reset() {
  {
    std::lock_guard lk(p_->mu);
    p_->closed = true;
    p_->close_after = false;
    p_->behind.clear();
    p_->drop_ahead();
    p_->cv.notify_all();
  }
  on_strand(s_, [](Stream& s) { s.reset(); });
}

void BlockingStream::close() {
  {
    std::lock_guard lk(p_->mu);
    if (p_->closed) return;
    p_->closed = true;
    p_->drop_ahead();
    p_->cv.notify_all();
    if (p_->draining) {
      p_->close_after = true;
      return;
    }
  }
  on_strand(s_, [](Stream& s) { s.close(); });
}

void BlockingStream::set_read_deadline(base::SteadyTime t) {
  std::lock_guard lk(p_->mu);
  p_->read_deadline = t;
  p_->cv.notify_all();
}

void BlockingStream::set_write_deadline(base::SteadyTime t) {
  {
    std::lock_guard lk(p_->mu);
    p_->write_deadline = t;
    p_->cv.notify_all();
  }
  on_strand(s_, [t](Stream& s) { s.set_write_deadline(t); });
}

base::Result<std::unique_ptr<BlockingStream>> open_blocking_stream(const std::shared_ptr<BasicHost>& host,
                                                                   const base::Context& ctx, const PeerId& peer,
                                                                   std::vector<std::string> protos,
                                                                   NewStreamOptions opts) {
  if (ctx.done()) return ctx.err();
  std::weak_ptr<BasicHost> w = host;
  auto r = run_on(host->executor(), host->new_stream(ctx, peer, std::move(protos), opts), w,
                  base::Result<std::shared_ptr<Stream>>(errHostClosed));
  if (!r) return r.error();
  return std::make_unique<BlockingStream>(host, *r);
}

BlockingHandlers::BlockingHandlers(std::shared_ptr<BasicHost> host) : host_(std::move(host)) {}

BlockingHandlers::~BlockingHandlers() { close(); }

void BlockingHandlers::set(const std::string& proto, Handler h) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (std::find(protos_.begin(), protos_.end(), proto) == protos_.end()) protos_.push_back(proto);
  }
  std::weak_ptr<BasicHost> w = host_;
  host_->set_stream_handler(proto, [this, w, h](std::shared_ptr<Stream> s) {
    auto host = w.lock();
    if (!host) return s->reset();
    bool started = tasks_.spawn([host, s, h](const base::Context& ctx) {
      BlockingStream bs(host, s);
      // Closing the handlers resets the stream, so a blocked read returns.
      uint64_t tok = ctx.on_done([s] { asio::dispatch(s->executor(), [s] { s->reset(); }); });
      h(ctx, bs);
      ctx.remove_callback(tok);
    });
    if (!started) s->reset();
  });
}

void BlockingHandlers::remove(const std::string& proto) {
  {
    std::lock_guard lk(mu_);
    protos_.erase(std::remove(protos_.begin(), protos_.end(), proto), protos_.end());
  }
  host_->remove_stream_handler(proto);
}

void BlockingHandlers::close() {
  std::vector<std::string> protos;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    protos.swap(protos_);
  }
  for (const auto& p : protos) host_->remove_stream_handler(p);
  tasks_.close();
}

}  // namespace p2p
