#include "p2p/yamux/yamux.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <deque>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "p2p/core/errors.h"
#include "p2p/core/ringbuffer.h"
#include "p2p/core/signal.h"

namespace p2p::yamux {
namespace {

using base::Error;
using base::Result;
using base::SteadyTime;
using Clock = std::chrono::steady_clock;

// Bytes read from the connection at a time. Payload that arrives with headers is
// copied from here into the stream's buffer; a large remainder of a data frame is
// read straight into the stream's buffer instead.
constexpr size_t kReadBuffer = 128 * 1024;
constexpr size_t kDirectRead = 16 * 1024;
// Pending control frames (pongs, refusals, acknowledgements) are bounded: a
// peer that keeps sending requests without reading our answers is dropped.
constexpr size_t kMaxPongQueue = 16 * 1024;
constexpr size_t kMaxControlQueue = 1024 * 1024;
// A small data batch goes out in the same write as the control frames.
constexpr size_t kMergeBelow = 4096;
// Most bytes per connection write: more than a full queue, which the channel
// below seals and sends in batches of its own while the write timeout still
// asks for progress at a grain below two queues.
constexpr size_t kWriteChunk = 2 * 1024 * 1024;

// True when the awaiting coroutine was cancelled (e.g. the losing side of an
// `||` with a timer).
Task<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}


void put_frame(base::Bytes& q, const Header& h, base::BytesView payload = {}) {
  auto hb = encode_header(h);
  q.insert(q.end(), hb.begin(), hb.end());
  q.insert(q.end(), payload.begin(), payload.end());
}

class SessionImpl;

class StreamImpl final : public Stream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<SessionImpl> s, uint32_t id, bool outbound);
  ~StreamImpl() override;

  Executor executor() const override;
  Task<Result<size_t>> read_some(base::MutBytesView buf) override;
  Task<Error> write(base::BytesView buf) override;
  void close() override;
  Task<Error> close_write() override;
  void reset() override;
  void set_read_deadline(SteadyTime t) override {
    read_deadline_ = t;
    read_sig_.notify();
  }
  void set_write_deadline(SteadyTime t) override {
    write_deadline_ = t;
    write_sig_.notify();
  }
  uint32_t id() const override { return id_; }
  uint32_t receive_window() const override { return recv_window_; }

 private:
  friend class SessionImpl;
  // Open; Done: FIN sent (write half) or received (read half); Failed: read_err_
  // or write_err_ says why.
  enum class Half : uint8_t { Open, Done, Failed };

  bool readable() const { return registered_ && read_ == Half::Open; }
  void drop_buffer() { buf_.clear(/*release=*/!filling_); }
  void fail_read(const Error& e) {
    read_ = Half::Failed;
    read_err_ = e;
    drop_buffer();
    read_sig_.notify();
  }
  void fail_write(const Error& e);
  // Our writing ends here (a FIN follows): nothing of a write still pending
  // may be queued after it.
  void end_write();
  void deliver(base::BytesView data) {
    buf_.append(data);
    recv_credit_ -= data.size();
    read_sig_.notify();
  }
  void maybe_update_window();
  void finish_if_done();
  void on_ack();
  void on_fin();
  void on_rst();
  void on_session_end(const Error& e);

  std::shared_ptr<SessionImpl> sess_;
  uint32_t id_;
  bool outbound_;
  bool registered_ = false;  // in the session's map: frames reach it
  bool acked_ = false;       // outbound: the peer acknowledged it
  bool in_turn_ = false;     // among the session's senders_
  bool writing_ = false;     // a write has handed its data over (unsent_)
  bool filling_ = false;     // the session is reading into buf_ right now

  Half read_ = Half::Open, write_ = Half::Open;
  Error read_err_, write_err_;

  RingBuffer buf_;
  uint32_t recv_window_;  // what we grant the peer in total
  uint64_t recv_credit_;  // what the peer may still send
  SteadyTime epoch_;      // when we last sent a window update
  uint64_t send_window_ = kInitialWindow;
  // What the write in progress has not queued yet (the caller's buffer, which
  // it keeps while the write waits).
  base::BytesView unsent_;

  Signal read_sig_, write_sig_;
  SteadyTime read_deadline_ = SteadyTime::max(), write_deadline_ = SteadyTime::max();
};

