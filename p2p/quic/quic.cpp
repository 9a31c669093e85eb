/*
 * Implements a QUIC transport over ngtcp2 with GnuTLS for peer-authenticated connections. An
 * EndpointImpl owns one UDP socket and reads datagrams in batches on its strand. It routes each
 * packet by destination connection id to a ConnImpl, creates server connections for acceptable
 * Initials, and answers the rest statelessly. Each ConnImpl runs on its own strand: it feeds
 * packets to ngtcp2, turns ngtcp2 callbacks into StreamState changes and signals, and writes
 * outgoing packets in GSO runs limited by ngtcp2's send quantum and driven by a single timer.
 * StreamImpl handles block readers and writers on those signals with deadlines. The endpoint's
 * shared tables sit under one mutex, while connection state is touched only on the connection's
 * strand.
 */
#include "p2p/quic/quic.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "p2p/core/errors.h"
#include "p2p/core/ringbuffer.h"
#include "p2p/core/signal.h"
#include "p2p/multiaddr/ipaddr.h"
#include "p2p/quic/tlscert.h"
#include "p2p/quic/udp_io.h"

namespace p2p::quic {
namespace {

using base::Error;
using base::Result;
using base::SteadyTime;
using Clock = std::chrono::steady_clock;
using detail::RecvBatch;
using detail::UdpIo;

// Our connection ids; short-header packets are routed by this many bytes.
constexpr size_t kCidLen = 16;
// Data written to a stream is kept in chunks that never move: ngtcp2
// refers to them until the peer acknowledges the bytes.
constexpr size_t kChunk = 64 * 1024;
// Chunks beyond this many are freed on release, because give_chunk simply lets them go out of
// scope instead of pooling them.
constexpr size_t kFreeChunks = 16;  // kept per connection for reuse
// One GSO run: at most this many packets, and under 64 KiB in all.
constexpr size_t kMaxRun = 64;
// Caps a run's total bytes. With a 1200-byte packet size, write_packets allows 65000 / 1200 = 54
// packets per run, clamped to 1..kMaxRun.
constexpr size_t kMaxRunBytes = 65000;
// Room for a full run plus two packets of the largest probed size, since the next packet is
// written after the run's bytes before write_packets decides whether it may join the run.
constexpr size_t kTxBuffer = kMaxRunBytes + 2 * NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
// A send that found the socket's buffer full is tried again this soon.
constexpr auto kSendRetry = std::chrono::microseconds(500);
// Receive batches the endpoint has handed to connections and not got back.
constexpr size_t kMaxBatchesOut = 8;
// Stateless answers (resets, refusals) we send per second at most.
constexpr int kMaxAnswersPerSecond = 100;
// GnuTLS priority string: TLS 1.3 only, without the middlebox compatibility mode, with only the
// listed AEAD ciphers and key exchange groups.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

// ngtcp2 timestamps are steady-clock nanoseconds since that clock's epoch; update_timer converts
// expiries back on the same epoch, so both sides must stay on steady_clock.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}
ngtcp2_duration to_ns(std::chrono::nanoseconds d) { return static_cast<ngtcp2_duration>(d.count()); }

// Connection ids, the version negotiation byte and stateless reset padding all come from GnuTLS's
// nonce-level generator.
void fill_random(uint8_t* p, size_t n) { (void)gnutls_rnd(GNUTLS_RND_NONCE, p, n); }

// Reports whether the calling coroutine's cancellation slot fired; every waiting loop checks it
// after each wake-up so a cancelled operation stops waiting.
Task<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// A fixed-size key so connection ids can be hashed in by_cid_. Ids longer than NGTCP2_MAX_CIDLEN
// are cut to that length, and only the first len bytes take part in equality.
struct CidKey {
  uint8_t len = 0;
  std::array<uint8_t, NGTCP2_MAX_CIDLEN> b{};
  CidKey() = default;
  CidKey(const uint8_t* p, size_t n) : len(static_cast<uint8_t>(std::min<size_t>(n, NGTCP2_MAX_CIDLEN))) {
    std::memcpy(b.data(), p, len);
  }
  explicit CidKey(const ngtcp2_cid& c) : CidKey(c.data, c.datalen) {}
  bool operator==(const CidKey& o) const { return len == o.len && std::memcmp(b.data(), o.b.data(), len) == 0; }
};
struct CidHash {
  size_t operator()(const CidKey& k) const noexcept {
    uint64_t h = 0xcbf29ce484222325ull;  // connection ids are random; FNV is plenty
    for (size_t i = 0; i < k.len; i++) h = (h ^ k.b[i]) * 0x100000001b3ull;
    return static_cast<size_t>(h);
  }
};

struct Chunk {
  uint8_t data[kChunk];
};

// One stream as the connection sees it. It lives while ngtcp2 knows the stream
// (so that its unacknowledged bytes stay put) or a handle refers to it.
struct StreamState {
  // Each half goes from Open either to Done (FIN sent or received) or to Failed (reset, stopped or
  // connection closed); Failed carries read_err or write_err.
  enum class Half : uint8_t { Open, Done, Failed };

  StreamState(Executor ex, int64_t id) : id(id), read_sig(ex), write_sig(ex) {}

  int64_t id;
  bool registered = true;  // ngtcp2 still has it
  Half read = Half::Open, write = Half::Open;
  Error read_err, write_err;
  bool read_stopped = false;  // we asked the peer to stop: data is dropped

  // Received bytes not yet read. Each read hands its count back to ngtcp2 as flow-control credit
  // through ConnImpl::consumed.
  RingBuffer rbuf;

  // Send buffer: chunk i holds offsets [base + i*kChunk, base + (i+1)*kChunk).
  std::deque<std::unique_ptr<Chunk>> chunks;
  // Stream offsets: base is where chunks.front() starts; acked is the highest end the peer
  // acknowledged, sent is how far ngtcp2 took the data, and end is how far the writer appended.
  uint64_t base = 0, acked = 0, sent = 0, end = 0;
  // fin_queued is set when the local write half is closed; fin_sent once a packet has carried the
  // FIN.
  bool fin_queued = false, fin_sent = false;
  // in_ready keeps an id from being queued twice in ConnImpl::ready_. blocked records that ngtcp2
  // hit the stream's flow-control limit; on_extend_max_stream_data clears it.
  bool in_ready = false, blocked = false;

  // read_sig wakes readers on data, FIN, failure or a deadline change; write_sig wakes writers
  // when acknowledgements free buffer room, the half ends, or the deadline changes.
  Signal read_sig, write_sig;
  SteadyTime read_deadline = SteadyTime::max(), write_deadline = SteadyTime::max();

  // A stream is worth a writev call only while ngtcp2 still knows it, its write half has not
  // failed, flow control allows, and it has unsent bytes or an unsent FIN. write_packets filters
  // ready_ with this.
  bool wants_send() const {
    return registered && write != Half::Failed && !blocked && (sent < end || (fin_queued && !fin_sent));
  }
  // The unsent bytes as ngtcp2 vectors.
  size_t unsent(ngtcp2_vec* v, size_t max, size_t& total) const {
    size_t n = 0;
    total = 0;
    // Stops at max vectors, so total can fall short of end - sent; write_packets adds the FIN flag
    // only when total reaches end.
    for (uint64_t off = sent; off < end && n < max;) {
      // Maps an offset to a chunk and a position inside it. With base 0, offset 70000 is chunk 1
      // at 4464, giving a vector of up to 61072 bytes, bounded by end.
      size_t i = static_cast<size_t>((off - base) / kChunk), in = static_cast<size_t>((off - base) % kChunk);
      size_t len = static_cast<size_t>(std::min<uint64_t>(kChunk - in, end - off));
      v[n++] = {chunks[i]->data + in, len};
      total += len;
      off += len;
    }
    return n;
  }
  // Marks the half failed and wakes any waiting reader, which then returns read_err.
  void fail_read(const Error& e) {
    read = Half::Failed;
    read_err = e;
    read_sig.notify();
  }
  void fail_write(const Error& e) {
    write = Half::Failed;
    write_err = e;
    write_sig.notify();
  }
};

class EndpointImpl;
class ConnImpl;

// The handle users hold. It keeps both the connection and the stream state alive, and its
// destructor tells the connection that one handle fewer exists.
class StreamImpl final : public QuicStream {
 public:
  StreamImpl(std::shared_ptr<ConnImpl> c, std::shared_ptr<StreamState> s) : c_(std::move(c)), s_(std::move(s)) {}
  ~StreamImpl() override;

  Executor executor() const override;
  Task<Result<size_t>> read_some(base::MutBytesView buf) override;
  Task<Error> write(base::BytesView buf) override;
  void close() override;
  Task<Error> close_write() override;
  void reset() override;
  // Notifying wakes a waiter so it re-checks against the new deadline at once.
  void set_read_deadline(SteadyTime t) override {
    s_->read_deadline = t;
    s_->read_sig.notify();
  }
  void set_write_deadline(SteadyTime t) override {
    s_->write_deadline = t;
    s_->write_sig.notify();
  }
  int64_t id() const override { return s_->id; }

 private:
  std::shared_ptr<ConnImpl> c_;
  std::shared_ptr<StreamState> s_;
};

// A received datagram handed from the endpoint to its connection.
struct Packet {
  // Points into a RecvBatch's buffer; route captures the batch in the posted closure, which keeps
  // these bytes alive until on_packets has run.
  const uint8_t* data;
  size_t len;
  const sockaddr_storage* from;
  socklen_t from_len;
};

class ConnImpl final : public QuicConn, public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(std::shared_ptr<EndpointImpl> ep, bool server, const udp::endpoint& remote, PeerId expected);
  ~ConnImpl() override;

