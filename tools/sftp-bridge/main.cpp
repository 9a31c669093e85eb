// tarnel-sftp-bridge: carries an SFTP session between standard input/output and
// a node's SFTP protocol on a peer stream, so that OpenSSH's client can talk to
// a node:  sftp -D "tarnel-sftp-bridge --key FILE MULTIADDR/p2p/ID"
//   tarnel-sftp-bridge --key FILE [--proto ID] MULTIADDR/p2p/ID
//   tarnel-sftp-bridge --key FILE --print-id     (the key's peer id, made if missing)
//   tarnel-sftp-bridge --key FILE --proto ID --listen 127.0.0.1:PORT MULTIADDR/p2p/ID
//       listens on a loopback TCP port (0: any free one; the line "listening
//       HOST:PORT" on standard output says which) and carries each accepted
//       connection on a stream of its own, e.g. for HTTP clients of the node's
//       WebDAV protocol; runs until killed. With --bench it also serves the
//       bench sink "/tarnel-bench/sink/1.0.0" (read to the end, then one byte
//       back) to the node, and each line "bench-raw BYTES" on standard input
//       writes that many bytes to the node's sink, answered by the line
//       {"event":"bench-raw","ok":true,"bytes":N,"seconds":S} (from opening
//       the stream to the sink's byte) or {"event":"bench-raw","ok":false,
//       "error":"..."}: bench/webdav.sh's raw figure on the same link.
// The key (libp2p protobuf encoding, made if missing) is the peer the node must
// have paired. Errors go to standard error; the exit status is 0 when the
// stream ended cleanly.
#ifdef _WIN32
#include <io.h>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#include <poll.h>
#include <sys/stat.h>
#include <cerrno>
#include <unistd.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <optional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/statefile.h"
#include "p2p/core/errors.h"
#include "p2p/host/basic_host.h"
#include "p2p/host/blocking.h"
#include "os/os.h"
#include "tools/common/bench_sink.h"
#include "tools/common/stdin_lines.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Standard input and output as the C runtime's descriptors 0 and 1.
long read_stdin(uint8_t* buf, size_t n) {
#ifdef _WIN32
  return ::_read(0, buf, static_cast<unsigned>(std::min<size_t>(n, INT_MAX)));
#else
  return static_cast<long>(::read(0, buf, n));
#endif
}
long write_stdout(const uint8_t* buf, size_t n) {
#ifdef _WIN32
  return ::_write(1, buf, static_cast<unsigned>(std::min<size_t>(n, INT_MAX)));
#else
  for (;;) {  // output may be non-blocking (see carry_to_stream_async)
    auto w = static_cast<long>(::write(1, buf, n));
    if (w >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return w;
    struct pollfd p{1, POLLOUT, 0};
    (void)::poll(&p, 1, -1);
  }
#endif
}
void close_stdout() {
#ifdef _WIN32
  ::_close(1);
#else
  ::close(1);
#endif
}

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

// Carries what read_some gives (a count, or 0 or less at the end or on failure)
// to write_all (false when it failed) until either ends. The reading stays on
// the calling thread and the writes run on another, with a few chunks read
// ahead between them: the source is drained while a write waits, so neither
// side stalls on the other's round trips (a stream write's trip to the host
// and back, or a client that drains a small socket pair's buffer per read).
// False when a write failed.
template <class ReadSome, class WriteAll>
bool pump(ReadSome read_some, WriteAll write_all) {
  constexpr size_t kChunk = 256 * 1024;
  constexpr size_t kAhead = 8;
  struct Chunk {
    std::vector<uint8_t> data;
    size_t n = 0;
  };
  std::mutex mu;  // guards the rest
  std::condition_variable cv;
  std::deque<Chunk> full, spare;
  bool ended = false;    // nothing more will be read
  bool stopped = false;  // a write failed
  for (size_t i = 0; i < kAhead; ++i) spare.push_back(Chunk{std::vector<uint8_t>(kChunk), 0});
  std::thread writer([&] {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return !full.empty() || ended; });
      if (full.empty()) break;
      Chunk c = std::move(full.front());
      full.pop_front();
      lk.unlock();
      bool ok = write_all(c.data.data(), c.n);
      lk.lock();
      spare.push_back(std::move(c));
      cv.notify_all();
      if (!ok) {
        stopped = true;
        break;
      }
    }
  });
  for (;;) {
    Chunk c;
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return !spare.empty() || stopped; });
      if (stopped) break;
      c = std::move(spare.front());
      spare.pop_front();
    }
    long n = read_some(c.data.data(), c.data.size());
    std::lock_guard lk(mu);
    if (n <= 0) break;
    c.n = static_cast<size_t>(n);
    full.push_back(std::move(c));
    cv.notify_all();
  }
  {
    std::lock_guard lk(mu);
    ended = true;
  }
  cv.notify_all();
  writer.join();
  return !stopped;
}

