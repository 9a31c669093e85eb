// FdStream on POSIX.
#include <unistd.h>

#include <cerrno>

#include "core/shares/sftp/server.h"
#include "os/os.h"

namespace tarnel::sftp {

base::Result<size_t> FdStream::read(base::MutBytesView buf) {
  for (;;) {
    ssize_t n = ::read(in_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return os::path_error("read", "stdin", errno);
  }
}
base::Error FdStream::write(base::BytesView data) {
  size_t put = 0;
  while (put < data.size()) {
    ssize_t n = ::write(out_, data.data() + put, data.size() - put);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os::path_error("write", "stdout", errno);
    }
    put += static_cast<size_t>(n);
  }
  return {};
}
void FdStream::close() { ::close(out_); }

}  // namespace tarnel::sftp