  // Before the connection is shared: sets up ngtcp2 and TLS and registers the
  // connection ids with the endpoint.
  Error init_client();
  // hd is the header of the client's first Initial; the client's source id becomes this server's
  // destination id.
  Error init_server(const ngtcp2_pkt_hd& hd);

  Executor executor() const override { return ex_; }
  void start(std::function<void(std::shared_ptr<MuxedStream>)> on_stream,
             std::function<void(Error)> on_closed) override;
  Task<Result<std::shared_ptr<MuxedStream>>> open_stream() override;
  void close() override;
  bool is_closed() const override { return closed_; }
  size_t num_streams() const override { return handles_; }
  const PeerId& remote_peer() const override { return remote_id_.peer; }
  const PublicKey& remote_public_key() const override { return remote_id_.key; }
  const Multiaddr& local_addr() const override { return local_ma_; }
  const Multiaddr& remote_addr() const override { return remote_ma_; }
  udp::endpoint remote_endpoint() const override { return remote_ep_; }
  bool outbound() const override { return !server_; }
  std::chrono::nanoseconds rtt() const override;

  // Runs a dial on the strand: sends the first flight, waits for the handshake.
  Task<Result<std::shared_ptr<QuicConn>>> run_dial(base::Context ctx);
  // Called on the strand with datagrams the endpoint routed here.
  void on_packets(const std::vector<Packet>& pkts);
  // Pins the connection through self_ and arms its timer, which can happen only once the
  // connection is shared.
  void begin_server();

  // ---- for streams (on the strand) ----
  Executor ex() const { return ex_; }
  size_t send_limit() const;
  void consumed(StreamState& s, size_t n);
  void append(StreamState& s, base::BytesView data);
  void mark_ready(StreamState& s);
  void stop_reading(StreamState& s, const Error& why);
  void shutdown_stream(StreamState& s);
  void handle_dropped(StreamState& s);
  bool closed() const { return closed_; }
  // StreamImpl's destructor uses this to choose between calling handle_dropped directly and
  // posting it to the strand.
  bool on_strand() const { return strand_.running_in_this_thread(); }

  // ---- ngtcp2 and GnuTLS callbacks, through the trampolines ----
  ngtcp2_conn* conn() const { return conn_; }
  int on_handshake_completed();
  int on_recv_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len);
  int on_acked(int64_t id, uint64_t offset, uint64_t len);
  int on_stream_open(int64_t id);
  int on_stream_close(int64_t id);
  int on_stream_reset(int64_t id);
  int on_extend_max_local_streams();
  int on_extend_max_stream_data(int64_t id);
  int on_new_connection_id(ngtcp2_cid* cid, uint8_t* token, size_t len);
  int on_remove_connection_id(const ngtcp2_cid* cid);
  int verify_peer();

 private:
  // Handshake until after_io sees the handshake done with a verified peer, Open after that, and
  // Closed once terminate runs.
  enum class Stage : uint8_t { Handshake, Open, Closed };

  Error init_common(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_pkt_hd* hd);
  std::shared_ptr<StreamState> find(int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  std::shared_ptr<MuxedStream> make_handle(std::shared_ptr<StreamState> s);
  void after_io();
  void deliver();
  void schedule_flush();
  void write_packets();
  bool send_run(const uint8_t* p, size_t len, size_t seg, const sockaddr_storage& to, socklen_t to_len);
  bool retry_blocked();
  void update_timer();
  void on_timer();
  void on_read_error(int rv);
  void on_expiry_error(int rv);
  void send_close(const ngtcp2_connection_close_error& cc);
  Error peer_close_error();
  void terminate(Error cause, Error stream_err);
  std::unique_ptr<Chunk> take_chunk();
  void give_chunk(std::unique_ptr<Chunk> c);
  void release_acked(StreamState& s);

  std::shared_ptr<EndpointImpl> ep_;
  asio::strand<Executor> strand_;
  Executor ex_;
  bool server_;
  udp::endpoint remote_ep_;
  // A sockaddr copy of remote_ep_; ngtcp2's path points at it, so it must stay at a fixed address
  // for the connection's life.
  sockaddr_storage remote_sa_{};
  socklen_t remote_sa_len_ = 0;
  PeerId expected_;
  RemoteIdentity remote_id_;
  Multiaddr local_ma_, remote_ma_;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::vector<CidKey> cids_;  // registered with the endpoint

  Stage stage_ = Stage::Handshake;
  bool closed_ = false;
  bool hs_completed_ = false;  // ngtcp2 said so; acted on after the read
  // True while this server connection counts toward the endpoint's pending handshake limit. It is
  // cleared once handshake_done or remove_conn has released the slot, so the slot is released only
  // once.
  bool counted_pending_ = false;
  // verify_err_ keeps why verify_peer rejected the certificate, for on_read_error. close_err_ goes
  // to on_closed and run_dial; stream_err_ goes to stream calls made after the close.
  Error verify_err_, close_err_, stream_err_;
  Signal hs_sig_;
  std::shared_ptr<ConnImpl> self_;  // alive until closed

  bool started_ = false;
  std::function<void(std::shared_ptr<MuxedStream>)> on_stream_;
  std::function<void(Error)> on_closed_;
  std::vector<std::shared_ptr<StreamState>> fresh_;      // opened by the peer, not handed out yet
  std::vector<std::shared_ptr<MuxedStream>> unstarted_;  // waiting for start()

  std::unordered_map<int64_t, std::shared_ptr<StreamState>> streams_;
  // Ids of streams with data or a FIN to send, served round-robin. It may still hold ids of
  // streams that are gone; write_packets skips those.
  std::deque<int64_t> ready_;
  std::atomic<size_t> handles_{0};  // read from any thread by num_streams()
  // open_stream waits here while the peer's stream limit is used up; an extended limit or
  // terminate wakes it.
  WaitList open_waiters_;
  std::vector<std::unique_ptr<Chunk>> free_chunks_;

  // Outgoing packets are built here. blocked_ entries refer to offsets into it, so write_packets
  // reuses the buffer only after retry_blocked has emptied blocked_.
  std::unique_ptr<uint8_t[]> tx_;
  struct Blocked {
    size_t off, len, seg;
    sockaddr_storage to;
    socklen_t to_len;
  };
  std::vector<Blocked> blocked_;
  // At most one flush is posted at a time, so many writes in one strand turn lead to a single
  // write_packets call.
  bool flush_posted_ = false;

  asio::steady_timer timer_;
  // timer_at_ is the time the timer is armed for, or max when it is not armed. timer_gen_ rises on
  // every re-arm and in terminate, so an older wait that still completes does nothing.
  SteadyTime timer_at_ = SteadyTime::max();
  uint64_t timer_gen_ = 0;

  friend class StreamImpl;
};

class EndpointImpl final : public Endpoint, public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(Executor ex, PrivateKey identity, Config cfg)
      : io_ex_(std::move(ex)),
        strand_(asio::make_strand(io_ex_)),
        sock_(strand_),
        cfg_(std::move(cfg)),
        identity_(std::move(identity)),
        batch_sig_(strand_) {}
  ~EndpointImpl() override {
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }

  Error init(const udp::endpoint& local);

  udp::endpoint local_endpoint() const override { return local_; }
  Multiaddr local_multiaddr() const override { return from_endpoint(local_); }
  // Only after this do Initials get accepted and version negotiation get answered; before it,
  // accept refuses every Initial.
  void listen(std::function<void(std::shared_ptr<QuicConn>)> on_accept) override {
    std::lock_guard lk(mu_);
    on_accept_ = std::move(on_accept);
    listening_ = true;
  }
  Task<Result<std::shared_ptr<QuicConn>>> dial(udp::endpoint remote, PeerId expected, base::Context ctx) override;
  void close() override;
  bool is_closed() const override { return closed_; }
  size_t num_conns() const override {
    std::lock_guard lk(mu_);
    return conns_.size();
  }

  // ---- for connections ----
  const Config& cfg() const { return cfg_; }
  Executor io_executor() const { return io_ex_; }
  gnutls_certificate_credentials_t credentials() const { return cred_; }
  const uint8_t* secret() const { return secret_.data(); }
  size_t secret_len() const { return secret_.size(); }
  const sockaddr* local_sa() const { return reinterpret_cast<const sockaddr*>(&local_sa_); }
  socklen_t local_sa_len() const { return local_sa_len_; }
  UdpIo& io() { return *io_; }
  // A later registration of the same id replaces the earlier one.
  void add_cid(const CidKey& k, const std::shared_ptr<ConnImpl>& c) {
    std::lock_guard lk(mu_);
    by_cid_[k] = c;
  }
  void remove_cid(const CidKey& k) {
    std::lock_guard lk(mu_);
    by_cid_.erase(k);
  }
  void add_conn(const std::shared_ptr<ConnImpl>& c) {
    std::lock_guard lk(mu_);
    conns_[c.get()] = c;
  }
  // Erases only id entries that still point at this connection or at nothing, so an id another
  // connection has taken stays routed. was_pending releases one pending-handshake slot.
  void remove_conn(ConnImpl* c, const std::vector<CidKey>& cids, bool was_pending) {
    std::lock_guard lk(mu_);
    conns_.erase(c);
    for (auto& k : cids) {
      auto it = by_cid_.find(k);
      if (it != by_cid_.end() && (it->second.expired() || it->second.lock().get() == c)) by_cid_.erase(it);
    }
    if (was_pending && pending_ > 0) pending_--;
  }
  // Called once by a server connection when its handshake completes, freeing a slot under
  // max_pending_handshakes.
  void handshake_done() {
    std::lock_guard lk(mu_);
    if (pending_ > 0) pending_--;
  }
  // Returns a copy so the caller can run the callback without holding mu_.
  std::function<void(std::shared_ptr<QuicConn>)> accept_handler() const {
    std::lock_guard lk(mu_);
    return on_accept_;
  }

