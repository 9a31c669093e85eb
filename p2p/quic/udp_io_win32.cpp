// Datagram I/O on Winsock: one datagram a call each way (Windows has no GSO or
// GRO here). Winsock's error numbers are handed up as their errno equivalents,
// which the endpoint tests.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <cerrno>

#include "p2p/quic/udp_io.h"

namespace p2p::quic::detail {

namespace {

int errno_of(int wsa) {
  switch (wsa) {
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEINTR: return EINTR;
    case WSAENOTSOCK:
    case WSAEBADF: return EBADF;
    case WSAEMSGSIZE: return EMSGSIZE;
    case WSAECONNRESET: return ECONNRESET;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    default: return EIO;
  }
}

}  // namespace

RecvBatch::RecvBatch() : storage(new uint8_t[kMessages * kBufferSize]) {
  for (size_t i = 0; i < kMessages; i++) msgs[i].data = storage.get() + i * kBufferSize;
}

UdpIo::UdpIo(Native native, bool offload) : fd_(native), gso_(false) {
  (void)offload;
  // An ICMP port unreachable would otherwise fail the socket's next receive
  // with WSAECONNRESET; for a QUIC endpoint it is one lost datagram.
  BOOL report = FALSE;
  DWORD got = 0;
  ::WSAIoctl(fd_, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &got, nullptr, nullptr);
}

int UdpIo::send_one(const sockaddr* to, socklen_t to_len, const uint8_t* data, size_t len) {
  if (::sendto(fd_, reinterpret_cast<const char*>(data), static_cast<int>(len), 0, to, to_len) != SOCKET_ERROR)
    return 0;
  return errno_of(::WSAGetLastError());
}

int UdpIo::send(const sockaddr* to, socklen_t to_len, const uint8_t* data, size_t len, size_t segment) {
  if (segment == 0 || segment >= len) return send_one(to, to_len, data, len);
  // A full buffer part-way loses the rest, which QUIC recovers like any loss.
  for (size_t off = 0; off < len; off += segment) {
    if (int e = send_one(to, to_len, data + off, std::min(segment, len - off)); e != 0) {
      if (off == 0) return e;
      break;
    }
  }
  return 0;
}

int UdpIo::receive(RecvBatch& b) {
  b.count = 0;
  for (size_t tries = 0; b.count < RecvBatch::kMessages && tries < 2 * RecvBatch::kMessages; tries++) {
    auto& m = b.msgs[b.count];
    m.from_len = sizeof m.from;
    int n = ::recvfrom(fd_, reinterpret_cast<char*>(m.data), static_cast<int>(RecvBatch::kBufferSize), 0,
                       reinterpret_cast<sockaddr*>(&m.from), &m.from_len);
    if (n == SOCKET_ERROR) {
      int e = ::WSAGetLastError();
      if (e == WSAEWOULDBLOCK) break;
      // A datagram larger than the buffer, or a port unreachable told late:
      // that datagram is lost, the next ones are read.
      if (e == WSAEMSGSIZE || e == WSAECONNRESET) continue;
      return b.count ? static_cast<int>(b.count) : -errno_of(e);
    }
    m.len = m.segment = static_cast<size_t>(n);
    b.count++;
  }
  return static_cast<int>(b.count);
}

}  // namespace p2p::quic::detail