// Reads of the stream as pump's source; *err keeps why it ended unless that was
// the stream's end.
auto stream_source(p2p::BlockingStream& st, base::Error* err) {
  return [&st, err](uint8_t* buf, size_t n) -> long {
    auto r = st.read(base::MutBytesView(buf, n));
    if (r) return static_cast<long>(*r);
    if (!base::is(r.error(), p2p::errEOF)) *err = r.error();
    return 0;
  };
}

// Carries what read_some gives to the stream until either ends, then closes the
// stream's write side.
template <class ReadSome>
void pump_to_stream(ReadSome read_some, p2p::BlockingStream& st) {
  (void)pump(read_some, [&st](const uint8_t* p, size_t n) { return !st.write(base::BytesView(p, n)); });
  (void)st.close_write();
}

#ifndef _WIN32
// What a client sends, from a socket or a pipe, goes to the stream from a
// coroutine on the stream's executor, reading a descriptor of its own for the
// same file, so it crosses no thread on its way (a thread between them
// measured slower for uploads). The file becomes non-blocking with it, which
// the writes the other way must bear: write_stdout waits for room itself, as
// asio's blocking writes do.
using Descriptor = asio::posix::stream_descriptor;

p2p::Task<void> descriptor_to_stream(std::shared_ptr<p2p::Stream> s, std::shared_ptr<Descriptor> in) {
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await in->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    if (co_await s->write(base::BytesView(buf.data(), n))) co_return;
  }
  (void)co_await s->close_write();
}

// Starts carrying fd to the stream, until fd ends (then the stream's write
// side closes) or a write fails; nullopt when fd is neither a socket nor a
// pipe (nothing started).
std::optional<std::future<void>> carry_to_stream_async(int fd, p2p::BlockingStream& st) {
  struct stat info;
  if (::fstat(fd, &info) != 0 || !(S_ISSOCK(info.st_mode) || S_ISFIFO(info.st_mode))) return std::nullopt;
  int own = ::dup(fd);
  if (own < 0) return std::nullopt;
  const auto& s = st.stream();
  auto in = std::make_shared<Descriptor>(s->executor(), own);
  return asio::co_spawn(s->executor(), descriptor_to_stream(s, in), asio::use_future);
}
#endif

// Carries one TCP connection over one stream until both directions ended.
void carry(tcp::socket sock, std::unique_ptr<p2p::BlockingStream> st) {
  std::thread up;
#ifndef _WIN32
  auto up_async = carry_to_stream_async(sock.native_handle(), *st);
  if (!up_async)
#endif
    up = std::thread([&sock, &st] {
      pump_to_stream(
          [&sock](uint8_t* buf, size_t n) -> long {
            boost::system::error_code ec;
            size_t got = sock.read_some(asio::buffer(buf, n), ec);
            return ec ? -1 : static_cast<long>(got);
          },
          *st);
    });
  base::Error err;
  boost::system::error_code ec;
  (void)pump(stream_source(*st, &err), [&sock, &ec](const uint8_t* p, size_t n) {
    return asio::write(sock, asio::buffer(p, n), ec) == n && !ec;
  });
  sock.shutdown(tcp::socket::shutdown_send, ec);
  if (up.joinable()) up.join();
#ifndef _WIN32
  if (up_async) {
    try {
      up_async->get();
    } catch (const std::exception&) {  // the host went away under it
    }
  }
#endif
  st->reset();
  sock.close(ec);
}

// The raw figure's commands (see --bench) until standard input ends.
void bench_commands(const std::shared_ptr<p2p::BasicHost>& host, const p2p::PeerId& peer) {
  tools::StdinLines input;
  while (!input.ended()) {
    auto line = input.next(std::chrono::milliseconds(200));
    if (!line) continue;
    std::string bytes = line->starts_with("bench-raw ") ? line->substr(10) : std::string();
    if (bytes.empty() || bytes.find_first_not_of("0123456789") != std::string::npos) {
      std::cout << R"({"event":"error","error":"usage: bench-raw BYTES"})" << std::endl;
      continue;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto [ctx, cancel] = base::with_timeout(base::Context::background(), std::chrono::seconds(15));
    auto s = p2p::open_blocking_stream(host, ctx, peer, {tools::kBenchSink});
    cancel();
    base::Error e = s ? tools::bench_write(**s, std::stoull(bytes)) : s.error();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    if (e)
      std::cout << R"({"event":"bench-raw","ok":false,"error":")" << e.message() << "\"}" << std::endl;
    else
      std::cout << R"({"event":"bench-raw","ok":true,"bytes":)" << bytes << R"(,"seconds":)" << took.count() << "}"
                << std::endl;
  }
}