 private:
  Task<void> recv_loop(std::shared_ptr<EndpointImpl> self);
  std::shared_ptr<RecvBatch> take_batch();
  void give_batch(RecvBatch* b);
  void route(const std::shared_ptr<RecvBatch>& batch);
  std::shared_ptr<ConnImpl> accept(const Packet& p);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const Packet& p);
  void send_stateless_reset(const ngtcp2_version_cid& vc, const Packet& p);
  void refuse(const ngtcp2_pkt_hd& hd, const Packet& p);
  bool may_answer();  // stateless answers are rate limited

  Executor io_ex_;
  // recv_loop, routing and the answer rate window run on this strand, which is separate from every
  // connection's strand.
  Executor strand_;
  udp::socket sock_;
  std::unique_ptr<UdpIo> io_;
  udp::endpoint local_;
  sockaddr_storage local_sa_{};
  socklen_t local_sa_len_ = 0;
  Config cfg_;
  PrivateKey identity_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::array<uint8_t, 32> secret_{};
  std::atomic<bool> closed_{false};

  // Guards the fields from here up to batch_waiting_, since connections call in from their own
  // strands.
  mutable std::mutex mu_;
  // Weak, so routing never keeps a connection alive; route locks each entry and treats an expired
  // one as unknown.
  std::unordered_map<CidKey, std::weak_ptr<ConnImpl>, CidHash> by_cid_;
  std::unordered_map<ConnImpl*, std::weak_ptr<ConnImpl>> conns_;
  // Server connections accepted and not yet through their handshake, checked in accept against
  // max_pending_handshakes.
  size_t pending_ = 0;
  bool listening_ = false;
  std::function<void(std::shared_ptr<QuicConn>)> on_accept_;
  // The receive batch pool: batches_out_ counts batches handed on and not yet back, capped at
  // kMaxBatchesOut; batch_waiting_ records that recv_loop wants one returned.
  std::vector<std::unique_ptr<RecvBatch>> free_batches_;
  size_t batches_out_ = 0;
  bool batch_waiting_ = false;

  // On the strand only.
  Signal batch_sig_;
  SteadyTime answer_window_{};
  int answers_in_window_ = 0;
};

// ---- trampolines: user_data is the ConnImpl ----

ConnImpl* self_of(void* user_data) { return static_cast<ConnImpl*>(user_data); }

// user_data is the ConnImpl passed as the last argument to ngtcp2_conn_client_new or
// ngtcp2_conn_server_new in init_common.
int cb_handshake_completed(ngtcp2_conn*, void* u) { return self_of(u)->on_handshake_completed(); }
int cb_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len, void* u,
                        void*) {
  return self_of(u)->on_recv_stream_data(flags, id, data, len);
}
int cb_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* u, void*) {
  return self_of(u)->on_acked(id, offset, len);
}
int cb_stream_open(ngtcp2_conn*, int64_t id, void* u) { return self_of(u)->on_stream_open(id); }
int cb_stream_close(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* u, void*) {
  return self_of(u)->on_stream_close(id);
}
int cb_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* u, void*) {
  return self_of(u)->on_stream_reset(id);
}
int cb_extend_max_local_streams(ngtcp2_conn*, uint64_t, void* u) {
  return self_of(u)->on_extend_max_local_streams();
}
int cb_extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* u, void*) {
  return self_of(u)->on_extend_max_stream_data(id);
}
int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* u) {
  return self_of(u)->on_new_connection_id(cid, token, len);
}
int cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* u) {
  return self_of(u)->on_remove_connection_id(cid);
}
void cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }
// ngtcp2's crypto helpers find the connection through ref_, which init_common stores as the GnuTLS
// session pointer.
ngtcp2_conn* cb_get_conn(ngtcp2_crypto_conn_ref* ref) { return self_of(ref->user_data)->conn(); }
// Set on the endpoint's shared credentials, so GnuTLS calls it during every handshake on both
// sides; the session pointer leads back to the ConnImpl.
int cb_verify(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return self_of(ref->user_data)->verify_peer();
}

// Servers and clients differ only in how Initials are handled; every other callback is the same.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = cb_handshake_completed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  // No stream_stop_sending: ngtcp2 calls it when *our* STOP_SENDING goes
  // out (stop_reading), not when the peer's arrives. The peer's makes ngtcp2
  // reset our sending half by itself; the flush loop then sees
  // NGTCP2_ERR_STREAM_SHUT_WR and fails the writer.
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_connection_id;
  cb.remove_connection_id = cb_remove_connection_id;
  return cb;
}

// Zero-fills the storage, then copies the endpoint's native sockaddr; len is that sockaddr's real
// size.
void to_sockaddr(const udp::endpoint& ep, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  std::memcpy(&ss, ep.data(), ep.size());
  len = static_cast<socklen_t>(ep.size());
}

// Copies no more than an endpoint can hold, so a longer length is cut to the endpoint's capacity.
udp::endpoint from_sockaddr(const sockaddr_storage& ss, socklen_t len) {
  udp::endpoint ep;
  size_t n = std::min<size_t>(len, ep.capacity());
  std::memcpy(ep.data(), &ss, n);
  ep.resize(n);
  return ep;
}

// Text for peer_close_error. For example, an application close with code 0 and no reason gives
// "application error 0".
std::string describe_close(const ngtcp2_connection_close_error& cc) {
  std::string s;
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      s = fmt::format("application error {}", cc.error_code);
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      s = "idle close";
      break;
    default:
      s = fmt::format("transport error 0x{:x}", cc.error_code);
  }
  if (cc.reason && cc.reasonlen)
    s += fmt::format(" ({})", std::string_view(reinterpret_cast<const char*>(cc.reason), cc.reasonlen));
  return s;
}

// ---- connection ----

ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> ep, bool server, const udp::endpoint& remote, PeerId expected)
    : ep_(std::move(ep)),
      strand_(asio::make_strand(ep_->io_executor())),
      ex_(strand_),
      server_(server),
      remote_ep_(remote),
      expected_(std::move(expected)),
      local_ma_(ep_->local_multiaddr()),
      remote_ma_(from_endpoint(remote)),
      hs_sig_(ex_),
      tx_(new uint8_t[kTxBuffer]),
      timer_(ex_) {
  to_sockaddr(remote, remote_sa_, remote_sa_len_);
}

// Unregisters from the endpoint only if terminate has not already done so. Streams are cleared
// before the ngtcp2 and TLS objects are freed.
ConnImpl::~ConnImpl() {
  if (!closed_) ep_->remove_conn(this, cids_, counted_pending_);
  streams_.clear();
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

// The first destination id is 18 random bytes. Our own id is kCidLen bytes, because route decodes
// short headers with that length.
Error ConnImpl::init_client() {
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  fill_random(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  fill_random(scid.data, scid.datalen);
  return init_common(dcid, scid, nullptr);
}

// accept has already counted this connection in pending_, so the flag records that the slot must
// be released later.
Error ConnImpl::init_server(const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  fill_random(scid.data, scid.datalen);
  counted_pending_ = true;
  return init_common(hd.scid, scid, &hd);
}

Error ConnImpl::init_common(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_pkt_hd* hd) {
  const Config& cfg = ep_->cfg();
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.handshake_timeout = to_ns(cfg.handshake_timeout);
  settings.max_window = cfg.max_conn_window;
  settings.max_stream_window = cfg.max_stream_window;
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // Only bidirectional streams exist: the peer may open no unidirectional ones, and each stream
  // and the connection start with the configured receive windows.
  params.initial_max_stream_data_bidi_local = cfg.stream_window;
  params.initial_max_stream_data_bidi_remote = cfg.stream_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = cfg.conn_window;
  params.initial_max_streams_bidi = cfg.max_inbound_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_ns(cfg.idle_timeout);
  params.active_connection_id_limit = 4;
  // Only servers send original_dcid and a stateless reset token. The token comes from the endpoint
  // secret and our id, exactly as send_stateless_reset derives it, so a reset needs no
  // per-connection state.
  if (hd) {
    params.original_dcid = hd->dcid;
    params.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep_->secret(), ep_->secret_len(),
                                                     &scid) != 0)
      return Error::make("quic: stateless reset token");
  }

  ngtcp2_path path{{const_cast<sockaddr*>(ep_->local_sa()), ep_->local_sa_len()},
                   {reinterpret_cast<sockaddr*>(&remote_sa_), remote_sa_len_},
                   nullptr};
  auto callbacks = make_callbacks(server_);
  // A server takes the version from the client's Initial; a client always offers QUIC v1.
  int rv = server_ ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, hd->version, &callbacks, &settings, &params,
                                            nullptr, this)
                   : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                            &params, nullptr, this);
  if (rv != 0) return base::errorf("quic: new connection: {}", ngtcp2_strerror(rv));
  // Packets reach us by our id; a client's first Initials by the id it chose.
  cids_.emplace_back(scid);
  if (hd) cids_.emplace_back(hd->dcid);
  // shared_from_this requires the connection to be owned by a shared_ptr already; dial and accept
  // create it with make_shared before calling init.
  for (auto& k : cids_) ep_->add_cid(k, shared_from_this());

  // GNUTLS_NO_TICKETS turns off session tickets, so no session resumption.
  if (int e = gnutls_init(&tls_, (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS); e < 0)
    return base::errorf("quic: tls session: {}", gnutls_strerror(e));
  int e = gnutls_priority_set_direct(tls_, kPriority, nullptr);
  if (e >= 0)
    e = server_ ? ngtcp2_crypto_gnutls_configure_server_session(tls_) : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (e >= 0) e = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, ep_->credentials());
  if (e < 0) return base::errorf("quic: tls session setup failed ({})", e);
  ref_.get_conn = cb_get_conn;
  ref_.user_data = this;
  // cb_verify and ngtcp2's crypto helpers both reach this connection through this session pointer.
  gnutls_session_set_ptr(tls_, &ref_);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  // Mandatory ALPN makes a handshake without the libp2p protocol fail.
  gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  // Servers demand a client certificate, because both sides derive the peer id from the
  // certificate.
  if (server_) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return Error();
}

