// Owner-only state files and folders. A replaced file is written to a temporary
// file beside it, synced and renamed over the old one, so a crash never leaves a
// half-written file and a failed write leaves the old file as it was.
#pragma once

#include <filesystem>

#include "base/bytes.h"
#include "base/result.h"

namespace base {

// read_file's error for a missing file matches this with is().
inline const Error errNotExist = Error::sentinel("file does not exist");

// Creates path and any missing parents, each owner-only (0700). An existing
// folder is left as it is. Errors read like "mkdir <path>: permission denied".
Error make_private_dir(const std::filesystem::path& path);

// A state folder or file must be this user's own: one owned by another user
// fails with an error naming it; one other users may write is made
// owner-only, and the result says so (true). A missing path is left alone.
Result<bool> ensure_private(const std::filesystem::path& path, bool is_dir);

// Creates or truncates path (0600) and writes data.
Error write_private_in_place(const std::filesystem::path& path, BytesView data);

enum class TempStyle {
  kSibling,  // path + ".tmp"
  kUnique,   // a uniquely named file in the same folder
};
// Writes data to a temporary file (0600), syncs it and renames it over path. On
// failure the temporary file is removed and path is untouched.
Error write_private_atomic(const std::filesystem::path& path, BytesView data,
                           TempStyle style = TempStyle::kSibling);

// As write_private_atomic, through a uniquely named temporary file in path's
// folder called temp_prefix + random characters + temp_suffix.
Error write_private_atomic_as(const std::filesystem::path& path, BytesView data, std::string_view temp_prefix,
                              std::string_view temp_suffix);

// The whole file. A missing file gives an error that matches errNotExist
// ("open <path>: no such file or directory"); other errors carry the system
// error number.
Result<Bytes> read_file(const std::filesystem::path& path);

}  // namespace base
