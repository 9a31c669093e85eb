// FdStream on Windows: the C runtime's descriptors.
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "core/shares/sftp/server.h"
#include "os/os.h"

namespace tarnel::sftp {

base::Result<size_t> FdStream::read(base::MutBytesView buf) {
  int n = ::_read(in_, buf.data(), static_cast<unsigned>(std::min<size_t>(buf.size(), INT_MAX)));
  if (n < 0) return os::path_error("read", "stdin", errno);
  return static_cast<size_t>(n);
}
base::Error FdStream::write(base::BytesView data) {
  size_t put = 0;
  while (put < data.size()) {
    int n = ::_write(out_, data.data() + put, static_cast<unsigned>(std::min<size_t>(data.size() - put, INT_MAX)));
    if (n < 0) return os::path_error("write", "stdout", errno);
    put += static_cast<size_t>(n);
  }
  return {};
}
void FdStream::close() { ::_close(out_); }

}  // namespace tarnel::sftp
