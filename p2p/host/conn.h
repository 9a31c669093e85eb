// The host's connection and stream: a secured, multiplexed connection with what
// the host keeps about it, and a negotiated stream that counts its bytes.
// Internal to p2p/host.
#pragma once

#include <boost/asio/dispatch.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "p2p/core/host.h"
#include "p2p/core/muxer.h"
#include "p2p/core/signal.h"
#include "p2p/host/bandwidth.h"
#include "p2p/host/rcmgr.h"
#include "p2p/noise/noise.h"
#include "p2p/relay/circuit.h"
#include "p2p/yamux/yamux.h"

namespace p2p::host {

class ConnImpl final : public Conn, public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(uint64_t id, std::shared_ptr<MuxedConn> mux, PeerId peer, PublicKey key, Multiaddr local,
           Multiaddr remote, Direction dir, bool limited = false)
      : id_(id),
        mux_(std::move(mux)),
        peer_(std::move(peer)),
        key_(std::move(key)),
        local_(std::move(local)),
        remote_(std::move(remote)),
        dir_(dir),
        limited_(limited),
        relayed_(relay::is_relay_addr(remote_)),
        opened_(std::chrono::system_clock::now()),
        identified_sig_(mux_->executor()) {}

  uint64_t id() const override { return id_; }
  const PeerId& remote_peer() const override { return peer_; }
  const PublicKey& remote_public_key() const override { return key_; }
  const Multiaddr& local_addr() const override { return local_; }
  const Multiaddr& remote_addr() const override { return remote_; }
  Direction direction() const override { return dir_; }
  std::chrono::system_clock::time_point opened() const override { return opened_; }
  // QUIC secures and multiplexes by itself (a circuit over a QUIC relay
  // connection is upgraded like any other).
  bool is_quic() const { return !relayed_ && remote_.has(Proto::quic_v1); }
  std::string security() const override { return is_quic() ? std::string() : std::string(noise::kProtocolId); }
  std::string muxer() const override { return is_quic() ? std::string() : std::string(yamux::kProtocolId); }
  bool limited() const override { return limited_; }
  // Through a relay ("/p2p-circuit" in the remote address).
  bool relayed() const { return relayed_; }
  size_t num_streams() const override { return mux_->num_streams(); }
  Executor executor() const override { return mux_->executor(); }
  bool is_closed() const override { return closed_.load(); }
  void close() override {
    asio::dispatch(mux_->executor(), [m = mux_] { m->close(); });
  }

  std::shared_ptr<MuxedConn> mux() const { return mux_; }
  void mark_closed() { closed_ = true; }

  // Released when the connection leaves the host's list.
  std::optional<ConnScope> scope;

  // On the connection's executor.
  bool identified = false;
  Signal& identified_sig() { return identified_sig_; }

 private:
  uint64_t id_;
  std::shared_ptr<MuxedConn> mux_;
  PeerId peer_;
  PublicKey key_;
  Multiaddr local_, remote_;
  Direction dir_;
  bool limited_, relayed_;
  std::chrono::system_clock::time_point opened_;
  std::atomic<bool> closed_{false};
  Signal identified_sig_;
};

class StreamImpl final : public Stream {
 public:
  StreamImpl(std::shared_ptr<MuxedStream> s, std::string proto, std::shared_ptr<ConnImpl> c, Direction d,
             std::optional<StreamScope> scope, std::shared_ptr<BandwidthCounter> bw)
      : s_(std::move(s)), proto_(std::move(proto)), conn_(std::move(c)), dir_(d), scope_(std::move(scope)),
        bw_(std::move(bw)) {}
  // The muxer's stream belongs to its connection's executor: its last
  // reference is let go there, wherever this one is dropped.
  ~StreamImpl() override {
    if (!s_) return;
    Executor ex = s_->executor();
    boost::asio::dispatch(ex, [s = std::move(s_)]() mutable { s.reset(); });
  }
  Executor executor() const override { return s_->executor(); }
  Task<base::Result<size_t>> read_some(base::MutBytesView b) override {
    auto r = co_await s_->read_some(b);
    if (r) bw_->log_recv(*r, proto_, conn_->remote_peer());
    co_return r;
  }
  Task<base::Error> write(base::BytesView b) override {
    auto e = co_await s_->write(b);
    if (!e) bw_->log_sent(b.size(), proto_, conn_->remote_peer());
    co_return e;
  }
  void close() override { s_->close(); }
  Task<base::Error> close_write() override { return s_->close_write(); }
  void reset() override { s_->reset(); }
  void set_read_deadline(base::SteadyTime t) override { s_->set_read_deadline(t); }
  void set_write_deadline(base::SteadyTime t) override { s_->set_write_deadline(t); }
  const std::string& protocol() const override { return proto_; }
  std::shared_ptr<Conn> conn() const override { return conn_; }
  Direction direction() const override { return dir_; }

 private:
  std::shared_ptr<MuxedStream> s_;
  std::string proto_;
  std::shared_ptr<ConnImpl> conn_;
  Direction dir_;
  std::optional<StreamScope> scope_;
  std::shared_ptr<BandwidthCounter> bw_;
};

}  // namespace p2p::host
