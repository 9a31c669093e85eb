#include "p2p/noise/noise.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/core/errors.h"
#include "p2p/core/signal.h"
#include "p2p/noise/handshake.h"

namespace p2p::noise {
namespace {

// Raw bytes are read in chunks of this size after the partial frame left from
// the chunk before, so a frame split across reads never needs a second buffer.
constexpr size_t kReadChunk = 512 * 1024;
constexpr size_t kReadBuf = kReadChunk + kFrameHeader + kMaxFrameBody;
// Opened chunks held for read_some; the background reader waits beyond.
constexpr size_t kReadAhead = 2;
// Cipher work on at least this many bytes leaves the strand; a smaller chunk
// is not worth the two thread hand-offs.
constexpr size_t kOffloadAt = 128 * 1024;
// A large write or read chunk is split into up to this many cipher jobs of
// whole frames, at least kOffloadAt bytes each. Every frame has its own nonce,
// so the jobs run at once, each on its own nonces.
constexpr size_t kCipherJobs = 4;
// How long a cipher worker looks for the next job before it sleeps: waking a
// sleeping thread costs more than a chunk's hand-off should, but longer looks
// take cores from the threads around the stream (a service's, its client's):
// 200 µs measured a twentieth slower through SFTP than 50, and no faster for
// the raw stream either way.
constexpr auto kWorkerSpin = std::chrono::microseconds(50);

void cpu_relax() {
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Threads of their own for the cipher jobs of every channel of the process,
// where there are cores to spare beside the host's pool; they stay for the
// life of the process.
class CipherWorkers {
 public:
  // Up to three beside the host's two I/O lanes, one beside its one lane on
  // two or three cores, none on one core: the jobs then go to the channel's
  // io_context.
  static CipherWorkers* get() {
    if (!enabled.load(std::memory_order_relaxed)) return nullptr;
    static CipherWorkers* workers = [] {
      unsigned cores = std::thread::hardware_concurrency();
      if (cores < 2) return static_cast<CipherWorkers*>(nullptr);
      return new CipherWorkers(cores >= 4 ? std::min(3u, cores - 2) : 1u);
    }();
    return workers;
  }
  static inline std::atomic<bool> enabled{true};

  void post(std::function<void()> job) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
      queued_.fetch_add(1, std::memory_order_release);
    }
    if (sleeping_.load(std::memory_order_acquire) > 0) cv_.notify_one();
  }

 private:
  explicit CipherWorkers(unsigned n) {
    for (unsigned i = 0; i < n; ++i) std::thread([this] { run(); }).detach();
  }