class SessionImpl final : public Session {
 public:
  SessionImpl(std::unique_ptr<ByteStream> conn, bool is_client, Config cfg)
      : conn_(std::move(conn)),
        ex_(conn_->executor()),
        client_(is_client),
        cfg_(std::move(cfg)),
        next_id_(is_client ? 1 : 2),
        writer_sig_(ex_),
        write_timer_(ex_),
        keepalive_timer_(ex_) {}
  ~SessionImpl() override {
    if (!conn_closed_) conn_->close();
  }

  Executor executor() const override { return ex_; }
  void start(std::function<void(std::shared_ptr<MuxedStream>)> on_stream,
             std::function<void(Error)> on_closed) override;
  Task<Result<std::shared_ptr<MuxedStream>>> open_stream() override;
  void close() override { shutdown(errClosed, End::Local); }
  bool is_closed() const override { return closed_; }
  // Read from any thread (the host ranks connections by it).
  size_t num_streams() const override { return nstreams_.load(std::memory_order_relaxed); }
  Task<Result<std::chrono::nanoseconds>> ping() override;
  void go_away() override;
  std::optional<std::chrono::nanoseconds> rtt() const override { return rtt_; }

 private:
  friend class StreamImpl;
  enum class End { Local, Protocol, Broken };
  struct PingState {
    uint32_t id = 0;
    SteadyTime start;     // on cfg_.clock
    SteadyTime deadline;  // on the steady clock
    bool done = false;
    Error err;
    std::chrono::nanoseconds rtt{0};
  };

  std::shared_ptr<SessionImpl> self() { return std::static_pointer_cast<SessionImpl>(shared_from_this()); }
  SteadyTime now() const { return cfg_.clock ? cfg_.clock() : Clock::now(); }

  // Control frames jump the queue of data; data, FIN and RST keep their order.
  void queue_control(const Header& h) {
    put_frame(control_, h);
    wake_writer();
  }
  void queue_ordered(const Header& h, base::BytesView payload = {}) {
    put_frame(data_, h, payload);
    wake_writer();
  }
  void wake_writer() {
    if (writer_waiting_) writer_sig_.notify();
  }
  bool has_room() const { return data_.size() < cfg_.write_queue; }
  // Streams with unsent data and window take turns, one frame each, while the
  // data queue has room; a stream joins at the back when its write starts or
  // window arrives. So each gets a frame in within one round of the others,
  // however much they have to send.
  void take_turn(StreamImpl& s) {
    if (s.in_turn_ || s.unsent_.empty() || s.send_window_ == 0 || s.write_ != StreamImpl::Half::Open || closed_)
      return;
    s.in_turn_ = true;
    senders_.push_back(&s);
    fill_queue();
  }
  void leave_turns(StreamImpl& s) {
    if (!s.in_turn_) return;
    s.in_turn_ = false;
    senders_.erase(std::find(senders_.begin(), senders_.end(), &s));
  }
  void fill_queue();

  void register_stream(StreamImpl& s);
  void unregister_stream(StreamImpl& s);
  uint32_t reserve_window(uint32_t want) {
    if (total_window_ >= cfg_.max_session_window) return 0;
    auto got = static_cast<uint32_t>(std::min<uint64_t>(want, cfg_.max_session_window - total_window_));
    total_window_ += got;
    return got;
  }

  void shutdown(const Error& cause, End how);
  void close_conn() {
    if (conn_closed_) return;
    conn_closed_ = true;
    conn_->close();
    write_timer_.cancel();
    writer_sig_.notify();
  }

