// The single instance: a lock file held with flock and a Unix socket beside it,
// both in the owner-only runtime folder. The holder listens on the socket; a
// later copy that finds the lock taken connects and writes "show\n".
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/platform/gtk/backend.h"
#include "base/statefile.h"

namespace tarnel::platform::gtk {

namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
constexpr char kShowMessage[] = "show\n";

bool fill_addr(const std::filesystem::path& p, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  const std::string s = p.string();
  if (s.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
  return true;
}

class PosixSingleInstance final : public SingleInstance {
 public:
  explicit PosixSingleInstance(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~PosixSingleInstance() override { release(); }

  void set_on_show(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    on_show_ = std::move(fn);
  }

  bool acquire() override {
    if (lock_fd_ >= 0) return true;
    if (base::make_private_dir(dir_)) return true;  // can't protect: run
    if (auto r = base::ensure_private(dir_, true); !r.ok()) return true;
    const auto lock_path = dir_ / kLockName;
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return true;
    (void)::fchmod(fd, 0600);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) {
        ask_holder_to_show();
        return false;
      }
      return true;
    }
    lock_fd_ = fd;
    listen();
    return true;
  }

  void release() override {
    if (listen_fd_ >= 0) {
      char b = 1;
      (void)!::write(wake_[1], &b, 1);
      if (thread_.joinable()) thread_.join();
      ::close(listen_fd_);
      ::close(wake_[0]);
      ::close(wake_[1]);
      listen_fd_ = -1;
      std::error_code ec;
      std::filesystem::remove(dir_ / kSocketName, ec);
    }
    if (lock_fd_ >= 0) {
      ::close(lock_fd_);  // drops the lock
      lock_fd_ = -1;
    }
  }

 private:
  void ask_holder_to_show() {
    sockaddr_un a;
    if (!fill_addr(dir_ / kSocketName, a)) return;
    // The holder may have taken the lock a moment ago and not yet listen.
    for (int attempt = 0; attempt < 20; ++attempt) {
      int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0) return;
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        (void)!::send(s, kShowMessage, sizeof kShowMessage - 1, MSG_NOSIGNAL);
        ::close(s);
        return;
      }
      int err = errno;
      ::close(s);
      if (err != ENOENT && err != ECONNREFUSED) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  void listen() {
    const auto sock_path = dir_ / kSocketName;
    sockaddr_un a;
    if (!fill_addr(sock_path, a)) return;
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    ::unlink(sock_path.c_str());  // a former holder's, left behind by a crash
    // The folder is the owner's alone; the socket is made owner-only too.
    int rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0 || ::listen(s, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      ::close(s);
      return;
    }
    (void)::chmod(sock_path.c_str(), 0600);
    listen_fd_ = s;
    thread_ = std::thread([this] { serve(); });
  }

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Only this user can reach the socket; still, a silent client gets 2 s.
      std::string got;
      char buf[16];
      while (got.size() < sizeof kShowMessage - 1) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      ::close(c);
      if (got.rfind(kShowMessage, 0) != 0) continue;
      std::function<void()> fn;
      {
        std::lock_guard lk(mu_);
        fn = on_show_;
      }
      if (fn) fn();
    }
  }

  std::filesystem::path dir_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;  // guards on_show_
  std::function<void()> on_show_;
};

}  // namespace

std::unique_ptr<SingleInstance> make_single_instance(std::filesystem::path dir) {
  return std::make_unique<PosixSingleInstance>(std::move(dir));
}

}  // namespace tarnel::platform::gtk