  void run() {
    for (;;) {
      auto until = std::chrono::steady_clock::now() + kWorkerSpin;
      while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) cpu_relax();
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        if (jobs_.empty()) {
          sleeping_.fetch_add(1, std::memory_order_acq_rel);
          cv_.wait(lk, [&] { return !jobs_.empty(); });
          sleeping_.fetch_sub(1, std::memory_order_acq_rel);
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
        queued_.fetch_sub(1, std::memory_order_release);
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<int> queued_{0}, sleeping_{0};
};

// Without workers of their own the jobs share the channel's io_context with
// its strand: while the other direction carries bulk data too, or other cipher
// jobs of the process run (another connection), its threads are busy already,
// and one job costs the fewest hand-offs.
std::atomic<int> jobs_running{0};

size_t job_count(size_t bytes, size_t frames, bool other_way_bulk) {
  if (!CipherWorkers::get() && (other_way_bulk || jobs_running.load(std::memory_order_relaxed) > 0)) return 1;
  return std::max<size_t>(1, std::min({kCipherJobs, bytes / kOffloadAt, frames}));
}

// The first of the frames job j of jobs takes, in near-equal shares (no small
// tail); job jobs starts past the last frame.
size_t first_frame(size_t j, size_t frames, size_t jobs) { return frames * j / jobs; }


void put_len(uint8_t* p, size_t n) {
  p[0] = static_cast<uint8_t>(n >> 8);
  p[1] = static_cast<uint8_t>(n);
}

// The io_context under a strand, where cipher work can run beside the strand
// (the strand's executor tracks work once it is an any_io_executor's). On a
// bare io_context executor the work is handed to the same context: one thread
// gains nothing, but the hand-off is the same.
template <unsigned Bits>
using IoExecutor = asio::io_context::basic_executor_type<std::allocator<void>, Bits>;
std::optional<Executor> cipher_executor(const Executor& ex) {
  if (const auto* s = ex.target<asio::strand<IoExecutor<0>>>()) return Executor(s->get_inner_executor());
  if (const auto* s = ex.target<asio::strand<IoExecutor<4>>>()) return Executor(s->get_inner_executor());
  if (ex.target<IoExecutor<0>>() || ex.target<IoExecutor<4>>()) return ex;
  return std::nullopt;
}

// Runs job beside the channel: on the cipher workers, else as a plain post to
// the io_context under the channel's strand, which another of its threads
// takes where it has more than one (an awaitable's own hand-offs count as
// continuations and stay on the thread that made them). The channel's
// io_context counts it as work until it is done.
template <class F>
void run_beside(const Executor& ex, const Executor& cipher_ex, F job) {
  if (auto* w = CipherWorkers::get()) {
    w->post([job = std::move(job), work = asio::prefer(ex, asio::execution::outstanding_work.tracked)]() mutable {
      job();
    });
  } else {
    asio::post(cipher_ex, std::move(job));
  }
}

Task<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// A chunk of whole frames of the raw stream, opened in place: [0, end) are the
// frames, each header followed by its plaintext and the tag's room. read_some
// walks them: [pos, fend) is the rest of one frame's plaintext, next the
// header after it.
struct Opened {
  std::unique_ptr<uint8_t[]> data;
  size_t end = 0;
  size_t next = 0, pos = 0, fend = 0;
};

// Opens the whole frames in [0, end) of p in place, each frame's plaintext
// where its ciphertext was. A bad frame stops there: end becomes its offset,
// so the frames before it still count.
base::Error open_in_place(CipherState& c, uint8_t* p, size_t& end) {
  for (size_t off = 0; off < end;) {
    auto f = next_frame(base::BytesView(p + off, end - off));
    if (!f || f->body.size() < kTagLen) {
      end = off;
      return protocol_error("noise: transport frame shorter than its tag");
    }
    if (auto err = c.decrypt({}, f->body, p + off + kFrameHeader)) {
      end = off;
      return err;
    }
    off += f->consumed;
  }
  return base::Error();
}

// pt as frames into out, which has room for them all.
base::Error seal_frames(CipherState& c, base::BytesView pt, uint8_t* out) {
  while (!pt.empty()) {
    auto chunk = pt.first(std::min(pt.size(), kMaxPlaintext));
    pt = pt.subspan(chunk.size());
    put_len(out, chunk.size() + kTagLen);
    if (auto err = c.encrypt({}, chunk, out + kFrameHeader)) return err;
    out += kFrameHeader + chunk.size() + kTagLen;
  }
  return base::Error();
}

}  // namespace

void use_cipher_workers_for_tests(bool on) { CipherWorkers::enabled = on; }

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

// Touched on the channel's executor only, but for the cipher states and the
// buffers handed to a cipher job, which nothing else touches until it is done.
// The background reader and writer hold it, so it outlives the channel until
// they end (closing the channel ends them).
struct SecureConn::Io {
  Io(std::unique_ptr<ByteStream> r, const HandshakeState::Ciphers& c)
      : raw(std::move(r)),
        ex(raw->executor()),
        cipher_ex(cipher_executor(ex)),
        send(c.send),
        recv(c.recv),
        read_sig(ex),
        pump_sig(ex),
        write_sig(ex) {}

  std::unique_ptr<ByteStream> raw;
  Executor ex;
  std::optional<Executor> cipher_ex;
  CipherState send, recv;
  bool closed = false;
  base::Error broken;  // sticky: a frame that failed to open, or a stream cut inside one

