// Keeping the client's modification times around the WebDAV handler: the
// "X-OC-Mtime" header of an upload, and DAV:lastmodified set by PROPPATCH.
//
// - PUT with an "X-OC-Mtime" that parse_unix accepts: the reply carries
//   "X-OC-Mtime: accepted" whatever becomes of the upload; the time is applied
//   only after a 2xx.
// - PROPPATCH: the first 64 KiB of the body are looked at; when they set
//   DAV:lastmodified and the time can be applied, the reply is a fixed 207
//   naming the request's path and the handler is not consulted. Otherwise the
//   handler serves the whole body (the bytes looked at, then the rest).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/shares/webdav/davfs.h"
#include "core/shares/webdav/http.h"

namespace tarnel::webdav {

// Whole Unix seconds from text: blanks around it dropped, cut at the first "."
// (the fraction dropped, not rounded), then a signed decimal integer from 1 to
// 4,102,444,800 (the start of 2100, UTC).
std::optional<int64_t> parse_unix(std::string_view text);

// The time a PROPPATCH body sets DAV:lastmodified to: the first such property
// in document order inside a DAV:set decides (through parse_unix); the root
// element's name is not looked at.
std::optional<int64_t> last_modified_from_proppatch(std::string_view body);

// Applies a modification time to the file a WebDAV path names: only inside a
// read-write share, and only when its storage can set times.
base::Error set_mod_time(TarnelDav& fs, std::string_view path, int64_t unix_seconds);

// The most bytes of a PROPPATCH body looked at for DAV:lastmodified.
inline constexpr size_t kPropPatchPeek = 65536;

class KeepModTime final : public Handler {
 public:
  KeepModTime(TarnelDav& fs, Handler& inner) : fs_(fs), inner_(inner) {}
  void serve(const Request& req, Body& body, Response& resp) override;

 private:
  TarnelDav& fs_;
  Handler& inner_;
};

// The fixed reply of a PROPPATCH that set the time, for an href (already
// percent-encoded).
std::string modtime_multistatus(std::string_view href);

}  // namespace tarnel::webdav
