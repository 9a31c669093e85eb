#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <cerrno>

#include "os/os.h"
#include "p2p/host/iface_watch.h"

namespace p2p::host {

namespace {

// Closes a descriptor on the way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads every message waiting on the socket; true when one of them told of an
// address or link change (or the kernel dropped some: anything may have
// changed).
bool drain(int fd) {
  bool any = false;
  std::array<char, 16384> buf;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        any = true;
        continue;
      }
      return any;
    }
    if (n == 0) return any;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      switch (h->nlmsg_type) {
        case RTM_NEWADDR:
        case RTM_DELADDR:
        case RTM_NEWLINK:
        case RTM_DELLINK:
          any = true;
          break;
        default:
          break;
      }
    }
  }
}

}  // namespace

base::Error watch_interfaces(const base::Context& ctx, const std::function<void()>& changed) {
  Fd nl{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (nl.fd < 0) return base::Error::make("netlink socket: " + os::errno_text(errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK;
  if (::bind(nl.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    return base::Error::make("netlink bind: " + os::errno_text(errno));
  // The context's end wakes the poll through an event descriptor, which the
  // callback keeps open for as long as it may still run.
  auto wake = std::make_shared<Fd>();
  wake->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake->fd < 0) return base::Error::make("eventfd: " + os::errno_text(errno));
  uint64_t token = ctx.on_done([wake] {
    uint64_t one = 1;
    (void)!::write(wake->fd, &one, sizeof one);
  });
  base::Error err;
  while (!ctx.done()) {
    std::array<pollfd, 2> fds{pollfd{nl.fd, POLLIN, 0}, pollfd{wake->fd, POLLIN, 0}};
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = base::Error::make("poll: " + os::errno_text(errno));
      break;
    }
    if (fds[1].revents) break;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      err = base::Error::make("netlink socket closed");
      break;
    }
    if (drain(nl.fd)) changed();
  }
  ctx.remove_callback(token);
  return err;
}

}  // namespace p2p::host
