#include "p2p/host/tcp_transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>

#include "p2p/core/errors.h"
#include "p2p/transport/tcp.h"

namespace p2p::host {

using base::Error;
using base::Result;

Result<Multiaddr> TcpTransport::listen(const asio::ip::tcp::endpoint& ep) {
  auto acc = std::make_unique<asio::ip::tcp::acceptor>(asio::make_strand(env_.ioc));
  boost::system::error_code ec;
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  // Without port sharing (a system that lacks it) dials just use fresh ports.
  if (!ec && env_.cfg.tcp_reuse_port) (void)tcp::set_reuse_port(*acc);
  if (!ec && ep.address().is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return tcp::map_error(ec);
  listen_eps_.push_back(acc->local_endpoint());
  acceptors_.push_back(std::move(acc));
  return tcp::from_endpoint(listen_eps_.back());
}

void TcpTransport::start() {
  for (auto& acc : acceptors_) asio::co_spawn(acc->get_executor(), accept_loop(acc.get()), asio::detached);
}

void TcpTransport::close() {
  std::promise<void> done;
  asio::post(env_.ioc, [this, &done] {
    for (auto& a : acceptors_)
      asio::dispatch(a->get_executor(), [acc = a.get()] {
        boost::system::error_code ec;
        acc->close(ec);
      });
    done.set_value();
  });
  done.get_future().wait();
}

Task<void> TcpTransport::accept_loop(asio::ip::tcp::acceptor* acc) {
  const auto& cfg = env_.cfg;
  for (;;) {
    boost::system::error_code ec;
    auto strand = asio::make_strand(env_.pool.next_lane());
    auto sock = co_await acc->async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || env_.closed()) co_return;
      continue;
    }
    if (cfg.gater) {
      boost::system::error_code e1, e2;
      auto l = sock.local_endpoint(e1);
      auto r = sock.remote_endpoint(e2);
      if (e1 || e2 || !cfg.gater->intercept_accept(ConnAddrs{tcp::from_endpoint(l), tcp::from_endpoint(r)})) {
        sock.close(e1);
        continue;
      }
    }
    std::optional<ConnScope> scope;
    if (cfg.rcmgr) {
      scope = co_await inbound_scope(acc);
      if (!scope) co_return;  // closing
    }
    asio::co_spawn(strand, upgrade_inbound(std::move(sock), std::move(scope)), asio::detached);
  }
}

// While no inbound connection can be had, this listener accepts nothing more:
// the connection just accepted waits here and later dials wait in the
// kernel's backlog, in the order they came, until a connection ends or a
// handshake gives its slot back. Refusing instead would let peers still in
// their handshakes (strangers, for all we know yet) turn away a peer the
// inbound reserve is kept for. Empty once the host is closing.
Task<std::optional<ConnScope>> TcpTransport::inbound_scope(asio::ip::tcp::acceptor* acc) {
  auto sc = env_.cfg.rcmgr->open_connection(Direction::inbound, true);
  if (sc) co_return std::move(*sc);
  asio::steady_timer wait(acc->get_executor());
  for (;;) {
    if (env_.closed() || !acc->is_open()) co_return std::nullopt;
    wait.expires_after(kInboundSlotPoll);
    boost::system::error_code ec;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    sc = env_.cfg.rcmgr->open_connection(Direction::inbound, true);
    if (sc) co_return std::move(*sc);
  }
}

Task<void> TcpTransport::upgrade_inbound(asio::ip::tcp::socket sock, std::optional<ConnScope> scope) {
  auto raw = std::make_unique<tcp::TcpStream>(std::move(sock));
  UpgradeArgs a;
  a.dir = Direction::inbound;
  a.client = false;
  a.local = raw->local_addr();
  a.remote = raw->remote_addr();
  a.scope = std::move(scope);
  (void)co_await upgrader_.upgrade(std::move(raw), std::move(a), SteadyClock::now() + env_.cfg.negotiation_timeout,
                                   base::Context::background());
}