  Task<void> read_loop(std::shared_ptr<SessionImpl> self);
  Task<Error> read_frames();
  Task<Error> fill();
  Task<Error> on_stream_frame(const Header& h);
  void on_ping(const Header& h);
  Error on_go_away(const Header& h);

  Task<void> write_loop(std::shared_ptr<SessionImpl> self);
  void arm_write_timer();
  static Task<void> keep_alive(std::weak_ptr<SessionImpl> weak);

  std::unique_ptr<ByteStream> conn_;
  Executor ex_;
  bool client_;
  Config cfg_;
  std::function<void(std::shared_ptr<MuxedStream>)> on_stream_;
  std::function<void(Error)> on_closed_;

  bool started_ = false;
  bool closed_ = false;       // no more stream traffic; is_closed()
  std::atomic<size_t> nstreams_{0};
  bool conn_closed_ = false;  // conn_->close() was called
  Error close_err_;           // handed to on_closed
  Error stream_err_;          // what stream operations fail with afterwards
  bool local_go_away_ = false, remote_go_away_ = false;

  uint64_t next_id_;
  std::unordered_map<uint32_t, StreamImpl*> streams_;
  uint32_t inbound_ = 0, outbound_ = 0, unacked_ = 0;
  uint64_t total_window_ = 0;
  WaitList open_waiters_;

  std::unique_ptr<uint8_t[]> rbuf_;
  size_t rpos_ = 0, rend_ = 0;

  base::Bytes control_, data_;       // queued frames
  base::Bytes out_control_, out_data_;  // being written
  Signal writer_sig_;
  bool writer_running_ = false, writer_waiting_ = false;
  std::deque<StreamImpl*> senders_;  // in turn order; each has a write waiting on it
  asio::steady_timer write_timer_;
  uint64_t write_seq_ = 0;
  bool writing_ = false;

  std::shared_ptr<PingState> ping_;
  uint32_t next_ping_id_ = 0;
  WaitList ping_waiters_;
  std::optional<std::chrono::nanoseconds> rtt_;
  asio::steady_timer keepalive_timer_;
};

// ---- stream ----

StreamImpl::StreamImpl(std::shared_ptr<SessionImpl> s, uint32_t id, bool outbound)
    : sess_(std::move(s)),
      id_(id),
      outbound_(outbound),
      recv_window_(sess_->cfg_.initial_window),
      recv_credit_(sess_->cfg_.initial_window),
      epoch_(sess_->now()),
      read_sig_(sess_->ex_),
      write_sig_(sess_->ex_) {}

StreamImpl::~StreamImpl() {
  if (registered_) {
    sess_->queue_ordered({FrameType::WindowUpdate, flag::kRst, id_, 0});
    sess_->unregister_stream(*this);
  }
}

Executor StreamImpl::executor() const { return sess_->ex_; }

void StreamImpl::fail_write(const Error& e) {
  write_ = Half::Failed;
  write_err_ = e;
  sess_->leave_turns(*this);
  write_sig_.notify();
}

void StreamImpl::end_write() {
  write_ = Half::Done;
  sess_->leave_turns(*this);
  write_sig_.notify();
}

Task<Result<size_t>> StreamImpl::read_some(base::MutBytesView buf) {
  auto keep = shared_from_this();
  for (;;) {
    if (read_ == Half::Failed) co_return read_err_;
    if (Clock::now() >= read_deadline_) co_return errDeadline;
    if (!buf_.empty()) {
      size_t n = buf_.read(buf);
      maybe_update_window();
      co_return n;
    }
    if (read_ == Half::Done) co_return errEOF;
    co_await read_sig_.wait(read_deadline_);
    if (co_await cancelled()) co_return errCanceled;
  }
}

