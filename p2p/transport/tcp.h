// TCP: a ByteStream over a socket, and the multiaddr forms of TCP endpoints.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>

#include "p2p/core/bytestream.h"
#include "p2p/multiaddr/multiaddr.h"

namespace p2p::tcp {

using asio::ip::tcp;

// "/ip4/1.2.3.4/tcp/5" or "/ip6/…/tcp/5" (a trailing /p2p/ part is ignored);
// none for other addresses (dns names are resolved before).
std::optional<tcp::endpoint> to_endpoint(const Multiaddr& a);
Multiaddr from_endpoint(const tcp::endpoint& ep);
// Whether this transport can dial the address (ip4/ip6 + tcp, nothing after
// but an optional /p2p/).
bool can_dial(const Multiaddr& a);

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(tcp::socket s);
  ~TcpStream() override;

  Executor executor() const override { return ex_; }
  Task<base::Result<size_t>> read_some(base::MutBytesView buf) override;
  Task<base::Error> write(base::BytesView buf) override;
  void close() override;

  tcp::socket& socket() { return sock_; }
  const Multiaddr& local_addr() const { return local_; }
  const Multiaddr& remote_addr() const { return remote_; }

 private:
  tcp::socket sock_;
  Executor ex_;
  Multiaddr local_, remote_;
};

// Maps a socket error onto the host's fixed texts.
base::Error map_error(const boost::system::error_code& ec);

// Lets sockets share a local port (SO_REUSEADDR and SO_REUSEPORT), so that a
// dial can leave from the port a listener is bound to: what TCP hole punching
// needs. Both the listener and the dialling socket must have it, before bind.
// An error where the system has no SO_REUSEPORT.
base::Error set_reuse_port(tcp::socket& s);
base::Error set_reuse_port(tcp::acceptor& a);

}  // namespace p2p::tcp