// Zero before init; after that, ngtcp2's smoothed round-trip estimate.
std::chrono::nanoseconds ConnImpl::rtt() const {
  if (!conn_) return {};
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  return std::chrono::nanoseconds(st.smoothed_rtt);
}

// Runs inside the TLS handshake. The chain must yield a peer identity, and a dialer's expected id
// must match it. GnuTLS only sees the error code, so the reason is kept in verify_err_ for
// on_read_error.
int ConnImpl::verify_peer() {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(tls_, &n);
  std::vector<base::BytesView> chain;
  for (unsigned i = 0; certs && i < n; i++) chain.emplace_back(certs[i].data, certs[i].size);
  auto id = verify_chain(chain);
  if (!id) {
    verify_err_ = base::wrap("quic: peer certificate", id.error());
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // Server connections are built with an empty expected id, so only dialers check the identity.
  if (!expected_.empty() && id->peer != expected_) {
    verify_err_ = Error::wrapped(fmt::format("quic: {}: expected {}, got {}", errPeerIdMismatch.message(),
                                             expected_.to_string(), id->peer.to_string()),
                                 errPeerIdMismatch);
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  remote_id_ = std::move(*id);
  return 0;
}

// Only records completion. after_io acts on it once ngtcp2_conn_read_pkt has returned, so the
// connection is never promoted, closed or handed out inside ngtcp2's callback.
int ConnImpl::on_handshake_completed() {
  hs_completed_ = true;
  return 0;
}

// ngtcp2 asks for extra ids up to active_connection_id_limit. Each is random, of the length ngtcp2
// asks for, paired with a reset token from the endpoint secret, and registered for routing.
int ConnImpl::on_new_connection_id(ngtcp2_cid* cid, uint8_t* token, size_t len) {
  fill_random(cid->data, len);
  cid->datalen = len;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, ep_->secret(), ep_->secret_len(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  CidKey k(*cid);
  cids_.push_back(k);
  ep_->add_cid(k, shared_from_this());
  return 0;
}

int ConnImpl::on_remove_connection_id(const ngtcp2_cid* cid) {
  CidKey k(*cid);
  cids_.erase(std::remove(cids_.begin(), cids_.end(), k), cids_.end());
  ep_->remove_cid(k);
  return 0;
}

// Called for streams the peer opens; unidirectional ones are ignored because the transport
// parameters allow none. New states wait in fresh_ until deliver runs after the read.
int ConnImpl::on_stream_open(int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<StreamState>(ex_, id);
  streams_[id] = s;
  fresh_.push_back(std::move(s));
  return 0;
}

int ConnImpl::on_recv_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
  auto s = find(id);
  if (!s || s->read != StreamState::Half::Open || s->read_stopped) {
    // Nobody reads this any more: hand the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  if (len) s->rbuf.append(base::BytesView(data, len));
  // A FIN makes the half Done; readers first drain rbuf, then get errEOF.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->read = StreamState::Half::Done;
  s->read_sig.notify();
  return 0;
}

// acked only moves forward. Whole chunks below it go back to the pool, and a writer waiting on the
// send limit is woken.
int ConnImpl::on_acked(int64_t id, uint64_t offset, uint64_t len) {
  auto s = find(id);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + len);
  release_acked(*s);
  s->write_sig.notify();
  return 0;
}

// ngtcp2 forgets the stream here: the state becomes unregistered, open halves fail with
// errStreamReset, and its chunks go back to the pool. The state itself lives on while a handle
// holds it.
int ConnImpl::on_stream_close(int64_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end()) {
    auto s = it->second;
    streams_.erase(it);
    s->registered = false;
    if (s->write == StreamState::Half::Open) s->fail_write(errStreamReset);
    if (s->read == StreamState::Half::Open) s->fail_read(errStreamReset);
    while (!s->chunks.empty()) {
      give_chunk(std::move(s->chunks.front()));
      s->chunks.pop_front();
    }
  }
  // Each closed peer stream lets the peer open one more, so its number of open streams stays
  // capped at max_inbound_streams.
  if (!ngtcp2_conn_is_local_stream(conn_, id) && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  return 0;
}

int ConnImpl::on_stream_reset(int64_t id) {
  auto s = find(id);
  if (!s) return 0;
  if (s->read == StreamState::Half::Open) {
    // ngtcp2 credits what it never passed on; we credit what we still hold.
    ngtcp2_conn_extend_max_offset(conn_, s->rbuf.size());
    s->rbuf.clear(true);
    s->fail_read(errStreamReset);
  }
  return 0;
}

int ConnImpl::on_extend_max_local_streams() {
  open_waiters_.notify_all();
  return 0;
}

// Flow-control credit arrived for a blocked stream; it rejoins ready_ only if it still has
// something to send.
int ConnImpl::on_extend_max_stream_data(int64_t id) {
  auto s = find(id);
  if (s && s->blocked) {
    s->blocked = false;
    if (s->wants_send() && !s->in_ready) {
      s->in_ready = true;
      ready_.push_back(id);
    }
  }
  return 0;
}

std::unique_ptr<Chunk> ConnImpl::take_chunk() {
  if (free_chunks_.empty()) return std::make_unique<Chunk>();
  auto c = std::move(free_chunks_.back());
  free_chunks_.pop_back();
  return c;
}

// Keeps at most kFreeChunks; any other chunk is freed when c goes out of scope.
void ConnImpl::give_chunk(std::unique_ptr<Chunk> c) {
  if (free_chunks_.size() < kFreeChunks) free_chunks_.push_back(std::move(c));
}

// Frees whole chunks only. With base 0 and acked 100000, chunk 0 is freed and base becomes 65536,
// while the partly acknowledged chunk stays.
void ConnImpl::release_acked(StreamState& s) {
  while (!s.chunks.empty() && s.base + kChunk <= s.acked) {
    give_chunk(std::move(s.chunks.front()));
    s.chunks.pop_front();
    s.base += kChunk;
  }
}

size_t ConnImpl::send_limit() const { return ep_->cfg().stream_send_buffer; }

// Copies into the tail, adding a chunk whenever all held chunks are full. With base 0, end 65000
// and one chunk, 1000 bytes put 536 into chunk 0 and 464 into a new chunk 1.
void ConnImpl::append(StreamState& s, base::BytesView data) {
  while (!data.empty()) {
    size_t used = static_cast<size_t>(s.end - s.base);
    if (used == s.chunks.size() * kChunk) s.chunks.push_back(take_chunk());
    size_t in = used % kChunk;
    size_t n = std::min(kChunk - in, data.size());
    std::memcpy(s.chunks[used / kChunk]->data + in, data.data(), n);
    s.end += n;
    data = data.subspan(n);
  }
}

void ConnImpl::mark_ready(StreamState& s) {
  if (closed_) return;
  if (s.wants_send() && !s.in_ready) {
    s.in_ready = true;
    ready_.push_back(s.id);
  }
  schedule_flush();
}

// Returns read bytes to the peer as flow-control credit: on the stream only while ngtcp2 still
// knows it, always on the connection. It then flushes so the window update goes out.
void ConnImpl::consumed(StreamState& s, size_t n) {
  if (closed_ || n == 0) return;
  if (s.registered) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_flush();
}

// Drops unread data, credits it back to the connection, and fails readers with why. If the half
// was still open, it asks ngtcp2 to stop the peer sending, with code 0.
void ConnImpl::stop_reading(StreamState& s, const Error& why) {
  if (s.read == StreamState::Half::Failed) return;
  bool was_open = s.read == StreamState::Half::Open;
  size_t held = s.rbuf.size();
  s.rbuf.clear(true);
  s.read_stopped = true;
  s.fail_read(why);
  // After a close the state is still updated for readers, but ngtcp2 must not be called.
  if (closed_) return;
  if (held) ngtcp2_conn_extend_max_offset(conn_, held);
  if (s.registered && was_open) ngtcp2_conn_shutdown_stream_read(conn_, s.id, 0);
  schedule_flush();
}

void ConnImpl::shutdown_stream(StreamState& s) {
  if (!closed_ && s.registered) {
    ngtcp2_conn_shutdown_stream(conn_, s.id, 0);
    schedule_flush();
  }
}

// Nobody can read or write this stream any more. A stream still open for writing is abandoned both
// ways. One whose write half ended keeps its FIN and stops reading only if data may still arrive
// or is buffered.
void ConnImpl::handle_dropped(StreamState& s) {
  handles_--;
  if (closed_ || !s.registered) return;
  if (s.write == StreamState::Half::Open) {
    s.fail_write(errStreamReset);
    stop_reading(s, errStreamReset);
    shutdown_stream(s);
  } else if (s.read != StreamState::Half::Failed &&
             (s.read == StreamState::Half::Open || !s.rbuf.empty())) {
    stop_reading(s, errClosed);
  }
}

std::shared_ptr<MuxedStream> ConnImpl::make_handle(std::shared_ptr<StreamState> s) {
  handles_++;
  return std::make_shared<StreamImpl>(shared_from_this(), std::move(s));
}

// Only the first call counts. Streams the peer opened before start go to on_stream now, in order.
// If the connection is already closed, on_closed runs at once with the close error.
void ConnImpl::start(std::function<void(std::shared_ptr<MuxedStream>)> on_stream, std::function<void(Error)> on_closed) {
  if (started_) return;
  started_ = true;
  if (closed_) {
    if (on_closed) on_closed(close_err_);
    return;
  }
  on_stream_ = std::move(on_stream);
  on_closed_ = std::move(on_closed);
  auto waiting = std::move(unstarted_);
  unstarted_.clear();
  for (auto& st : waiting) {
    if (closed_ || !on_stream_) break;
    on_stream_(std::move(st));
  }
}

// Retries after each wake-up, because ngtcp2 returns NGTCP2_ERR_STREAM_ID_BLOCKED while the peer's
// stream limit is used up.
Task<Result<std::shared_ptr<MuxedStream>>> ConnImpl::open_stream() {
  auto keep = shared_from_this();
  for (;;) {
    if (closed_) co_return stream_err_;
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<StreamState>(ex_, id);
      streams_[id] = s;
      co_return make_handle(std::move(s));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return base::errorf("quic: open stream: {}", ngtcp2_strerror(rv));
    // No deadline applies: only a raised limit, terminate or cancellation ends the wait.
    co_await open_waiters_.wait(ex_, SteadyTime::max());
    if (co_await cancelled()) co_return errCanceled;
  }
}

// The close frame has to go out first, because terminate sets closed_ and send_close does nothing
// after that.
void ConnImpl::close() {
  if (closed_) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
  send_close(cc);
  terminate(errClosed, errClosed);
}

Task<Result<std::shared_ptr<QuicConn>>> ConnImpl::run_dial(base::Context ctx) {
  // self_ keeps the connection alive without any other owner until terminate resets it.
  self_ = shared_from_this();
  auto keep = self_;
  std::weak_ptr<ConnImpl> weak = self_;
  // The callback holds no executor: the context may let it go on a thread of
  // its own after the dial has ended and this connection's io_context is
  // gone, and a strand must not outlive its io_context.
  uint64_t token = ctx.on_done([weak] {
    auto conn = weak.lock();
    if (!conn) return;
    asio::post(conn->ex_, [weak] {
      if (auto c = weak.lock(); c && !c->closed_ && c->stage_ == Stage::Handshake) {
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
        c->send_close(cc);
        c->terminate(base::wrap("quic: dial", errCanceled), errClosed);
      }
    });
  });
  // The client's first flight goes out before any waiting; replies come in through on_packets, and
  // after_io notifies hs_sig_.
  write_packets();
  update_timer();
  // terminate also notifies hs_sig_, so the loop ends either way.
  while (!closed_ && stage_ == Stage::Handshake) {
    co_await hs_sig_.wait();
    if (co_await cancelled() && !closed_ && stage_ == Stage::Handshake) {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
      send_close(cc);
      terminate(base::wrap("quic: dial", errCanceled), errClosed);
    }
  }
  ctx.remove_callback(token);
  // Any end but Open means terminate ran, and close_err_ holds why.
  if (stage_ != Stage::Open) co_return close_err_;
  co_return std::shared_ptr<QuicConn>(keep);
}

void ConnImpl::begin_server() {
  self_ = shared_from_this();
  update_timer();
}

// All packets in the group share one timestamp. The first read error ends the connection, and the
// rest of the group is dropped.
void ConnImpl::on_packets(const std::vector<Packet>& pkts) {
  if (closed_) return;
  auto keep = shared_from_this();
  ngtcp2_tstamp ts = now_ts();
  for (const auto& p : pkts) {
    ngtcp2_path path{{const_cast<sockaddr*>(ep_->local_sa()), ep_->local_sa_len()},
                     {reinterpret_cast<sockaddr*>(const_cast<sockaddr_storage*>(p.from)), p.from_len},
                     nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, p.data, p.len, ts);
    if (rv != 0) {
      on_read_error(rv);
      return;
    }
  }
  after_io();
}

// Runs after each group of reads. It promotes a completed handshake, delivers new peer streams,
// then writes and re-arms the timer; steps re-check closed_ because callbacks may close the
// connection.
void ConnImpl::after_io() {
  if (closed_) return;
  if (hs_completed_ && stage_ == Stage::Handshake) {
    if (remote_id_.peer.empty()) {  // the peer never showed a certificate
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error(&cc, NGTCP2_CRYPTO_ERROR | 42, nullptr, 0);
      send_close(cc);
      terminate(base::wrap("quic: peer certificate", base::wrap("none presented", errBadCertificate)), errClosed);
      return;
    }
    stage_ = Stage::Open;
    const Config& cfg = ep_->cfg();
    auto idle = std::chrono::nanoseconds(cfg.idle_timeout);
    // Idle time is the smaller of ours and the peer's nonzero value, and keep-alives go every half
    // of it at most. With 30 s ours, 10 s theirs and 15 s keep_alive, keep-alives run every 5 s.
    if (auto* rp = ngtcp2_conn_get_remote_transport_params(conn_); rp && rp->max_idle_timeout > 0)
      idle = std::min(idle, std::chrono::nanoseconds(rp->max_idle_timeout));
    auto ka = std::min<std::chrono::nanoseconds>(cfg.keep_alive, idle / 2);
    if (ka.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(ka));
    // The accept callback is posted rather than called, so it runs outside after_io; it is skipped
    // if the connection closed in between.
    if (server_) {
      ep_->handshake_done();
      counted_pending_ = false;
      if (auto cb = ep_->accept_handler()) {
        asio::post(ex_, [self = shared_from_this(), cb = std::move(cb)] {
          if (!self->closed_) cb(self);
        });
      }
    } else {
      hs_sig_.notify();
    }
  }
  deliver();
  if (closed_) return;
  write_packets();
  update_timer();
}

// Hands each peer stream out once. Streams ngtcp2 has already closed are skipped, and handles wait
// in unstarted_ until start.
void ConnImpl::deliver() {
  if (fresh_.empty()) return;
  auto fresh = std::move(fresh_);
  fresh_.clear();
  for (auto& s : fresh) {
    if (closed_) return;
    if (!s->registered) continue;
    auto h = make_handle(std::move(s));
    if (started_ && on_stream_) on_stream_(std::move(h));
    else unstarted_.push_back(std::move(h));
  }
}

void ConnImpl::schedule_flush() {
  if (flush_posted_ || closed_) return;
  flush_posted_ = true;
  asio::post(ex_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    if (self->closed_) return;
    self->write_packets();
    self->update_timer();
  });
}

// On a full socket buffer the run is kept for retry_blocked by its offset in tx_. Other send
// errors drop the run and leave recovery to QUIC's loss detection. Returns false only when
// blocked.
bool ConnImpl::send_run(const uint8_t* p, size_t len, size_t seg, const sockaddr_storage& to, socklen_t to_len) {
  int e = ep_->io().send(reinterpret_cast<const sockaddr*>(&to), to_len, p, len, seg);
  if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) {
    blocked_.push_back(Blocked{static_cast<size_t>(p - tx_.get()), len, seg, to, to_len});
    return false;
  }
  return true;  // other failures count as loss
}