// The data is handed to the session, which queues it a frame at a time as the
// stream's turn, window and the queue's room allow; the write returns once all
// of it is queued. One write at a time (as for any ByteStream): a second one
// waits until the first returns.
Task<Error> StreamImpl::write(base::BytesView buf) {
  auto keep = shared_from_this();
  // Whatever ends the write (also the coroutine's destruction), the session
  // must not hold on to buf afterwards.
  struct Handover {
    StreamImpl* s = nullptr;
    ~Handover() {
      if (!s) return;
      s->writing_ = false;
      s->unsent_ = {};
      s->sess_->leave_turns(*s);
    }
  } handed;
  for (;;) {
    if (write_ == Half::Failed) co_return write_err_;
    if (write_ == Half::Done) co_return errClosed;
    if (handed.s && unsent_.empty()) co_return Error();
    if (Clock::now() >= write_deadline_) co_return errDeadline;
    if (!writing_) {
      if (buf.empty()) co_return Error();
      handed.s = this;
      writing_ = true;
      unsent_ = buf;
      sess_->take_turn(*this);
      continue;
    }
    co_await write_sig_.wait(write_deadline_);
    if (co_await cancelled()) co_return errCanceled;
  }
}

Task<Error> StreamImpl::close_write() {
  if (write_ == Half::Failed) co_return write_err_;
  if (write_ == Half::Done) co_return Error();
  end_write();
  sess_->queue_ordered({FrameType::WindowUpdate, flag::kFin, id_, 0});
  finish_if_done();
  co_return Error();
}

void StreamImpl::close() {
  if (write_ == Half::Open) {
    end_write();
    if (registered_) sess_->queue_ordered({FrameType::WindowUpdate, flag::kFin, id_, 0});
  }
  if (read_ != Half::Failed) fail_read(errClosed);
  // Frames the peer still sends for this stream are dropped from now on.
  if (registered_) sess_->unregister_stream(*this);
}

// A reset aborts the halves still open; data that already ended with a FIN
// stays readable.
void StreamImpl::reset() {
  if (registered_) sess_->queue_ordered({FrameType::WindowUpdate, flag::kRst, id_, 0});
  on_rst();
}

void StreamImpl::maybe_update_window() {
  if (!readable() || sess_->closed_) return;
  uint64_t held = recv_credit_ + buf_.size();
  if (held >= recv_window_) return;
  uint64_t delta = recv_window_ - held;
  if (delta < recv_window_ / 2) return;
  // Updates due within four round trips of the last one mean the window, not the
  // reader, limits the stream: double it.
  SteadyTime now = sess_->now();
  const uint32_t max = sess_->cfg_.max_window;
  if (sess_->rtt_ && recv_window_ < max && now - epoch_ <= 4 * *sess_->rtt_) {
    uint64_t target = std::min<uint64_t>(uint64_t{recv_window_} * 2, max);
    uint32_t got = sess_->reserve_window(static_cast<uint32_t>(target - recv_window_));
    recv_window_ += got;
    delta += got;
  }
  epoch_ = now;
  recv_credit_ += delta;
  sess_->queue_control({FrameType::WindowUpdate, 0, id_, static_cast<uint32_t>(delta)});
}

void StreamImpl::finish_if_done() {
  if (registered_ && read_ != Half::Open && write_ != Half::Open) sess_->unregister_stream(*this);
}

void StreamImpl::on_ack() {
  if (!outbound_ || acked_) return;
  acked_ = true;
  sess_->unacked_--;
  sess_->open_waiters_.notify_all();
}

void StreamImpl::on_fin() {
  if (read_ != Half::Open) return;
  read_ = Half::Done;
  read_sig_.notify();
  finish_if_done();
}

void StreamImpl::on_rst() {
  if (write_ == Half::Open) fail_write(errStreamReset);
  if (read_ == Half::Open) fail_read(errStreamReset);
  if (registered_) sess_->unregister_stream(*this);
}

