#include "p2p/host/blocking.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>

#include <condition_variable>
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

BlockingStream::BlockingStream(std::shared_ptr<BasicHost> host, std::shared_ptr<Stream> s)
    : host_(host), s_(std::move(s)) {}

BlockingStream::~BlockingStream() { close(); }

template <class T>
T BlockingStream::run(Task<T> t, T on_closed) {
  return run_on(s_->executor(), std::move(t), host_, std::move(on_closed));
}

base::Result<size_t> BlockingStream::read(base::MutBytesView buf) {
  if (buf.empty()) return size_t{0};
  return run(s_->read_some(buf), base::Result<size_t>(errHostClosed));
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

base::Error BlockingStream::write(base::BytesView buf) { return run(s_->write(buf), base::Error(errHostClosed)); }

base::Error BlockingStream::close_write() { return run(s_->close_write(), base::Error(errHostClosed)); }

namespace {
template <class F>
void on_strand(const std::shared_ptr<Stream>& s, F f) {
  asio::dispatch(s->executor(), [s, f] { f(*s); });
}
}  // namespace

void BlockingStream::reset() {
  on_strand(s_, [](Stream& s) { s.reset(); });
}
void BlockingStream::close() {
  on_strand(s_, [](Stream& s) { s.close(); });
}
void BlockingStream::set_read_deadline(base::SteadyTime t) {
  on_strand(s_, [t](Stream& s) { s.set_read_deadline(t); });
}
void BlockingStream::set_write_deadline(base::SteadyTime t) {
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