// Sends kept runs in order and stops at the first still blocked, so runs never overtake each
// other; returns true once none remain.
bool ConnImpl::retry_blocked() {
  while (!blocked_.empty()) {
    auto b = blocked_.front();
    int e = ep_->io().send(reinterpret_cast<const sockaddr*>(&b.to), b.to_len, tx_.get() + b.off, b.len, b.seg);
    if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) return false;
    blocked_.erase(blocked_.begin());
  }
  return true;
}

// Fills tx_ from ngtcp2, offering one ready stream per call, and groups same-size packets to one
// address into GSO runs. It stops when ngtcp2 has nothing more, when a send blocks, or when the
// send quantum is used.
void ConnImpl::write_packets() {
  if (closed_ || !retry_blocked()) return;
  const ngtcp2_tstamp ts = now_ts();
  const size_t max_size = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // With 1452-byte packets run_max is 65000 / 1452 = 44. quantum is ngtcp2's send quantum in
  // packets, at least 1.
  const size_t run_max = std::clamp<size_t>(kMaxRunBytes / max_size, 1, kMaxRun);
  size_t quantum = std::max<size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_size, 1);
  uint8_t* buf = tx_.get();
  size_t len = 0, seg = 0, npkts = 0, sent_pkts = 0;
  sockaddr_storage run_to{};
  socklen_t run_to_len = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);

  for (;;) {
    StreamState* st = nullptr;
    // Ids whose streams are gone or have nothing to send are dropped. The chosen stream stays at
    // the front of ready_ until took() or an error pops it.
    while (!ready_.empty()) {
      auto it = streams_.find(ready_.front());
      if (it != streams_.end() && it->second->wants_send()) {
        st = it->second.get();
        break;
      }
      if (it != streams_.end()) it->second->in_ready = false;
      ready_.pop_front();
    }
    ngtcp2_vec vec[16];
    size_t nvec = 0, total = 0;
    int64_t sid = -1;
    // MORE lets ngtcp2 answer NGTCP2_ERR_WRITE_MORE, so frames from several streams can share one
    // packet.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (st) {
      sid = st->id;
      nvec = st->unsent(vec, std::size(vec), total);
      // FIN goes only with vectors that reach end; if 16 vectors cannot cover all unsent bytes,
      // the FIN waits for a later call.
      if (st->fin_queued && st->sent + total == st->end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    auto nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf + len, max_size, &ndatalen, flags, sid, vec,
                                            nvec, ts);
    auto took = [&] {  // the stream's bytes (and FIN) went into the packet
      st->sent += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<size_t>(ndatalen) == total) st->fin_sent = true;
      ready_.pop_front();
      // A stream with more to send moves to the back, which gives round-robin among streams.
      if (st->wants_send()) ready_.push_back(st->id);
      else st->in_ready = false;
    };
    if (nwrite < 0) {
      if (st && (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
                 nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          // A blocked stream leaves ready_ until on_extend_max_stream_data puts it back.
          st->blocked = true;
        } else {
          // The sending half was reset (by us, or by ngtcp2 on the peer's
          // STOP_SENDING): nothing more goes out, and a writer still going
          // learns it.
          st->fin_sent = true, st->sent = st->end;
          if (st->write == StreamState::Half::Open) st->fail_write(errStreamReset);
        }
        st->in_ready = false;
        ready_.pop_front();
        continue;
      }
      // The packet still has room: ngtcp2 keeps it open, and the loop offers the next stream's
      // data into the same packet.
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        if (st && ndatalen >= 0) took();
        continue;
      }
      // Any other write error is fatal, and the connection closes with ngtcp2's error as a
      // transport error.
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, static_cast<int>(nwrite), nullptr, 0);
      send_close(cc);
      terminate(base::errorf("quic: write: {}", ngtcp2_strerror(static_cast<int>(nwrite))), {});
      return;
    }
    if (st && ndatalen >= 0) took();
    if (nwrite == 0) {  // nothing more now: congestion, pacing or flow control
      if (len) send_run(buf, len, seg, run_to, run_to_len);
      // Recording the send time lets ngtcp2 work out the next pacing deadline, which update_timer
      // picks up.
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      return;
    }
    size_t n = static_cast<size_t>(nwrite);
    bool same_path = npkts > 0 && ps.path.remote.addrlen == run_to_len &&
                     std::memcmp(ps.path.remote.addr, &run_to, run_to_len) == 0;
    // GSO needs equal segments with only the last one shorter. A packet to another address or
    // larger than seg cannot join, and neither can a shorter one when seg is above path_max.
    if (npkts > 0 && (!same_path || n > seg || (seg > path_max && n != seg))) {
      // This packet cannot join the run: send the run, start a new one with it.
      if (!send_run(buf, len, seg, run_to, run_to_len)) {
        // The old run is blocked, and the new packet already sits right after it in tx_, so it is
        // sent or queued alone and writing stops.
        std::memcpy(&run_to, ps.path.remote.addr, ps.path.remote.addrlen);
        send_run(buf + len, n, n, run_to, ps.path.remote.addrlen);
        ngtcp2_conn_update_pkt_tx_time(conn_, ts);
        return;
      }
      // The new packet moves to the front of tx_ to start the next run.
      std::memmove(buf, buf + len, n);
      len = npkts = 0;
    }
    if (npkts == 0) {
      seg = n;
      std::memcpy(&run_to, ps.path.remote.addr, ps.path.remote.addrlen);
      run_to_len = ps.path.remote.addrlen;
    }
    len += n;
    npkts++;
    sent_pkts++;
    // A run ends at run_max packets, or after a shorter packet, which has to be its last segment.
    if (npkts == run_max || n < seg) {
      bool ok = send_run(buf, len, seg, run_to, run_to_len);
      len = npkts = 0;
      if (!ok) {
        ngtcp2_conn_update_pkt_tx_time(conn_, ts);
        return;
      }
    }
    if (sent_pkts >= quantum) {
      if (len) send_run(buf, len, seg, run_to, run_to_len);
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      return;  // the timer carries on after the pacing interval
    }
  }
}