  // Reading. [0, fill_end) of fill is raw, and [0, scanned) of that whole
  // frames. Buffers are left unallocated until the first read, so an idle
  // connection's pages are never touched.
  std::unique_ptr<uint8_t[]> fill;
  size_t fill_end = 0, scanned = 0;
  std::deque<Opened> ready;  // opened, not all read yet
  bool bulk_in = false;      // the last chunk was large
  std::unique_ptr<uint8_t[]> spare;
  bool pumping = false;  // the background reader runs
  bool waiting = false;  // a read_some waits for it
  bool opening = false;  // a chunk is being opened beside the strand
  base::Error read_err;  // why the raw stream ended (reported after the chunks)
  Signal read_sig;       // a chunk opened, or the end: for read_some
  Signal pump_sig;       // a chunk taken or opened, or closed: for the reader

  // Writing: a large write is sealed into one of two buffers, a batch at a
  // time, and each batch queued for the background writer as soon as it is
  // sealed; the next write seals into the other buffer meanwhile.
  struct Range {
    int buf;
    size_t off, len;
  };
  base::Bytes wbuf[2];
  int next = 0;
  bool bulk_out = false;  // the last write was large
  // The cipher jobs of the large write under way: each seals one range of its
  // buffer; ranges are queued in order as they are sealed.
  struct Sealing {
    Range range;
    bool done = false;
    base::Error err;
  };
  std::vector<Sealing> sealing;
  size_t seal_next = 0, seal_left = 0;
  std::deque<Range> sendq;  // sealed, not sent yet (the front may be on its way)
  int queued[2] = {0, 0};   // ranges of each buffer in sendq
  bool sending = false;     // the background writer runs
  base::Error write_err;    // sticky: a failed write of the background writer
  Signal write_sig;         // a range sent, or the writer ended: for write and flush
};

namespace {

using Io = SecureConn::Io;

std::unique_ptr<uint8_t[]> take_buffer(Io& s) {
  if (s.spare) return std::move(s.spare);
  return std::unique_ptr<uint8_t[]>(new uint8_t[kReadBuf]);
}

void give_back(Io& s, std::unique_ptr<uint8_t[]> b) {
  if (!s.spare) s.spare = std::move(b);
}

// Takes the whole frames out of the fill buffer; the partial frame after them
// starts the next one.
Opened take_frames(Io& s) {
  Opened c;
  c.data = std::move(s.fill);
  c.end = s.scanned;
  size_t tail = s.fill_end - s.scanned;
  s.fill_end = s.scanned = 0;
  if (tail > 0) {
    s.fill = take_buffer(s);
    std::memcpy(s.fill.get(), c.data.get() + c.end, tail);
    s.fill_end = tail;
  }
  return c;
}

// An opened chunk joins the queue for read_some (the frames before a bad one
// still count), or the error breaks the channel after them.
void deliver(Io& s, Opened c, const base::Error& err) {
  if (c.end > 0) s.ready.push_back(std::move(c));
  else give_back(s, std::move(c.data));
  if (err && !s.broken) s.broken = err;
  s.read_sig.notify();
}

void opened(const std::shared_ptr<Io>& io, Opened c, const base::Error& err);

// Starts on the whole frames of the fill buffer unless a chunk is being opened
// or read_some has enough: a large chunk beside the strand, a small one at
// once. Never while the background reader reads into the fill buffer (it
// holds whole frames only between its reads). False when it did nothing.
bool open_next(const std::shared_ptr<Io>& io) {
  Io& s = *io;
  if (s.scanned == 0 || s.opening || s.ready.size() >= kReadAhead || s.closed || s.broken) return false;
  Opened c = take_frames(s);
  s.bulk_in = c.end >= kOffloadAt;
  if (!s.cipher_ex || c.end < kOffloadAt) {
    auto err = open_in_place(s.recv, c.data.get(), c.end);
    deliver(s, std::move(c), err);
    return true;
  }
  s.opening = true;
  // The chunk's frames in parts of near-equal size, each opened by a job of
  // its own on the nonces of its frames.
  struct Part {
    size_t first;  // frame
    size_t start, end;
    base::Error err;
  };
  struct Opening {
    Opened c;
    std::vector<Part> parts;
    size_t left;
  };
  auto op = std::make_shared<Opening>();
  size_t frames = 0;
  std::vector<size_t> starts;  // offset of each frame
  for (size_t off = 0; off < c.end; ++frames) {
    starts.push_back(off);
    off += next_frame(base::BytesView(c.data.get() + off, c.end - off))->consumed;
  }
  size_t jobs = job_count(c.end, frames, s.bulk_out);
  for (size_t j = 0; j < jobs; ++j) {
    size_t first = first_frame(j, frames, jobs), last = first_frame(j + 1, frames, jobs);
    op->parts.push_back({first, starts[first], last < frames ? starts[last] : c.end, {}});
  }
  const uint64_t nonce = s.recv.nonce();
  s.recv.set_nonce(nonce + frames);
  op->c = std::move(c);
  op->left = jobs;
  jobs_running.fetch_add(static_cast<int>(jobs), std::memory_order_relaxed);
  // The parts are all in place before any job runs.
  for (size_t j = 0; j < jobs; ++j) {
    CipherState cs = s.recv;
    cs.set_nonce(nonce + op->parts[j].first);
    run_beside(s.ex, *s.cipher_ex, [io, op, j, cs]() mutable {
      Part& part = op->parts[j];
      size_t len = part.end - part.start;
      part.err = open_in_place(cs, op->c.data.get() + part.start, len);
      part.end = part.start + len;
      jobs_running.fetch_sub(1, std::memory_order_relaxed);
      asio::dispatch(io->ex, [io, op] {
        if (--op->left > 0) return;
        // The frames before the first bad one count.
        base::Error err;
        for (const Part& p : op->parts) {
          if (p.err) {
            op->c.end = p.end;
            err = p.err;
            break;
          }
        }
        opened(io, std::move(op->c), err);
      });
    });
  }
  return true;
}

// Back on the strand: the next chunk goes to the cipher before this one is
// read, so the cipher never waits for the reader.
void opened(const std::shared_ptr<Io>& io, Opened c, const base::Error& err) {
  Io& s = *io;
  s.opening = false;
  if (!s.closed) {
    deliver(s, std::move(c), err);
    open_next(io);
  }
  s.pump_sig.notify();
}

// Reads the raw stream ahead of read_some, a large chunk at a time, and opens
// the whole frames of each.
Task<void> pump(std::shared_ptr<Io> io) {
  Io& s = *io;
  while (!s.closed && !s.broken) {
    if (s.scanned > 0) {
      // Whole frames never wait behind a read that may not return: the next
      // read starts once they are on their way to read_some.
      if (!open_next(io)) co_await s.pump_sig.wait();
      continue;
    }
    // Reads ahead only for a reader that waits, or while a chunk is opened
    // beside the strand; else it stops until read_some starts it again, so a
    // channel nobody reads holds no read of the raw stream.
    if (!(s.waiting && s.ready.empty()) && !s.opening) break;
    if (!s.fill) s.fill = take_buffer(s);
    auto r = co_await s.raw->read_some(base::MutBytesView(s.fill.get() + s.fill_end, kReadBuf - s.fill_end));
    if (s.closed) break;
    if (!r) {
      // The end is reported after the chunk being opened.
      while (s.opening && !s.closed) co_await s.pump_sig.wait();
      if (is(r.error(), errEOF) && s.fill_end > 0)
        s.broken = protocol_error("noise: stream ended inside a frame");
      else
        s.read_err = r.error();
      break;
    }
    s.fill_end += *r;
    while (auto f = next_frame(base::BytesView(s.fill.get() + s.scanned, s.fill_end - s.scanned)))
      s.scanned += f->consumed;
  }
  s.pumping = false;
  s.read_sig.notify();
}

// Copies plaintext of the opened chunks into buf, frame by frame.
size_t take_plaintext(Io& s, base::MutBytesView buf) {
  size_t n = 0;
  while (n < buf.size() && !s.ready.empty()) {
    Opened& c = s.ready.front();
    if (c.pos == c.fend) {
      if (c.next < c.end) {
        const uint8_t* h = c.data.get() + c.next;
        size_t len = (size_t{h[0]} << 8) | h[1];
        c.pos = c.next + kFrameHeader;
        c.fend = c.pos + len - kTagLen;
        c.next = c.pos + len;
        continue;
      }
      give_back(s, std::move(c.data));
      s.ready.pop_front();
      s.pump_sig.notify();
      continue;
    }
    size_t k = std::min(buf.size() - n, c.fend - c.pos);
    std::memcpy(buf.data() + n, c.data.get() + c.pos, k);
    c.pos += k;
    n += k;
  }
  return n;
}

// Sends the queued ranges in order, adjacent ones of one buffer in one write.
Task<void> send_queued(std::shared_ptr<Io> io) {
  Io& s = *io;
  while (!s.sendq.empty() && !s.closed && !s.write_err) {
    Io::Range r = s.sendq.front();
    size_t n = 1;
    for (; n < s.sendq.size(); ++n) {
      const auto& q = s.sendq[n];
      if (q.buf != r.buf || q.off != r.off + r.len) break;
      r.len += q.len;
    }
    auto err = co_await s.raw->write(base::BytesView(s.wbuf[r.buf]).subspan(r.off, r.len));
    if (err && !s.write_err) s.write_err = err;
    for (size_t i = 0; i < n && !s.sendq.empty(); ++i) {
      s.queued[s.sendq.front().buf]--;
      s.sendq.pop_front();
    }
    s.write_sig.notify();
  }
  s.sendq.clear();
  s.queued[0] = s.queued[1] = 0;
  s.sending = false;
  s.write_sig.notify();
}

// On the strand: a sealed batch joins the queue.
void queue_range(const std::shared_ptr<Io>& io, Io::Range r) {
  Io& s = *io;
  if (s.closed || s.write_err) return;
  s.sendq.push_back(r);
  s.queued[r.buf]++;
  if (!s.sending) {
    s.sending = true;
    asio::co_spawn(s.ex, send_queued(io), asio::detached);
  }
}

// On the strand: a cipher job of the large write is done; the ranges sealed
// in order so far join the queue, up to the first that failed.
void sealed(const std::shared_ptr<Io>& io, size_t j, base::Error err) {
  Io& s = *io;
  s.sealing[j].done = true;
  s.sealing[j].err = std::move(err);
  while (s.seal_next < s.sealing.size() && s.sealing[s.seal_next].done && !s.sealing[s.seal_next].err)
    queue_range(io, s.sealing[s.seal_next++].range);
  if (--s.seal_left == 0) s.write_sig.notify();
}

// Ends the raw stream and so the background reader and writer.
void shut(Io& s) {
  if (s.closed) return;
  s.closed = true;
  s.raw->close();
  s.read_sig.notify();
  s.pump_sig.notify();
  s.write_sig.notify();
}

}  // namespace

SecureConn::SecureConn(std::unique_ptr<ByteStream> raw, HandshakeState::Ciphers ciphers, PeerId local, PeerId remote,
                       PublicKey remote_key)
    : io_(std::make_shared<Io>(std::move(raw), ciphers)),
      ex_(io_->ex),
      local_(std::move(local)),
      remote_(std::move(remote)),
      remote_key_(remote_key) {}

// The background reader or writer may be waiting on the executor: shut down
// there.
SecureConn::~SecureConn() {
  if (!closed_) asio::dispatch(ex_, [io = io_] { shut(*io); });
}

void SecureConn::close() {
  if (closed_) return;
  closed_ = true;
  shut(*io_);
}

Task<base::Result<size_t>> SecureConn::read_some(base::MutBytesView buf) {
  auto io = io_;
  Io& s = *io;
  for (;;) {
    s.waiting = false;
    if (closed_) co_return errClosed;
    if (buf.empty()) co_return size_t{0};
    size_t n = take_plaintext(s, buf);
    if (n > 0) co_return n;
    if (s.broken) co_return s.broken;
    if (s.read_err) co_return s.read_err;
    s.waiting = true;
    if (!s.pumping) {
      // The reader may run here until it first waits: look again first.
      s.pumping = true;
      asio::co_spawn(s.ex, pump(io), asio::detached);
      continue;
    }
    co_await s.read_sig.wait();
    if (co_await cancelled()) {
      s.waiting = false;
      co_return errCanceled;
    }
  }
}

Task<base::Error> SecureConn::write(base::BytesView buf) {
  auto io = io_;
  Io& s = *io;
  auto failed = [&]() -> base::Error {
    if (closed_) return errClosed;
    if (s.broken) return s.broken;
    return s.write_err;
  };
  if (auto err = failed()) co_return err;
  if (buf.empty()) co_return base::Error();
  size_t frames = (buf.size() + kMaxPlaintext - 1) / kMaxPlaintext;
  size_t total = buf.size() + frames * (kFrameHeader + kTagLen);

  s.bulk_out = buf.size() >= kOffloadAt;
  if (!s.cipher_ex || buf.size() < kOffloadAt) {
    // Small: sealed here and sent before write returns, after what is queued.
    while (s.sending && !s.closed) {
      co_await s.write_sig.wait();
      if (co_await cancelled()) co_return errCanceled;
    }
    if (auto err = failed()) co_return err;
    base::Bytes& out = s.wbuf[s.next];
    if (out.size() < total) out.resize(total);
    if (auto err = seal_frames(s.send, buf, out.data())) co_return s.broken = err;
    co_return co_await s.raw->write(base::BytesView(out).first(total));
  }

  // Large: sealed beside the strand into the buffer the write before last
  // used, by jobs of whole frames and near equal sizes (no small tail), each
  // range sent as soon as it and those before it are sealed. write returns
  // once all is sealed.
  const int idx = s.next;
  while (s.queued[idx] > 0 && !s.closed) {
    co_await s.write_sig.wait();
    if (co_await cancelled()) co_return errCanceled;
  }
  if (auto err = failed()) co_return err;
  base::Bytes& out = s.wbuf[idx];
  if (out.size() < total) out.resize(total);
  s.next ^= 1;
  size_t jobs = job_count(buf.size(), frames, s.bulk_in);
  s.sealing.assign(jobs, {});
  s.seal_next = 0;
  s.seal_left = jobs;
  jobs_running.fetch_add(static_cast<int>(jobs), std::memory_order_relaxed);
  base::BytesView rest = buf;
  for (size_t j = 0, off = 0; j < jobs; ++j) {
    size_t first = first_frame(j, frames, jobs), n = first_frame(j + 1, frames, jobs) - first;
    auto pt = rest.first(std::min(rest.size(), n * kMaxPlaintext));
    rest = rest.subspan(pt.size());
    size_t len = pt.size() + n * (kFrameHeader + kTagLen);
    s.sealing[j].range = Io::Range{idx, off, len};
    CipherState cs = s.send;
    cs.set_nonce(s.send.nonce() + first);
    run_beside(s.ex, *s.cipher_ex, [io, j, cs, pt, p = out.data() + off]() mutable {
      auto err = seal_frames(cs, pt, p);
      jobs_running.fetch_sub(1, std::memory_order_relaxed);
      asio::dispatch(io->ex, [io, j, err = std::move(err)]() mutable { sealed(io, j, std::move(err)); });
    });
    off += len;
  }
  s.send.set_nonce(s.send.nonce() + frames);
  // The jobs read buf: wait for all of them, cancelled or closed.
  while (s.seal_left > 0) co_await s.write_sig.wait();
  for (const auto& j : s.sealing)
    if (j.err) co_return s.broken = j.err;
  co_return failed();
}

Task<base::Error> SecureConn::flush() {
  auto io = io_;
  while (io->sending && !io->closed) {
    co_await io->write_sig.wait();
    if (co_await cancelled()) co_return errCanceled;
  }
  if (closed_) co_return errClosed;
  if (io->broken) co_return io->broken;
  co_return io->write_err;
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