// The bound endpoint of a TCP listener that can reach `to`: of its family,
// and on a loopback address only for a loopback destination.
std::optional<asio::ip::tcp::endpoint> TcpTransport::listener_for(const asio::ip::tcp::endpoint& to) const {
  std::optional<asio::ip::tcp::endpoint> best;
  for (const auto& ep : listen_eps_) {
    const auto& a = ep.address();
    if (a.is_v6() != to.address().is_v6() || (a.is_loopback() && !to.address().is_loopback())) continue;
    if (a.is_unspecified()) return ep;
    if (!best) best = ep;
  }
  return best;
}

Task<Result<std::shared_ptr<ConnImpl>>> TcpTransport::dial(base::Context ctx, PeerId peer, Multiaddr addr,
                                                           bool client, PortUse use) {
  co_return co_await asio::co_spawn(asio::make_strand(env_.pool.next_lane()),
                                    dial_on(std::move(ctx), std::move(peer), std::move(addr), client, use),
                                    asio::use_awaitable);
}

// On the new connection's strand.
Task<Result<std::shared_ptr<ConnImpl>>> TcpTransport::dial_on(base::Context ctx, PeerId peer, Multiaddr addr,
                                                              bool client, PortUse use) {
  auto ex = co_await asio::this_coro::executor;
  auto deadline = bounded_deadline(env_.cfg.dial_timeout, ctx);
  auto ep = tcp::to_endpoint(addr);
  auto from = use == PortUse::fresh ? std::nullopt : listener_for(*ep);
  if (use == PortUse::listener_only && !from) co_return Error::make("no TCP listener to dial from");
  std::optional<ConnScope> scope;
  if (env_.cfg.rcmgr) {
    auto sc = env_.cfg.rcmgr->open_connection(Direction::outbound, true, peer);
    if (!sc) co_return sc.error();
    scope = std::move(*sc);
  }
  asio::ip::tcp::socket sock(ex);
  // The socket object is watched through a small stream wrapper for the deadline.
  struct SockCloser final : ByteStream {
    explicit SockCloser(asio::ip::tcp::socket& s) : s(s) {}
    Executor executor() const override { return s.get_executor(); }
    Task<Result<size_t>> read_some(base::MutBytesView) override { co_return errClosed; }
    Task<Error> write(base::BytesView) override { co_return errClosed; }
    void close() override {
      boost::system::error_code ec;
      s.close(ec);
    }
    asio::ip::tcp::socket& s;
  } closer(sock);
  std::unique_ptr<tcp::TcpStream> raw;
  {
    UpgradeGuard guard(ex, deadline, ctx);
    guard.watch(&closer);
    // From the listener's port first when asked; a port that cannot be had
    // (or a connection to this peer already using it) falls back to a fresh one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool bind_listener = attempt == 0 && from.has_value();
      boost::system::error_code ec;
      if (sock.is_open()) sock.close(ec);
      sock.open(ep->protocol(), ec);
      if (!ec && ep->address().is_v6()) sock.set_option(asio::ip::v6_only(true), ec);
      if (!ec && bind_listener) {
        if (auto e = tcp::set_reuse_port(sock)) {
          if (use == PortUse::listener_only) co_return e;
          continue;  // no port sharing here: a fresh port
        }
        sock.bind(*from, ec);
      }
      if (!ec) co_await sock.async_connect(*ep, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) break;
      bool port_taken = ec == asio::error::address_in_use || ec == boost::system::errc::address_not_available ||
                        ec == asio::error::invalid_argument;
      if (!bind_listener || !port_taken || use == PortUse::listener_only || guard.reason(Error()))
        co_return guard.reason(tcp::map_error(ec));
    }
    raw = std::make_unique<tcp::TcpStream>(std::move(sock));
  }
  UpgradeArgs a;
  a.dir = Direction::outbound;
  a.client = client;
  a.expected = peer;
  a.local = raw->local_addr();
  a.remote = raw->remote_addr();
  a.scope = std::move(scope);
  co_return co_await upgrader_.upgrade(std::move(raw), std::move(a), deadline, ctx);
}

}  // namespace p2p::host