void StreamImpl::on_session_end(const Error& e) {
  registered_ = false;
  if (write_ == Half::Open) fail_write(e);
  // Data that ended with a FIN stays readable.
  if (read_ == Half::Open) fail_read(e);
}

// ---- session ----

void SessionImpl::register_stream(StreamImpl& s) {
  streams_[s.id_] = &s;
  nstreams_.store(streams_.size(), std::memory_order_relaxed);
  s.registered_ = true;
  (s.outbound_ ? outbound_ : inbound_)++;
  if (s.outbound_) unacked_++;
  total_window_ += s.recv_window_;
}

void SessionImpl::unregister_stream(StreamImpl& s) {
  streams_.erase(s.id_);
  nstreams_.store(streams_.size(), std::memory_order_relaxed);
  s.registered_ = false;
  (s.outbound_ ? outbound_ : inbound_)--;
  total_window_ -= s.recv_window_;
  if (s.outbound_ && !s.acked_) {
    s.acked_ = true;  // no longer counts against the backlog
    unacked_--;
    open_waiters_.notify_all();
  }
}

void SessionImpl::start(std::function<void(std::shared_ptr<MuxedStream>)> on_stream,
                        std::function<void(Error)> on_closed) {
  if (started_) return;
  started_ = true;
  if (closed_) {
    if (on_closed) on_closed(close_err_);
    return;
  }
  on_stream_ = std::move(on_stream);
  on_closed_ = std::move(on_closed);
  auto s = self();
  asio::co_spawn(ex_, write_loop(s), asio::detached);
  asio::co_spawn(ex_, read_loop(s), asio::detached);
  asio::co_spawn(ex_, keep_alive(s), asio::detached);
}

Task<Result<std::shared_ptr<MuxedStream>>> SessionImpl::open_stream() {
  auto keep = self();
  for (;;) {
    if (closed_) co_return stream_err_;
    if (local_go_away_) co_return errLocalGoAway;
    if (remote_go_away_) co_return errRemoteGoAway;
    if (outbound_ >= cfg_.max_outbound_streams) co_return errTooManyStreams;
    if (unacked_ < cfg_.accept_backlog) break;
    co_await open_waiters_.wait(ex_, SteadyTime::max());
    if (co_await cancelled()) co_return errCanceled;
  }
  if (next_id_ > UINT32_MAX) co_return errStreamsExhausted;
  auto id = static_cast<uint32_t>(next_id_);
  next_id_ += 2;
  auto st = std::make_shared<StreamImpl>(keep, id, true);
  register_stream(*st);
  queue_control({FrameType::WindowUpdate, flag::kSyn, id, cfg_.initial_window - kInitialWindow});
  co_return std::shared_ptr<MuxedStream>(std::move(st));
}

Task<Result<std::chrono::nanoseconds>> SessionImpl::ping() {
  auto keep = self();
  if (closed_) co_return stream_err_;
  if (!ping_) {
    ping_ = std::make_shared<PingState>();
    ping_->id = next_ping_id_++;
    ping_->start = now();
    ping_->deadline = cfg_.ping_timeout.count() > 0
                          ? Clock::now() + std::chrono::duration_cast<Clock::duration>(cfg_.ping_timeout)
                          : SteadyTime::max();
    queue_control({FrameType::Ping, flag::kSyn, 0, ping_->id});
  }
  auto p = ping_;
  while (!p->done) {
    if (Clock::now() >= p->deadline) {
      p->done = true;
      p->err = base::wrap("yamux: ping", errDeadline);
      if (ping_ == p) ping_.reset();
      ping_waiters_.notify_all();
      break;
    }
    co_await ping_waiters_.wait(ex_, p->deadline);
    if (!p->done && co_await cancelled()) co_return errCanceled;
  }
  if (p->err) co_return p->err;
  co_return p->rtt;
}

void SessionImpl::go_away() {
  if (closed_ || local_go_away_) return;
  local_go_away_ = true;
  queue_control({FrameType::GoAway, 0, 0, static_cast<uint32_t>(GoAwayCode::Normal)});
  open_waiters_.notify_all();
}

