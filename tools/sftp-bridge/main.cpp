// tarnel-sftp-bridge: carries an SFTP session between standard input/output and
// a node's SFTP protocol on a peer stream, so that OpenSSH's client can talk to
// a node:  sftp -D "tarnel-sftp-bridge --key FILE MULTIADDR/p2p/ID"
//   tarnel-sftp-bridge --key FILE [--proto ID] MULTIADDR/p2p/ID
//   tarnel-sftp-bridge --key FILE --print-id     (the key's peer id, made if missing)
//   tarnel-sftp-bridge --key FILE --proto ID --listen 127.0.0.1:PORT MULTIADDR/p2p/ID
//       listens on a loopback TCP port (0: any free one; the line "listening
//       HOST:PORT" on standard output says which) and carries each accepted
//       connection on a stream of its own, e.g. for HTTP clients of the node's
//       WebDAV protocol; runs until killed.
// The key (libp2p protobuf encoding, made if missing) is the peer the node must
// have paired. Errors go to standard error; the exit status is 0 when the
// stream ended cleanly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "base/statefile.h"
#include "p2p/core/errors.h"
#include "p2p/host/basic_host.h"
#include "p2p/host/blocking.h"

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "tarnel-sftp-bridge: " << why << std::endl;
  std::exit(1);
}

base::Result<p2p::PrivateKey> loadKey(const std::string& path) {
  auto data = base::read_file(path);
  if (data) return p2p::PrivateKey::unmarshal(*data);
  if (!base::is(data.error(), base::errNotExist)) return data.error();
  auto k = p2p::PrivateKey::generate();
  if (!k) return k;
  if (auto e = base::write_private_atomic(path, k->marshal(), base::TempStyle::kUnique)) return e;
  return k;
}

// Carries one TCP connection over one stream until both directions ended.
void carry(int fd, std::unique_ptr<p2p::BlockingStream> st) {
  std::thread up([fd, &st] {
    std::vector<uint8_t> buf(256 * 1024);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      if (st->write(base::BytesView(buf.data(), static_cast<size_t>(n)))) break;
    }
    (void)st->close_write();
  });
  std::vector<uint8_t> buf(256 * 1024);
  for (bool ok = true; ok;) {
    auto n = st->read(buf);
    if (!n) break;
    for (size_t off = 0; off < *n;) {
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w <= 0) {
        ok = false;
        break;
      }
      off += static_cast<size_t>(w);
    }
  }
  ::shutdown(fd, SHUT_WR);
  up.join();
  st->reset();
  ::close(fd);
}

[[noreturn]] void listen_and_carry(const std::shared_ptr<p2p::BasicHost>& host, const p2p::PeerId& peer,
                                   const std::string& proto, const std::string& where) {
  size_t colon = where.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (colon == std::string::npos || ::inet_pton(AF_INET, where.substr(0, colon).c_str(), &sa.sin_addr) != 1)
    fail("--listen wants HOST:PORT: " + where);
  if ((ntohl(sa.sin_addr.s_addr) >> 24) != 127) fail("--listen takes a loopback address only: " + where);
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(where.substr(colon + 1))));
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 16) != 0)
    fail("listen on " + where + ": " + std::strerror(errno));
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::cout << "listening " << where.substr(0, colon) << ":" << ntohs(sa.sin_port) << std::endl;
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([host, peer, proto, fd] {
      auto [ctx, cancel] = base::with_timeout(base::Context::background(), std::chrono::seconds(20));
      auto s = p2p::open_blocking_stream(host, ctx, peer, {proto});
      cancel();
      if (!s) {
        std::cerr << "tarnel-sftp-bridge: open stream: " << s.error().message() << std::endl;
        ::close(fd);
        return;
      }
      carry(fd, std::move(*s));
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyFile, proto = "/orvane/tarnel/1.0.0/sftp", target, listen;
  bool printId = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--key" || a == "--proto") && i + 1 < argc) (a == "--key" ? keyFile : proto) = argv[++i];
    else if (a == "--listen" && i + 1 < argc) listen = argv[++i];
    else if (a == "--print-id") printId = true;
    else if (target.empty() && !a.starts_with("--")) target = a;
    else fail("usage: tarnel-sftp-bridge --key FILE [--proto ID] MULTIADDR/p2p/ID");
  }
  if (printId && !keyFile.empty()) {
    auto key = loadKey(keyFile);
    if (!key) fail("key: " + key.error().message());
    std::cout << p2p::PeerId::from_public_key(key->public_key()).to_string() << std::endl;
    return 0;
  }
  if (keyFile.empty() || target.empty()) fail("usage: tarnel-sftp-bridge --key FILE [--proto ID] MULTIADDR/p2p/ID");
  auto ma = p2p::Multiaddr::parse(target);
  if (!ma || !ma->peer_id()) fail("not an address ending in /p2p/ID: " + target);
  auto key = loadKey(keyFile);
  if (!key) fail("key: " + key.error().message());

  p2p::HostConfig cfg;
  cfg.key = *key;
  auto h = p2p::make_basic_host(std::move(cfg));
  if (!h) fail("host: " + h.error().message());
  auto host = *h;
  p2p::PeerId peer = *ma->peer_id();
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), std::chrono::seconds(20));
  if (auto e = host->run_blocking(host->connect(ctx, p2p::PeerInfo{peer, {ma->without_peer_id()}})))
    fail("connect: " + e.message());
  if (!listen.empty()) {
    cancel();
    listen_and_carry(host, peer, proto, listen);
  }
  auto s = p2p::open_blocking_stream(host, ctx, peer, {proto});
  cancel();
  if (!s) fail("open stream: " + s.error().message());
  p2p::BlockingStream& st = **s;

  // Standard input to the stream; the end of input closes our write side.
  std::thread up([&st] {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      ssize_t n = ::read(0, buf.data(), buf.size());
      if (n <= 0) break;
      if (st.write(base::BytesView(buf.data(), static_cast<size_t>(n)))) break;
    }
    (void)st.close_write();
  });
  int status = 0;
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = st.read(buf);
    if (!n) {
      if (!base::is(n.error(), p2p::errEOF)) {
        std::cerr << "tarnel-sftp-bridge: " << n.error().message() << std::endl;
        status = 1;
      }
      break;
    }
    for (size_t off = 0; off < *n;) {
      ssize_t w = ::write(1, buf.data() + off, *n - off);
      if (w <= 0) {
        status = 1;
        break;
      }
      off += static_cast<size_t>(w);
    }
    if (status) break;
  }
  // The client is gone or the node ended the session: nothing more to carry.
  ::close(1);
  st.reset();
  up.detach();
  (void)host->close();
  std::_Exit(status);
}
