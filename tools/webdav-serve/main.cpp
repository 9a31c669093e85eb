// tarnel-webdav-serve: the share session's WebDAV handler on a TCP listener,
// for driving it with real WebDAV clients (litmus, curl, rclone):
//   tarnel-webdav-serve --listen 127.0.0.1:8080 --share Docs=/home/me/Docs --share-ro Photos=/srv/photos
// Options:
//   --listen HOST:PORT     where to listen (port 0: any free port)
//   --share NAME=PATH      a read-write share
//   --share-ro NAME=PATH   a read-only share
//   --debug                the handler's debug lines on standard error
// Once listening it prints "listening HOST:PORT" on standard output. Every
// connection gets a file system of its own over the shares, as a peer stream
// does. Share names are normalised as the node normalises them. Runs until
// killed; exits 1 when it can't listen, 2 on bad arguments.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "core/log/corrlog.h"
#include "core/shares/sharedfolder.h"
#include "core/shares/webdav/davfs.h"
#include "core/shares/webdav/handler.h"
#include "core/shares/webdav/http.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace tarnel;

class TcpConn final : public webdav::Conn {
 public:
  explicit TcpConn(tcp::socket s) : s_(std::move(s)) {}
  base::Result<size_t> read(base::MutBytesView buf) override {
    boost::system::error_code ec;
    size_t n = s_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (ec == asio::error::eof) return size_t{0};
    if (ec) return base::Error::make("read: " + ec.message());
    return n;
  }
  base::Error write(base::BytesView data) override {
    boost::system::error_code ec;
    asio::write(s_, asio::buffer(data.data(), data.size()), ec);
    if (ec) return base::Error::make("write: " + ec.message());
    return {};
  }
  void close() override {
    boost::system::error_code ec;
    s_.shutdown(tcp::socket::shutdown_both, ec);
    s_.close(ec);
  }

 private:
  tcp::socket s_;
};

// Each connection is served by a handler over a file system of its own, as
// every peer stream is.
class PerConn final : public webdav::Conn {
 public:
  PerConn(tcp::socket s, const std::vector<SharedFolder>& shares)
      : tcp_(std::move(s)), fs_(shares), handler_(fs_) {}
  base::Result<size_t> read(base::MutBytesView buf) override { return tcp_.read(buf); }
  base::Error write(base::BytesView data) override { return tcp_.write(data); }
  void close() override { tcp_.close(); }
  webdav::DavHandler& handler() { return handler_; }

 private:
  TcpConn tcp_;
  webdav::TarnelDav fs_;
  webdav::DavHandler handler_;
};

int usage() {
  std::cerr << "usage: tarnel-webdav-serve --listen HOST:PORT [--debug] (--share NAME=PATH | --share-ro NAME=PATH)...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);  // a client gone shows up as a write error
#endif
  std::vector<SharedFolder> shares;
  std::string listen;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--debug") {
      enable_debug_logging([](std::string_view m) { std::cerr << m << std::endl; });
      continue;
    }
    if (a == "--listen" && i + 1 < argc) {
      listen = argv[++i];
      continue;
    }
    if ((a == "--share" || a == "--share-ro") && i + 1 < argc) {
      std::string arg = argv[++i];
      size_t eq = arg.find('=');
      if (eq == std::string::npos) return usage();
      SharedFolder s;
      s.name = arg.substr(0, eq);
      s.path = arg.substr(eq + 1);
      s.read_write = a == "--share";
      shares.push_back(std::move(s));
      continue;
    }
    return usage();
  }
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return usage();
  shares = normalize_shares(std::move(shares));

  asio::io_context io;
  boost::system::error_code ec;
  std::string host = listen.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return usage();
  unsigned short port = 0;
  std::string_view ps = std::string_view(listen).substr(colon + 1);
  if (auto r = std::from_chars(ps.data(), ps.data() + ps.size(), port); r.ec != std::errc() || r.ptr != ps.data() + ps.size())
    return usage();
  tcp::endpoint ep(addr, port);
  tcp::acceptor acceptor(io);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "tarnel-webdav-serve: listen " << listen << ": " << ec.message() << std::endl;
    return 1;
  }
  auto local = acceptor.local_endpoint();
  std::cout << "listening " << (local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string())
            << ":" << local.port() << std::endl;

  // One thread per connection, each with its own handler.
  base::TaskGroup tasks;
  for (;;) {
    tcp::socket s(io);
    acceptor.accept(s, ec);
    if (ec) {
      if (ec == asio::error::interrupted || ec == asio::error::connection_aborted) continue;
      std::cerr << "tarnel-webdav-serve: accept: " << ec.message() << std::endl;
      return 1;
    }
    auto conn = std::make_shared<PerConn>(std::move(s), shares);
    tasks.spawn([conn](const base::Context&) {
      webdav::serve_conn(*conn, conn->handler());
      conn->close();
    });
  }
}