void SessionImpl::shutdown(const Error& cause, End how) {
  if (closed_) return;
  auto keep = self();
  closed_ = true;
  if (how == End::Local) {
    close_err_ = stream_err_ = errClosed;
  } else {
    close_err_ = cause;
    stream_err_ = Error::wrapped(fmt::format("{}: {}", errConnReset.message(), cause.message()), errConnReset);
  }
  auto streams = std::move(streams_);
  streams_.clear();
  nstreams_.store(0, std::memory_order_relaxed);
  inbound_ = outbound_ = unacked_ = 0;
  total_window_ = 0;
  for (auto& [id, s] : streams) s->on_session_end(stream_err_);
  for (auto* s : senders_) s->in_turn_ = false;
  senders_.clear();
  if (ping_) {
    ping_->done = true;
    ping_->err = stream_err_;
    ping_.reset();
  }
  ping_waiters_.notify_all();
  open_waiters_.notify_all();
  keepalive_timer_.cancel();

  if (how == End::Broken || !writer_running_) {
    close_conn();
  } else {
    // Say goodbye after what is queued, then the writer closes the connection.
    if (how == End::Protocol)
      queue_ordered({FrameType::GoAway, 0, 0, static_cast<uint32_t>(GoAwayCode::ProtocolError)});
    else if (!local_go_away_)
      queue_ordered({FrameType::GoAway, 0, 0, static_cast<uint32_t>(GoAwayCode::Normal)});
    writer_sig_.notify();
  }
  on_stream_ = nullptr;
  auto cb = std::move(on_closed_);
  on_closed_ = nullptr;
  if (cb) cb(close_err_);
}

// ---- reading ----

Task<void> SessionImpl::read_loop(std::shared_ptr<SessionImpl> self) {
  rbuf_.reset(new uint8_t[kReadBuffer]);
  Error err = co_await read_frames();
  if (!closed_) shutdown(err, is(err, errProtocol) ? End::Protocol : End::Broken);
  rbuf_.reset();
}

