/*
 * Turns failed WebDAV writes into log text and a reason code. dav_err_text walks the error's cause
 * chain to the layer that wrapped a system call or a not-exist error in an "op path: text"
 * message, and rebuilds that message without the path.
 */
#include "core/shares/webdav/report.h"

#include <cerrno>

#include "base/bytes.h"
#include "core/shares/filesource.h"
#include "os/os.h"

namespace tarnel::webdav {

bool is_dav_write(std::string_view m) {
  for (std::string_view w : {"PUT", "COPY", "MOVE", "MKCOL", "DELETE"})
    if (base::ascii_equal_fold(m, w)) return true;
  return false;
}

std::string dav_err_text(const base::Error& err) {
  // An operation on a path reads "op path: text"; its op is the first word.
  auto op_of = [](const std::string& m) -> std::string_view {
    // The first space must come before the last ": ", so "open /a b: x" gives op "open".
    size_t sp = m.find(' '), colon = m.rfind(": ");
    if (sp == std::string::npos || colon == std::string::npos || sp > colon) return {};
    return std::string_view(m).substr(0, sp);
  };
  for (base::Error e = err; e; e = e.cause()) {
    const std::string& m = e.message();
    base::Error inner = e.cause();
    // The first layer with an errno whose cause has none is taken as the one naming the operation.
    if (e.sys_errno() != 0 && inner.sys_errno() == 0) {
      if (auto op = op_of(m); !op.empty()) return std::string(op) + ": " + os::errno_text(e.sys_errno());
      break;
    }
    if (inner && !inner.cause() && is(inner, errNotExist) && m != inner.message()) {
      if (auto op = op_of(m); !op.empty()) return std::string(op) + ": " + m.substr(m.rfind(": ") + 2);
      break;
    }
  }
  return err.message();
}

namespace {

bool disk_full(int n) {
#ifdef _WIN32
  return n == 39 || n == 112;  // ERROR_HANDLE_DISK_FULL, ERROR_DISK_FULL
#else
  return n == ENOSPC || n == EDQUOT;
#endif
}

}  // namespace

std::string classify_write_failure(const base::Error& e, bool read_only) {
  if (int n = e.sys_errno(); n != 0 && disk_full(n)) return "disk_full";
  if (is_permission(e)) return read_only ? "read_only" : "blocked_by_os";
  return "other";
}

}  // namespace tarnel::webdav
