/*
 * Converts TCP endpoints to and from multiaddrs, maps asio error codes onto the host's error
 * values, and wraps a connected socket as a coroutine ByteStream. The port travels as two
 * big-endian bytes in the tcp component, so to_endpoint and from_endpoint round-trip an ip4 or ip6
 * address with its port. TcpStream awaits asio operations with redirect_error, so socket failures
 * come back as map_error values instead of exceptions.
 */
#include "p2p/transport/tcp.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "p2p/core/errors.h"
#include "p2p/multiaddr/ipaddr.h"

namespace p2p::tcp {

// Only the first two components are read: an ip4 (4 bytes) or ip6 (16 bytes) address, then a
// 2-byte tcp port. Anything after them is not looked at here.
std::optional<tcp::endpoint> to_endpoint(const Multiaddr& a) {
  const auto& c = a.components();
  if (c.size() < 2 || c[1].proto != Proto::tcp || c[1].value.size() != 2) return std::nullopt;
  // High byte first: {0x1f, 0x90} gives 0x1f90 = 8080.
  uint16_t port = static_cast<uint16_t>(c[1].value[0] << 8 | c[1].value[1]);
  if (c[0].proto == Proto::ip4 && c[0].value.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    return tcp::endpoint(asio::ip::address_v4(b), port);
  }
  if (c[0].proto == Proto::ip6 && c[0].value.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    return tcp::endpoint(asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

Multiaddr from_endpoint(const tcp::endpoint& ep) {
  uint16_t port = ep.port();
  return ip_multiaddr(ep.address())
      .with(Component{Proto::tcp, base::Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}});
}

bool can_dial(const Multiaddr& a) {
  const auto& c = a.components();
  if (!to_endpoint(a)) return false;
  // Trailing parts are limited here: either exactly address and port, or those plus one /p2p/
  // component.
  return c.size() == 2 || (c.size() == 3 && c[2].proto == Proto::p2p);
}

base::Error map_error(const boost::system::error_code& ec) {
  namespace e = asio::error;
  if (ec == e::eof) return errEOF;
  if (ec == e::connection_refused) return errConnRefused;
  if (ec == e::connection_reset || ec == e::broken_pipe || ec == e::connection_aborted) return errConnReset;
  // close() makes pending reads and writes finish with operation_aborted, so they report a closed
  // stream.
  if (ec == e::operation_aborted || ec == e::bad_descriptor) return errClosed;
  if (ec == e::timed_out) return errDeadline;
  if (ec == e::network_unreachable) return errNetUnreachable;
  if (ec == e::host_unreachable) return errHostUnreachable;
  if (ec == e::address_in_use) return base::Error::system("address already in use", ec.value());
  if (ec == boost::system::errc::address_not_available) return base::Error::system("cannot assign requested address", ec.value());
  if (ec == e::access_denied) return base::Error::system("permission denied", ec.value());
  return base::Error::system("socket error " + std::to_string(ec.value()), ec.value());
}

namespace {
template <class Sock>
base::Error reuse_port(Sock& s) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::reuse_address(true), ec);
#if defined(SO_REUSEPORT)
  // SO_REUSEPORT is only tried after SO_REUSEADDR succeeded, so the first failure is the one that
  // gets mapped.
  if (!ec) s.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
  if (ec) return map_error(ec);
  return base::Error();
#else
  (void)ec;
  return base::Error::make("SO_REUSEPORT is not supported here");
#endif
}
}  // namespace

base::Error set_reuse_port(tcp::socket& s) { return reuse_port(s); }
base::Error set_reuse_port(tcp::acceptor& a) { return reuse_port(a); }

// ex_ reads sock_ after the move, which relies on sock_ being declared before ex_. Failures of
// no_delay or of the endpoint queries are ignored, and the address stays default-constructed.
TcpStream::TcpStream(tcp::socket s) : sock_(std::move(s)), ex_(sock_.get_executor()) {
  boost::system::error_code ec;
  sock_.set_option(tcp::no_delay(true), ec);
  auto l = sock_.local_endpoint(ec);
  if (!ec) local_ = from_endpoint(l);
  auto r = sock_.remote_endpoint(ec);
  if (!ec) remote_ = from_endpoint(r);
}

TcpStream::~TcpStream() { close(); }

Task<base::Result<size_t>> TcpStream::read_some(base::MutBytesView buf) {
  boost::system::error_code ec;
  size_t n = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return map_error(ec);
  co_return n;
}

Task<base::Error> TcpStream::write(base::BytesView buf) {
  boost::system::error_code ec;
  // async_write finishes only when all of buf is sent or an error stops it, so no partial count is
  // reported.
  co_await asio::async_write(sock_, asio::buffer(buf.data(), buf.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return map_error(ec);
  co_return base::Error();
}

void TcpStream::close() {
  // The destructor calls close again after any explicit close, so a socket that is already closed
  // returns at once.
  if (!sock_.is_open()) return;
  boost::system::error_code ec;
  // Errors from shutdown and close are discarded.
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

}  // namespace p2p::tcp