Task<Error> SessionImpl::fill() {
  if (rpos_ > 0) {  // only a partial header is left: move it to the front
    std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  auto r = co_await conn_->read_some({rbuf_.get() + rend_, kReadBuffer - rend_});
  if (!r) co_return r.error();
  rend_ += *r;
  co_return Error();
}

Task<Error> SessionImpl::read_frames() {
  for (;;) {
    while (rend_ - rpos_ < kHeaderSize) {
      if (auto e = co_await fill()) co_return e;
      if (closed_) co_return Error();
    }
    auto h = decode_header(std::span<const uint8_t, kHeaderSize>(rbuf_.get() + rpos_, kHeaderSize));
    if (!h) co_return h.error();
    rpos_ += kHeaderSize;
    Error e;
    switch (h->type) {
      case FrameType::Data:
      case FrameType::WindowUpdate:
        e = co_await on_stream_frame(*h);
        break;
      case FrameType::Ping:
        on_ping(*h);
        break;
      case FrameType::GoAway:
        e = on_go_away(*h);
        break;
    }
    if (e) co_return e;
    if (closed_) co_return Error();
    if (control_.size() > kMaxControlQueue) co_return Error::make("yamux: peer does not read our control frames");
  }
}

Task<Error> SessionImpl::on_stream_frame(const Header& h) {
  std::shared_ptr<StreamImpl> st;  // held across the reads of the payload
  bool fresh = false;
  if (h.has(flag::kSyn)) {
    if ((h.stream_id % 2 == 1) == client_)
      co_return base::wrap(fmt::format("yamux: peer opened stream {} of our parity", h.stream_id), errProtocol);
    if (streams_.count(h.stream_id))
      co_return base::wrap(fmt::format("yamux: duplicate stream {}", h.stream_id), errProtocol);
    if (local_go_away_ || inbound_ >= cfg_.max_inbound_streams || !on_stream_) {
      queue_control({FrameType::WindowUpdate, flag::kRst, h.stream_id, 0});
    } else {
      st = std::make_shared<StreamImpl>(self(), h.stream_id, false);
      register_stream(*st);
      queue_control({FrameType::WindowUpdate, flag::kAck, h.stream_id, cfg_.initial_window - kInitialWindow});
      fresh = true;
    }
  } else if (auto it = streams_.find(h.stream_id); it != streams_.end()) {
    st = it->second->shared_from_this();
  }

  if (h.type == FrameType::Data) {
    uint32_t remaining = h.length;
    if (st && st->readable() && remaining > st->recv_credit_)
      co_return base::wrap(fmt::format("yamux: stream {} exceeded its receive window ({} > {})", h.stream_id,
                                       remaining, st->recv_credit_),
                           errProtocol);
    while (remaining > 0) {
      bool take = st && st->readable();
      size_t have = rend_ - rpos_;
      if (have > 0) {
        size_t n = std::min<size_t>(have, remaining);
        if (take) st->deliver({rbuf_.get() + rpos_, n});
        rpos_ += n;
        remaining -= static_cast<uint32_t>(n);
        continue;
      }
      if (take && remaining >= kDirectRead) {
        auto room = st->buf_.prepare(remaining);
        st->filling_ = true;
        auto r = co_await conn_->read_some(room);
        st->filling_ = false;
        if (r && st->readable()) {
          st->buf_.commit(*r);
          st->recv_credit_ -= *r;
          st->read_sig_.notify();
        } else {
          st->drop_buffer();  // closed meanwhile: now the memory can go too
        }
        if (!r) co_return r.error();
        if (closed_) co_return Error();
        remaining -= static_cast<uint32_t>(*r);
        continue;
      }
      if (auto e = co_await fill()) co_return e;
      if (closed_) co_return Error();
    }
  } else if (st && st->registered_ && !h.has(flag::kRst)) {
    st->send_window_ += h.length;
    take_turn(*st);
  }

  if (st && st->registered_) {
    if (h.has(flag::kAck)) st->on_ack();
    if (h.has(flag::kFin)) st->on_fin();
    if (h.has(flag::kRst)) st->on_rst();
  }
  if (fresh && on_stream_ && st->read_ != StreamImpl::Half::Failed) on_stream_(st);
  co_return Error();
}

void SessionImpl::on_ping(const Header& h) {
  if (h.has(flag::kSyn)) {
    if (control_.size() < kMaxPongQueue) queue_control({FrameType::Ping, flag::kAck, 0, h.length});
    return;
  }
  if (!h.has(flag::kAck) || !ping_ || ping_->id != h.length) return;
  auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(now() - ping_->start);
  rtt_ = rtt_ ? *rtt_ / 2 + rtt / 2 : rtt;
  ping_->rtt = rtt;
  ping_->done = true;
  ping_.reset();
  ping_waiters_.notify_all();
}

Error SessionImpl::on_go_away(const Header& h) {
  if (h.length == static_cast<uint32_t>(GoAwayCode::Normal)) {
    remote_go_away_ = true;
    open_waiters_.notify_all();
    return Error();
  }
  return base::errorf("yamux: remote sent go away, code: {}", h.length);
}

// ---- writing ----

void SessionImpl::arm_write_timer() {
  writing_ = true;
  if (cfg_.write_timeout.count() <= 0) return;
  uint64_t seq = ++write_seq_;
  write_timer_.expires_after(cfg_.write_timeout);
  write_timer_.async_wait([weak = weak_from_this(), seq](boost::system::error_code ec) {
    if (ec) return;
    auto s = std::static_pointer_cast<SessionImpl>(weak.lock());
    if (!s || !s->writing_ || s->write_seq_ != seq) return;
    if (!s->closed_) s->shutdown(errWriteTimeout, End::Broken);
    s->close_conn();
  });
}

void SessionImpl::fill_queue() {
  const size_t frame_max = cfg_.max_frame_data;
  while (has_room() && !senders_.empty()) {
    StreamImpl& s = *senders_.front();
    senders_.pop_front();
    size_t n = static_cast<size_t>(std::min<uint64_t>({s.send_window_, frame_max, s.unsent_.size()}));
    queue_ordered({FrameType::Data, 0, s.id_, static_cast<uint32_t>(n)}, s.unsent_.first(n));
    s.send_window_ -= n;
    s.unsent_ = s.unsent_.subspan(n);
    if (!s.unsent_.empty() && s.send_window_ > 0) {
      senders_.push_back(&s);
      continue;
    }
    // Done (its write returns) or out of window (a window update brings it
    // back).
    s.in_turn_ = false;
    if (s.unsent_.empty()) s.write_sig_.notify();
  }
}

Task<void> SessionImpl::write_loop(std::shared_ptr<SessionImpl> self) {
  writer_running_ = true;
  while (!conn_closed_) {
    if (control_.empty() && data_.empty()) {
      if (closed_) {  // everything said: done once it is down the connection
        arm_write_timer();
        (void)co_await conn_->flush();
        writing_ = false;
        write_timer_.cancel();
        close_conn();
        break;
      }
      writer_waiting_ = true;
      co_await writer_sig_.wait();
      writer_waiting_ = false;
      continue;
    }
    out_control_.swap(control_);
    out_data_.swap(data_);
    fill_queue();
    if (!out_control_.empty() && out_data_.size() < kMergeBelow) {
      out_control_.insert(out_control_.end(), out_data_.begin(), out_data_.end());
      out_data_.clear();
    }
    Error err;
    for (auto* out : {&out_control_, &out_data_}) {
      for (size_t off = 0; off < out->size() && !err && !conn_closed_; off += kWriteChunk) {
        arm_write_timer();
        err = co_await conn_->write(base::BytesView(*out).subspan(off, std::min(kWriteChunk, out->size() - off)));
        writing_ = false;
        write_timer_.cancel();
      }
      out->clear();
    }
    if (err) {
      if (!closed_) shutdown(err, End::Broken);
      close_conn();
    }
  }
  writer_running_ = false;
}

Task<void> SessionImpl::keep_alive(std::weak_ptr<SessionImpl> weak) {
  for (bool first = true;; first = false) {
    if (!first) {
      asio::steady_timer* t;
      {
        auto s = weak.lock();
        if (!s || s->closed_ || s->cfg_.keep_alive_interval.count() <= 0) co_return;
        t = &s->keepalive_timer_;
        t->expires_after(s->cfg_.keep_alive_interval);
      }
      boost::system::error_code ec;
      co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    auto s = weak.lock();
    if (!s || s->closed_) co_return;
    auto r = co_await s->ping();
    if (!r && !s->closed_ && is(r.error(), errDeadline) && s->cfg_.keep_alive_interval.count() > 0) {
      s->shutdown(errKeepAliveTimeout, End::Broken);
      co_return;
    }
  }
}

}  // namespace

std::shared_ptr<Session> Session::make(std::unique_ptr<ByteStream> conn, bool is_client, Config cfg) {
  cfg.initial_window = std::max(cfg.initial_window, kInitialWindow);
  cfg.max_window = std::max(cfg.max_window, cfg.initial_window);
  cfg.max_frame_data = std::clamp<uint32_t>(cfg.max_frame_data, 1024, 1024 * 1024);
  cfg.write_queue = std::max<size_t>(cfg.write_queue, cfg.max_frame_data);
  cfg.accept_backlog = std::max<uint32_t>(cfg.accept_backlog, 1);
  return std::make_shared<SessionImpl>(std::move(conn), is_client, std::move(cfg));
}

}  // namespace p2p::yamux