[[noreturn]] void listen_and_carry(const std::shared_ptr<p2p::BasicHost>& host, const p2p::PeerId& peer,
                                   const std::string& proto, const std::string& where, bool bench) {
  size_t colon = where.rfind(':');
  boost::system::error_code ec;
  asio::ip::address_v4 ip;
  if (colon != std::string::npos) ip = asio::ip::make_address_v4(where.substr(0, colon), ec);
  if (colon == std::string::npos || ec) fail("--listen wants HOST:PORT: " + where);
  if (!ip.is_loopback()) fail("--listen takes a loopback address only: " + where);
  int port = -1;
  try {
    port = std::stoi(where.substr(colon + 1));
  } catch (const std::exception&) {
  }
  if (port < 0 || port > 65535) fail("--listen wants HOST:PORT: " + where);
  asio::io_context io;
  tcp::acceptor acceptor(io);
  tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  acceptor.open(ep.protocol(), ec);
#ifndef _WIN32
  // On Windows the same option would let another socket take the port over.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(16, ec);
  if (ec) fail("listen on " + where + ": " + ec.message());
  std::cout << "listening " << where.substr(0, colon) << ":" << acceptor.local_endpoint().port() << std::endl;
  std::optional<p2p::BlockingHandlers> sinks;  // lives as long as the process: listening never returns
  if (bench) {
    sinks.emplace(host);
    sinks->set(tools::kBenchSink, [](const base::Context&, p2p::BlockingStream& s) { tools::bench_sink(s); });
    std::thread([host, peer] { bench_commands(host, peer); }).detach();
  }
  for (;;) {
    tcp::socket sock(io);
    acceptor.accept(sock, ec);
    if (ec) continue;
    sock.set_option(tcp::no_delay(true), ec);
    std::thread([host, peer, proto, sock = std::move(sock)]() mutable {
      auto [ctx, cancel] = base::with_timeout(base::Context::background(), std::chrono::seconds(20));
      auto s = p2p::open_blocking_stream(host, ctx, peer, {proto});
      cancel();
      if (!s) {
        std::cerr << "tarnel-sftp-bridge: open stream: " << s.error().message() << std::endl;
        return;
      }
      carry(std::move(sock), std::move(*s));
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  os::binary_stdio();
  std::string keyFile, proto = "/orvane/tarnel/1.0.0/sftp", target, listen;
  bool printId = false, bench = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--key" || a == "--proto") && i + 1 < argc) (a == "--key" ? keyFile : proto) = argv[++i];
    else if (a == "--listen" && i + 1 < argc) listen = argv[++i];
    else if (a == "--print-id") printId = true;
    else if (a == "--bench") bench = true;
    else if (target.empty() && !a.starts_with("--")) target = a;
    else fail("usage: tarnel-sftp-bridge --key FILE [--proto ID] MULTIADDR/p2p/ID");
  }
  if (printId && !keyFile.empty()) {
    auto key = loadKey(keyFile);
    if (!key) fail("key: " + key.error().message());
    std::cout << p2p::PeerId::from_public_key(key->public_key()).to_string() << std::endl;
    return 0;
  }
  if (bench && listen.empty()) fail("--bench goes with --listen");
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
    listen_and_carry(host, peer, proto, listen, bench);
  }
  auto s = p2p::open_blocking_stream(host, ctx, peer, {proto});
  cancel();
  if (!s) fail("open stream: " + s.error().message());
  p2p::BlockingStream& st = **s;

  // Standard input to the stream; the end of input closes our write side.
  std::thread up;
#ifndef _WIN32
  if (!carry_to_stream_async(0, st))
#endif
    up = std::thread([&st] { pump_to_stream(read_stdin, st); });
  // The stream to standard output.
  base::Error err;
  bool written = pump(stream_source(st, &err), [](const uint8_t* p, size_t n) {
    for (size_t off = 0; off < n;) {
      long w = write_stdout(p + off, n - off);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  });
  if (err) std::cerr << "tarnel-sftp-bridge: " << err.message() << std::endl;
  int status = err || !written ? 1 : 0;
  // The client is gone or the node ended the session: nothing more to carry.
  close_stdout();
  st.reset();
  if (up.joinable()) up.detach();
  (void)host->close();
  std::_Exit(status);
}