// Arms the timer for ngtcp2's next expiry, or sooner while blocked runs wait for a retry every
// kSendRetry. A time no earlier than the one already armed is ignored.
void ConnImpl::update_timer() {
  if (closed_) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
  if (!blocked_.empty())
    exp = std::min<ngtcp2_tstamp>(exp, now_ts() + to_ns(std::chrono::nanoseconds(kSendRetry)));
  if (exp == UINT64_MAX) return;
  // Converts back on steady_clock's epoch, matching now_ts.
  SteadyTime at{std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(exp))};
  if (at >= timer_at_) return;  // armed sooner already: it re-checks when it fires
  timer_at_ = at;
  uint64_t gen = ++timer_gen_;
  timer_.expires_at(at);
  // The weak pointer lets the connection go away while a wait is pending; gen discards a wait that
  // a sooner re-arm or terminate replaced.
  timer_.async_wait([weak = weak_from_this(), gen](boost::system::error_code ec) {
    if (ec) return;
    auto s = weak.lock();
    if (!s || s->timer_gen_ != gen) return;
    s->timer_at_ = SteadyTime::max();
    s->on_timer();
  });
}

// The timer may fire only for a send retry, so ngtcp2's expiry is handled only when due; then it
// writes and re-arms.
void ConnImpl::on_timer() {
  if (closed_) return;
  auto keep = shared_from_this();
  ngtcp2_tstamp ts = now_ts();
  if (ngtcp2_conn_get_expiry(conn_) <= ts) {
    if (int rv = ngtcp2_conn_handle_expiry(conn_, ts); rv != 0) {
      on_expiry_error(rv);
      return;
    }
  }
  write_packets();
  update_timer();
}

Error ConnImpl::peer_close_error() {
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn_, &cc);
  if (stage_ == Stage::Handshake)
    return Error::wrapped(fmt::format("quic: handshake refused by peer: {}: {}", errConnRefused.message(),
                                      describe_close(cc)),
                          errConnRefused);
  return Error::wrapped(
      fmt::format("quic: connection closed by peer: {}: {}", errConnReset.message(), describe_close(cc)),
      errConnReset);
}

// Peer closed (draining or dropped): end without sending anything. TLS failure: send the alert and
// prefer verify_err_ as the reason. Anything else: close with ngtcp2's error, give errProtocol to
// the connection and errConnReset to streams.
void ConnImpl::on_read_error(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
    case NGTCP2_ERR_DROP_CONN: {
      Error e = peer_close_error();
      terminate(e, e);
      return;
    }
    case NGTCP2_ERR_CRYPTO: {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
      send_close(cc);
      Error e = verify_err_ ? verify_err_
                            : base::errorf("quic: TLS handshake failed (alert {})", ngtcp2_conn_get_tls_alert(conn_));
      terminate(e, e);
      return;
    }
    default: {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
      send_close(cc);
      Error e = Error::wrapped(fmt::format("quic: {}: {}", errProtocol.message(), ngtcp2_strerror(rv)), errProtocol);
      terminate(e, Error::wrapped(fmt::format("{}: {}", errConnReset.message(), e.message()), errConnReset));
    }
  }
}

// Idle and handshake timeouts end the connection without sending a close frame; other expiry
// errors send one.
void ConnImpl::on_expiry_error(int rv) {
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    Error e = base::wrap("quic", errIdleTimeout);
    terminate(e, Error::wrapped(fmt::format("{}: {}", errConnReset.message(), e.message()), errConnReset));
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    Error e = base::wrap("quic: handshake", errDialTimeout);
    terminate(e, e);
    return;
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  send_close(cc);
  Error e = base::errorf("quic: {}", ngtcp2_strerror(rv));
  terminate(e, Error::wrapped(fmt::format("{}: {}", errConnReset.message(), e.message()), errConnReset));
}

// Writes one CONNECTION_CLOSE and sends it straight to the socket, past blocked_. Nothing is sent
// after terminate or while ngtcp2 is already closing or draining.
void ConnImpl::send_close(const ngtcp2_connection_close_error& cc) {
  if (closed_ || !conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_))
    return;
  uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &cc, now_ts());
  if (n > 0) ep_->io().send(ps.path.remote.addr, ps.path.remote.addrlen, buf, static_cast<size_t>(n), 0);
}

// The one place a connection ends, and it runs once. Every stream fails with stream_err, which
// defaults to errConnReset wrapping cause. It then leaves the endpoint's tables, wakes open_stream
// and run_dial, calls on_closed and drops self_.
void ConnImpl::terminate(Error cause, Error stream_err) {
  if (closed_) return;
  // Holds the connection while on_closed and self_.reset() may drop its last other owners.
  auto keep = shared_from_this();
  closed_ = true;
  stage_ = Stage::Closed;
  if (!stream_err) stream_err = Error::wrapped(fmt::format("{}: {}", errConnReset.message(), cause.message()), errConnReset);
  close_err_ = cause;
  stream_err_ = stream_err;
  // A timer wait already queued sees the new generation and does nothing.
  timer_gen_++;
  timer_.cancel();
  ep_->remove_conn(this, cids_, counted_pending_);
  counted_pending_ = false;
  auto streams = std::move(streams_);
  streams_.clear();
  ready_.clear();
  blocked_.clear();
  for (auto& [id, s] : streams) {
    s->registered = false;
    if (s->write == StreamState::Half::Open) s->fail_write(stream_err_);
    if (s->read == StreamState::Half::Open) s->fail_read(stream_err_);
    s->chunks.clear();
  }
  fresh_.clear();
  auto unstarted = std::move(unstarted_);
  unstarted_.clear();
  open_waiters_.notify_all();
  hs_sig_.notify();
  on_stream_ = nullptr;
  // The callback is moved out before it runs, so it cannot run twice.
  auto cb = std::move(on_closed_);
  on_closed_ = nullptr;
  if (cb) cb(close_err_);
  self_.reset();
}

