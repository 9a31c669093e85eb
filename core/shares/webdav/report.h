// What a failed WebDAV request says in the log and to the application: which
// methods are writes, the error's text without the path on disk, and the
// reason a failed write is shown with.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnel::webdav {

// PUT, COPY, MOVE, MKCOL and DELETE (case ignored).
bool is_dav_write(std::string_view method);

// "op: text" for an error of an operation on a path (the path left out, so a
// share's folder on disk stays out of the log and identical failures read
// alike); any other error's own text.
std::string dav_err_text(const base::Error& e);

// "disk_full" (the disk or a quota is full), "read_only" (refused, in a share
// that is read-only or names no share), "blocked_by_os" (refused elsewhere) or
// "other".
std::string classify_write_failure(const base::Error& e, bool read_only);

}  // namespace tarnel::webdav
