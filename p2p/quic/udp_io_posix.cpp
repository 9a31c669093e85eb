/*
 * Sends and receives UDP datagrams on a POSIX socket, batching where Linux allows it. On send, a
 * run of equal-sized datagrams packed into one buffer goes out as one sendmsg with a UDP_SEGMENT
 * size when segmentation offload is on, or else one sendto per datagram. On receive, recvmmsg
 * fills up to kMessages buffers of a RecvBatch in one call; with GRO each entry may hold several
 * coalesced datagrams whose size is reported in `segment`. Other POSIX systems read one datagram
 * per recvfrom call until the batch is full or the socket has nothing left.
 */
#include "p2p/quic/udp_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__linux__)
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#endif

namespace p2p::quic::detail {

// All kMessages buffers share one allocation of kMessages * kBufferSize bytes; entry i starts at
// offset i * kBufferSize.
RecvBatch::RecvBatch() : storage(new uint8_t[kMessages * kBufferSize]) {
  for (size_t i = 0; i < kMessages; i++) msgs[i].data = storage.get() + i * kBufferSize;
}

// gso_ is true only when offload is asked for and the platform defines both options; gro_ records
// whether the kernel accepted UDP_GRO.
UdpIo::UdpIo(Native native, bool offload) : fd_(native), gso_(false) {
#if defined(__linux__) && defined(UDP_SEGMENT) && defined(UDP_GRO)
  if (offload) {
    gso_ = true;  // tried on the first batch; turned off if the kernel refuses
    int on = 1;
    gro_ = setsockopt(fd_, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
#else
  (void)offload;
#endif
}

// Retries only on EINTR; returns 0 on success, otherwise the errno of the failed sendto.
int UdpIo::send_one(const sockaddr* to, socklen_t to_len, const uint8_t* data, size_t len) {
  for (;;) {
    auto n = ::sendto(fd_, reinterpret_cast<const char*>(data), len, 0, to, to_len);
    if (n >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int UdpIo::send(const sockaddr* to, socklen_t to_len, const uint8_t* data, size_t len, size_t segment) {
  // A segment of 0, or one at least as large as the buffer, means the buffer is a single datagram.
  if (segment == 0 || segment >= len) return send_one(to, to_len, data, len);
#if defined(__linux__) && defined(UDP_SEGMENT)
  if (gso_.load(std::memory_order_relaxed)) {
    iovec iov{const_cast<uint8_t*>(data), len};
    // Control space for exactly one cmsg carrying the 16-bit segment size.
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = to_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    for (;;) {
      if (::sendmsg(fd_, &msg, 0) >= 0) return 0;
      if (errno == EINTR) continue;
      // These errors mean segmentation is unavailable; gso_ is cleared for later calls and the
      // break lets this same buffer go out through the per-datagram loop below.
      if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
        gso_ = false;  // no segmentation here (device or kernel): one by one from now on
        break;
      }
      // Any other error is returned without a fallback.
      return errno;
    }
  }
#endif
  // Without GSO the run goes out datagram by datagram; a full buffer part-way
  // loses the rest, which QUIC recovers like any loss.
  for (size_t off = 0; off < len; off += segment) {
    if (int e = send_one(to, to_len, data + off, std::min(segment, len - off)); e != 0) {
      // Only a failure on the first datagram is reported; a later failure still returns 0.
      if (off == 0) return e;
      break;
    }
  }
  return 0;
}

int UdpIo::receive(RecvBatch& b) {
  b.count = 0;
#if defined(__linux__)
  mmsghdr hdrs[RecvBatch::kMessages];
  iovec iovs[RecvBatch::kMessages];
  // Room for one int cmsg per message, which is the GRO segment size.
  constexpr size_t kCtrl = CMSG_SPACE(sizeof(int));
  alignas(cmsghdr) char ctrl[RecvBatch::kMessages][kCtrl];
  std::memset(hdrs, 0, sizeof hdrs);
  for (size_t i = 0; i < RecvBatch::kMessages; i++) {
    auto& m = b.msgs[i];
    iovs[i] = {m.data, RecvBatch::kBufferSize};
    auto& h = hdrs[i].msg_hdr;
    h.msg_name = &m.from;
    h.msg_namelen = sizeof m.from;
    h.msg_iov = &iovs[i];
    h.msg_iovlen = 1;
    h.msg_control = ctrl[i];
    h.msg_controllen = kCtrl;
  }
  int n;
  do {
    // MSG_DONTWAIT makes the call return at once when no datagram is queued.
    n = ::recvmmsg(fd_, hdrs, RecvBatch::kMessages, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  // An empty queue returns 0; any other failure returns the negated errno.
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -errno;
  for (int i = 0; i < n; i++) {
    auto& m = b.msgs[b.count];
    auto& h = hdrs[i].msg_hdr;
    if (h.msg_flags & MSG_TRUNC) continue;
    m.len = hdrs[i].msg_len;
    // Without a GRO cmsg the whole entry counts as one datagram.
    m.segment = m.len;
    m.from_len = h.msg_namelen;
#if defined(UDP_GRO)
    if (gro_) {
      for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int seg;
          std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
          if (seg > 0) m.segment = static_cast<size_t>(seg);
        }
      }
    }
#endif
    b.count++;
  }
  return static_cast<int>(b.count);
#else
  // Reads until the batch is full or the socket would block; an error after at least one datagram
  // returns the count read so far and drops the error.
  while (b.count < RecvBatch::kMessages) {
    auto& m = b.msgs[b.count];
    m.from_len = sizeof m.from;
    auto n = ::recvfrom(fd_, reinterpret_cast<char*>(m.data), RecvBatch::kBufferSize, 0,
                        reinterpret_cast<sockaddr*>(&m.from), &m.from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return b.count ? static_cast<int>(b.count) : -errno;
    }
    m.len = m.segment = static_cast<size_t>(n);
    b.count++;
  }
  return static_cast<int>(b.count);
#endif
}

}  // namespace p2p::quic::detail