// ---- stream handle ----

StreamImpl::~StreamImpl() {
  if (c_->on_strand()) {
    c_->handle_dropped(*s_);
    return;
  }
  // Dropped elsewhere: the connection's state is only touched on its strand.
  auto ex = c_->ex();
  asio::post(ex, [c = std::move(c_), s = std::move(s_)] { c->handle_dropped(*s); });
}

Executor StreamImpl::executor() const { return c_->ex(); }

// Failure wins over buffered data, then the deadline; buffered data is returned before a FIN turns
// into errEOF.
Task<Result<size_t>> StreamImpl::read_some(base::MutBytesView buf) {
  auto keep_c = c_;
  auto s = s_;
  for (;;) {
    if (s->read == StreamState::Half::Failed) co_return s->read_err;
    if (Clock::now() >= s->read_deadline) co_return errDeadline;
    if (!s->rbuf.empty()) {
      size_t n = s->rbuf.read(buf);
      c_->consumed(*s, n);
      co_return n;
    }
    if (s->read == StreamState::Half::Done) co_return errEOF;
    // Woken by new data, a FIN, a failure or a deadline change.
    co_await s->read_sig.wait(s->read_deadline);
    if (co_await cancelled()) co_return errCanceled;
  }
}

// Buffers as much as fits under send_limit counted from acked, so unacknowledged bytes count, and
// returns once all of buf is buffered, not sent. With a 1 MiB limit and 900 KiB held, it takes 124
// KiB, then waits for acknowledgements.
Task<Error> StreamImpl::write(base::BytesView buf) {
  auto keep_c = c_;
  auto s = s_;
  const size_t limit = c_->send_limit();
  size_t off = 0;
  for (;;) {
    if (s->write == StreamState::Half::Failed) co_return s->write_err;
    if (s->write == StreamState::Half::Done) co_return errClosed;
    if (c_->closed()) co_return c_->stream_err_;
    if (Clock::now() >= s->write_deadline) co_return errDeadline;
    if (off == buf.size()) co_return Error();
    uint64_t held = s->end - s->acked;
    if (held < limit) {
      size_t n = std::min<size_t>(static_cast<size_t>(limit - held), buf.size() - off);
      c_->append(*s, buf.subspan(off, n));
      off += n;
      c_->mark_ready(*s);
      continue;
    }
    co_await s->write_sig.wait(s->write_deadline);
    if (co_await cancelled()) co_return errCanceled;
  }
}

Task<Error> StreamImpl::close_write() {
  if (s_->write == StreamState::Half::Failed) co_return s_->write_err;
  if (s_->write == StreamState::Half::Done) co_return Error();
  s_->write = StreamState::Half::Done;
  s_->fin_queued = true;
  s_->write_sig.notify();
  c_->mark_ready(*s_);
  co_return Error();
}

// Queues a FIN and stops reading. Unlike reset, data already buffered for sending still goes out.
void StreamImpl::close() {
  if (s_->write == StreamState::Half::Open) {
    s_->write = StreamState::Half::Done;
    s_->fin_queued = true;
    s_->write_sig.notify();
    c_->mark_ready(*s_);
  }
  c_->stop_reading(*s_, errClosed);
}

// A reset aborts the halves still open; data that already ended with a FIN
// stays readable.
void StreamImpl::reset() {
  if (s_->write == StreamState::Half::Open) s_->fail_write(errStreamReset);
  if (s_->read == StreamState::Half::Open) c_->stop_reading(*s_, errStreamReset);
  c_->shutdown_stream(*s_);
}

// ---- endpoint ----

Error EndpointImpl::init(const udp::endpoint& local) {
  boost::system::error_code ec;
  sock_.open(local.protocol(), ec);
  // A fixed port may be taken again at once after a restart. (Not for port 0:
  // Linux would then hand out ports that other such sockets still hold.)
  if (!ec && local.port() != 0) sock_.set_option(udp::socket::reuse_address(true), ec);
  if (!ec && local.address().is_v6()) sock_.set_option(asio::ip::v6_only(true), ec);
  if (!ec) sock_.bind(local, ec);
  if (!ec) sock_.non_blocking(true, ec);
  if (ec) return base::errorf("quic: listen {}:{}: {}", local.address().to_string(), local.port(), ec.message());
  // Bigger socket buffers ride out bursts (the kernel caps what it grants).
  sock_.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ec);
  sock_.set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024), ec);
  local_ = sock_.local_endpoint(ec);
  if (ec) return base::errorf("quic: local address: {}", ec.message());
  to_sockaddr(local_, local_sa_, local_sa_len_);
  // UdpIo works on the same native socket: recv_loop reads through it and uses the asio socket
  // only to wait for readability.
  io_ = std::make_unique<UdpIo>(sock_.native_handle(), cfg_.segmentation_offload);
  // The secret keys every stateless reset token; it is drawn per endpoint, so tokens differ after
  // each init.
  if (int rv = gnutls_rnd(GNUTLS_RND_KEY, secret_.data(), secret_.size()); rv < 0)
    return base::errorf("quic: secret: {}", gnutls_strerror(rv));

  auto cert = make_certificate(identity_);
  if (!cert) return base::wrap("quic: certificate", cert.error());
  if (int rv = gnutls_certificate_allocate_credentials(&cred_); rv < 0)
    return base::errorf("quic: credentials: {}", gnutls_strerror(rv));
  gnutls_datum_t c{cert->cert_der.data(), static_cast<unsigned>(cert->cert_der.size())};
  gnutls_datum_t k{cert->key_der.data(), static_cast<unsigned>(cert->key_der.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem2(cred_, &c, &k, GNUTLS_X509_FMT_DER, nullptr, 0); rv < 0)
    return base::errorf("quic: credentials: {}", gnutls_strerror(rv));
  // The verify function lives on the credentials, so every session using them calls cb_verify.
  gnutls_certificate_set_verify_function(cred_, cb_verify);

  asio::co_spawn(strand_, recv_loop(shared_from_this()), asio::detached);
  return Error();
}

Task<Result<std::shared_ptr<QuicConn>>> EndpointImpl::dial(udp::endpoint remote, PeerId expected, base::Context ctx) {
  if (closed_) co_return base::wrap("quic: dial", errClosed);
  if (ctx.done()) co_return base::wrap("quic: dial", errCanceled);
  // The socket is bound to one family (IPv6 sockets are v6-only), so it can reach only remotes of
  // that family.
  if (remote.protocol() != local_.protocol())
    co_return base::errorf("quic: dial {}: the endpoint is {}", remote.address().to_string(),
                           local_.address().is_v4() ? "IPv4" : "IPv6");
  auto c = std::make_shared<ConnImpl>(shared_from_this(), false, remote, std::move(expected));
  // The connection is registered before init, so even a failed init leaves it in conns_ until its
  // destructor unregisters it.
  add_conn(c);
  if (auto e = c->init_client()) co_return e;
  // run_dial runs on the connection's strand, and the caller awaits its result from its own
  // executor.
  co_return co_await asio::co_spawn(c->ex(), c->run_dial(std::move(ctx)), asio::use_awaitable);
}

// Only the first call acts. Connections are closed on their own strands, and the socket is
// cancelled on the endpoint's strand so recv_loop's wait ends.
void EndpointImpl::close() {
  if (closed_.exchange(true)) return;
  std::vector<std::shared_ptr<ConnImpl>> conns;
  {
    std::lock_guard lk(mu_);
    listening_ = false;
    on_accept_ = nullptr;
    for (auto& [p, w] : conns_)
      if (auto c = w.lock()) conns.push_back(std::move(c));
  }
  for (auto& c : conns) asio::post(c->ex(), [c] { c->close(); });
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->sock_.cancel(ec);
    self->batch_sig_.notify();
  });
}

// At most kMaxBatchesOut batches may be out at once; past that it records that recv_loop waits and
// returns null. The deleter returns the batch to the pool once the last posted closure drops it.
std::shared_ptr<RecvBatch> EndpointImpl::take_batch() {
  std::unique_ptr<RecvBatch> b;
  {
    std::lock_guard lk(mu_);
    if (batches_out_ >= kMaxBatchesOut) {
      batch_waiting_ = true;
      return nullptr;
    }
    batches_out_++;
    if (!free_batches_.empty()) {
      b = std::move(free_batches_.back());
      free_batches_.pop_back();
    }
  }
  if (!b) b = std::make_unique<RecvBatch>();
  return std::shared_ptr<RecvBatch>(b.release(), [weak = weak_from_this()](RecvBatch* p) {
    if (auto e = weak.lock()) e->give_batch(p);
    else delete p;
  });
}

void EndpointImpl::give_batch(RecvBatch* b) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    batches_out_--;
    free_batches_.emplace_back(b);
    wake = std::exchange(batch_waiting_, false);
  }
  // Wakes recv_loop only when it recorded that it was waiting for a batch.
  if (wake) asio::post(strand_, [self = shared_from_this()] { self->batch_sig_.notify(); });
}

