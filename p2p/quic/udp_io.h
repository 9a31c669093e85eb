// Datagram I/O under the QUIC endpoint: batches of datagrams in one system call
// each way where the kernel offers it (recvmmsg with UDP GRO, sendmsg with UDP
// GSO on Linux; udp_io_posix.cpp), one datagram a call elsewhere (Winsock:
// udp_io_win32.cpp). Both work on the socket's
// descriptor without blocking and without touching the Asio socket object, so
// connections on other strands may send while the endpoint reads.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace p2p::quic::detail {

// One batch of received datagrams in buffers of its own.
struct RecvBatch {
  static constexpr size_t kMessages = 16;
  static constexpr size_t kBufferSize = 65536;

  struct Message {
    uint8_t* data = nullptr;
    size_t len = 0;
    // With GRO, data holds several datagrams of segment bytes each (the last
    // may be shorter); otherwise segment == len.
    size_t segment = 0;
    sockaddr_storage from{};
    socklen_t from_len = 0;
  };

  RecvBatch();
  std::unique_ptr<uint8_t[]> storage;
  std::array<Message, kMessages> msgs;
  size_t count = 0;
};

class UdpIo {
 public:
  using Native = boost::asio::ip::udp::socket::native_handle_type;
  // native is the socket's descriptor; offload asks for GSO/GRO.
  UdpIo(Native native, bool offload);

  // Sends len bytes to `to` as datagrams of segment bytes (the last may be
  // shorter). Returns 0, or the errno of the failure (EAGAIN/EWOULDBLOCK when
  // the socket's buffer is full; nothing was sent then). Winsock's errors come
  // as their errno equivalents.
  int send(const sockaddr* to, socklen_t to_len, const uint8_t* data, size_t len, size_t segment);

  // Fills the batch with what is waiting; returns the number of messages (0
  // when nothing is), or -errno.
  int receive(RecvBatch& b);

 private:
  int send_one(const sockaddr* to, socklen_t to_len, const uint8_t* data, size_t len);
  Native fd_;
  std::atomic<bool> gso_;
  bool gro_ = false;
};

}  // namespace p2p::quic::detail