// Reads until closed. Without a batch it waits up to 50 ms for one to come back; on an empty read
// it waits for readability. A cancelled wait or a bad descriptor ends the loop.
Task<void> EndpointImpl::recv_loop(std::shared_ptr<EndpointImpl> self) {
  for (int round = 0; !closed_; round++) {
    auto batch = take_batch();
    if (!batch) {  // connections are behind: let them catch up
      co_await batch_sig_.wait(Clock::now() + std::chrono::milliseconds(50));
      continue;
    }
    int n = io_->receive(*batch);
    if (n == 0) {
      batch.reset();
      boost::system::error_code ec;
      co_await sock_.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;
    }
    if (n > 0) route(batch);
    if (n == -EBADF) break;
    // (other errors, such as an ICMP port unreachable, are per datagram: read on)
    if (round % 16 == 15) co_await asio::post(strand_, asio::use_awaitable);  // let the strand's other work in
  }
}

// Splits messages into GSO segments, finds each packet's connection by destination id, and groups
// packets per connection, so each connection gets one post with its packets in arrival order. Each
// post captures the batch, keeping its buffers alive.
void EndpointImpl::route(const std::shared_ptr<RecvBatch>& batch) {
  std::vector<std::pair<std::shared_ptr<ConnImpl>, std::vector<Packet>>> groups;
  for (size_t i = 0; i < batch->count; i++) {
    const auto& m = batch->msgs[i];
    // A segment size of 0 means the message is a single datagram.
    size_t seg = m.segment ? m.segment : m.len;
    for (size_t off = 0; off < m.len; off += seg) {
      Packet p{m.data + off, std::min(seg, m.len - off), &m.from, m.from_len};
      ngtcp2_version_cid vc;
      // kCidLen tells the decoder how long short-header destination ids are, which is why all our
      // ids have that length.
      int rv = ngtcp2_pkt_decode_version_cid(&vc, p.data, p.len, kCidLen);
      if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        send_version_negotiation(vc, p);
        continue;
      }
      if (rv != 0) continue;
      std::shared_ptr<ConnImpl> c;
      {
        std::lock_guard lk(mu_);
        auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen));
        if (it != by_cid_.end()) c = it->second.lock();
      }
      if (!c) {
        // For unknown ids, a long-header packet may start a new connection, and a short-header one
        // gets a stateless reset.
        if (p.data[0] & 0x80) c = accept(p);
        else send_stateless_reset(vc, p);
        if (!c) continue;
      }
      auto g = std::find_if(groups.begin(), groups.end(), [&](auto& x) { return x.first == c; });
      if (g == groups.end()) {
        groups.emplace_back(c, std::vector<Packet>{});
        g = groups.end() - 1;
      }
      g->second.push_back(p);
    }
  }
  for (auto& [c, pkts] : groups) {
    auto ex = c->ex();
    asio::post(ex, [c = std::move(c), pkts = std::move(pkts), batch] { c->on_packets(pkts); });
  }
}

// Only Initial packets start connections, and only while listening, under max_pending_handshakes,
// and past the allow_inbound filter; any other Initial gets CONNECTION_REFUSED.
std::shared_ptr<ConnImpl> EndpointImpl::accept(const Packet& p) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, p.data, p.len) != 0 || hd.type != NGTCP2_PKT_INITIAL) return nullptr;
  auto remote = from_sockaddr(*p.from, p.from_len);
  bool take;
  {
    std::lock_guard lk(mu_);
    take = listening_ && !closed_ && pending_ < cfg_.max_pending_handshakes;
  }
  if (take && cfg_.allow_inbound) take = cfg_.allow_inbound(local_, remote);
  if (!take) {
    refuse(hd, p);
    return nullptr;
  }
  auto c = std::make_shared<ConnImpl>(shared_from_this(), true, remote, PeerId());
  {
    std::lock_guard lk(mu_);
    pending_++;
  }
  add_conn(c);
  if (auto e = c->init_server(hd)) return nullptr;
  // Posted before route posts this packet's on_packets, so self_ and the timer are in place when
  // the Initial is read on the strand.
  asio::post(c->ex(), [c] { c->begin_server(); });
  return c;
}

void EndpointImpl::send_version_negotiation(const ngtcp2_version_cid& vc, const Packet& p) {
  if (p.len < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;  // only for what could be a client's first packet
  {
    std::lock_guard lk(mu_);
    if (!listening_) return;
  }
  uint8_t buf[256];
  uint32_t versions[] = {0x1a2a3a4au, NGTCP2_PROTO_VER_V1};  // a reserved one, then ours
  uint8_t unused;
  fill_random(&unused, 1);
  auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
                                                versions, std::size(versions));
  if (n > 0)
    io_->send(reinterpret_cast<const sockaddr*>(p.from), p.from_len, buf, static_cast<size_t>(n), 0);
}

// Counts answers in fixed one-second windows; the 101st answer within a window is refused.
bool EndpointImpl::may_answer() {
  auto now = Clock::now();
  if (now - answer_window_ >= std::chrono::seconds(1)) {
    answer_window_ = now;
    answers_in_window_ = 0;
  }
  return ++answers_in_window_ <= kMaxAnswersPerSecond;
}

void EndpointImpl::refuse(const ngtcp2_pkt_hd& hd, const Packet& p) {
  if (!may_answer()) return;
  uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  auto n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid,
                                                NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0)
    io_->send(reinterpret_cast<const sockaddr*>(p.from), p.from_len, buf, static_cast<size_t>(n), 0);
}

void EndpointImpl::send_stateless_reset(const ngtcp2_version_cid& vc, const Packet& p) {
  // Shorter than what it answers (so two endpoints cannot loop), and long
  // enough to pass for a short-header packet.
  constexpr size_t kMin = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  // Only ids of our length can be ours, and only those get a reset.
  if (p.len <= kMin || vc.dcidlen != kCidLen || !may_answer()) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret_.data(), secret_.size(), &cid) != 0) return;
  // The reset is at most 43 bytes and always one byte shorter than the packet. A 30-byte packet
  // gets 29 bytes, with randlen 29 - 1 - 16 = 12.
  size_t randlen = std::min<size_t>(p.len - 1, 43) - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  uint8_t rand[64];
  fill_random(rand, randlen);
  uint8_t buf[64];
  auto n = ngtcp2_pkt_write_stateless_reset(buf, sizeof buf, token, rand, randlen);
  if (n > 0)
    io_->send(reinterpret_cast<const sockaddr*>(p.from), p.from_len, buf, static_cast<size_t>(n), 0);
}


}  // namespace

// ---- multiaddr forms ----

std::optional<udp::endpoint> to_endpoint(const Multiaddr& a) {
  // Reads only the first three components: ip4 or ip6, a two-byte big-endian udp port, then
  // quic-v1. Any later components are ignored here.
  const auto& c = a.components();
  if (c.size() < 3 || c[1].proto != Proto::udp || c[1].value.size() != 2 || c[2].proto != Proto::quic_v1)
    return std::nullopt;
  // Big-endian: bytes 0x11 0x51 give port 4433.
  uint16_t port = static_cast<uint16_t>(c[1].value[0] << 8 | c[1].value[1]);
  if (c[0].proto == Proto::ip4 && c[0].value.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    return udp::endpoint(asio::ip::address_v4(b), port);
  }
  if (c[0].proto == Proto::ip6 && c[0].value.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    return udp::endpoint(asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

Multiaddr from_endpoint(const udp::endpoint& ep) {
  uint16_t port = ep.port();
  return ip_multiaddr(ep.address())
      .with(Component{Proto::udp, base::Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}})
      .with(Component{Proto::quic_v1, {}});
}

// Allows exactly one trailing p2p component after the three address components.
bool can_dial(const Multiaddr& a) {
  const auto& c = a.components();
  if (!to_endpoint(a)) return false;
  return c.size() == 3 || (c.size() == 4 && c[3].proto == Proto::p2p);
}

namespace {

// What make() hands out: connections hold the endpoint itself, so dropping the
// last handle can close it.
class EndpointHandle final : public Endpoint {
 public:
  explicit EndpointHandle(std::shared_ptr<EndpointImpl> impl) : impl_(std::move(impl)) {}
  // Dropping the handle closes the endpoint, even though connections still hold EndpointImpl
  // itself.
  ~EndpointHandle() override { impl_->close(); }
  udp::endpoint local_endpoint() const override { return impl_->local_endpoint(); }
  Multiaddr local_multiaddr() const override { return impl_->local_multiaddr(); }
  void listen(std::function<void(std::shared_ptr<QuicConn>)> on_accept) override { impl_->listen(std::move(on_accept)); }
  Task<Result<std::shared_ptr<QuicConn>>> dial(udp::endpoint remote, PeerId expected, base::Context ctx) override {
    return impl_->dial(remote, std::move(expected), std::move(ctx));
  }
  void close() override { impl_->close(); }
  bool is_closed() const override { return impl_->is_closed(); }
  size_t num_conns() const override { return impl_->num_conns(); }

 private:
  std::shared_ptr<EndpointImpl> impl_;
};

}  // namespace

// A failed init closes the endpoint before it is dropped; on success the caller gets the handle,
// and destroying it closes the endpoint.
base::Result<std::shared_ptr<Endpoint>> Endpoint::make(Executor ex, const udp::endpoint& local,
                                                       const PrivateKey& identity, Config cfg) {
  auto ep = std::make_shared<EndpointImpl>(std::move(ex), identity, std::move(cfg));
  if (auto e = ep->init(local)) {
    ep->close();
    return e;
  }
  return std::shared_ptr<Endpoint>(std::make_shared<EndpointHandle>(std::move(ep)));
}

}  // namespace p2p::quic
