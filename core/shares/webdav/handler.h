// The WebDAV handler (RFC 4918, class 1) over a TarnelDav: OPTIONS, GET and
// HEAD (one byte range, ETag, Last-Modified), PUT, DELETE, MKCOL, COPY, MOVE,
// PROPFIND and PROPPATCH. Paths are percent-decoded once and routed with
// route(); nothing is stripped from the front.
//
// Choices where the RFC leaves them to the server:
// - PROPFIND answers Depth 0 and 1; Depth infinity (also a missing Depth
//   header) is refused 403 with DAV:propfind-finite-depth.
// - Live properties: resourcetype, displayname, getlastmodified, and for files
//   getcontentlength, getetag and getcontenttype. No dead property is kept:
//   PROPPATCH answers every property 403 inside its 207.
// - The root holds only the shares: a file or folder made at the top level is
//   refused 403. MKCOL on something that exists is 405, under a missing parent
//   409; PUT under a missing parent is 409, onto a folder 405.
// - COPY and MOVE never put a folder inside itself, nor overwrite a folder
//   that holds the source (403); a MOVE is checked before an existing target
//   is removed, so a refused MOVE loses nothing.
// - A PUT writes a hidden sibling (".NAME.XXXXXXXX.upload") and moves it over
//   the file once the body is complete: a failed or cut upload leaves the old
//   content, or nothing.
// - GET of a folder is 405. A Range header with several ranges is served whole.
// - Locks (class 2) are kept per handler, so per connection, in memory: they
//   end with the connection and no other connection sees them. A LOCK without
//   a Timeout is Infinite. A LOCK of an unmapped URL makes the empty file.
// - The If header is evaluated for every write (PUT, DELETE, MKCOL, COPY,
//   MOVE, PROPPATCH, LOCK): false answers 412. A lock token counts as
//   submitted when it appears anywhere in the header, not negated. A write
//   needs a token of the locks on what it changes: the resource, what lies
//   beneath it when the write reaches there, and the parent folder when the
//   folder's members change; else 423.
#pragma once

#include <functional>
#include <string>

#include "core/shares/webdav/davfs.h"
#include "core/shares/webdav/http.h"
#include "core/shares/webdav/locks.h"

namespace tarnel::webdav {

struct DavOptions {
  // Told of every request once it was answered, with the error that failed it
  // (empty on success); the failure logger hangs here.
  std::function<void(const Request&, const base::Error&)> on_done;
  // The most bytes of a PROPFIND or PROPPATCH body.
  size_t max_xml_body = 1 << 20;
  // Files move in pieces this large: the storage opens and closes the file on
  // every call.
  size_t piece = 1 << 20;
  // What lock timeouts are measured on; the system clock when unset.
  std::shared_ptr<base::Clock> clock;
};

class DavHandler final : public Handler {
 public:
  explicit DavHandler(TarnelDav& fs, DavOptions opts = {})
      : fs_(fs), opts_(std::move(opts)), locks_(opts_.clock ? opts_.clock : base::system_clock()) {}
  void serve(const Request& req, Body& body, Response& resp) override;

 private:
  base::Error dispatch(const Request& req, const std::string& path, Body& body, Response& resp);
  base::Error options(Response& resp);
  base::Error get(const Request& req, const std::string& path, Response& resp);
  base::Error put(const std::string& path, Body& body, Response& resp);
  base::Error del(const Request& req, const std::string& path, Response& resp);
  base::Error mkcol(const Request& req, const std::string& path, Response& resp);
  base::Error copy_move(const Request& req, const std::string& path, bool move, Response& resp);
  base::Error propfind(const Request& req, const std::string& path, Body& body, Response& resp);
  base::Error proppatch(const std::string& path, Body& body, Response& resp);
  base::Error copy_tree(const std::string& from, const std::string& to, bool deep);
  base::Error lock(const Request& req, const std::string& path, Body& body, Response& resp);
  base::Error unlock(const Request& req, const std::string& path, Response& resp);

  // What a write changes: a resource, with what lies beneath it (deep) and
  // its parent folder's member list (members).
  struct Guard {
    std::string path;
    bool deep = false, members = false;
  };
  // The If header and the locks on what the guards name; answers 400, 412 or
  // 423 and returns false when the write may not go on.
  bool write_allowed(const Request& req, const std::string& path, const std::vector<Guard>& guards, Response& resp);
  std::vector<std::pair<std::string, std::string>> props_of(const std::string& path, const EntryInfo& e);
  std::string activelock(const Lock& l);

  TarnelDav& fs_;
  DavOptions opts_;
  LockSystem locks_;
};

// The path of a request target: absolute-form's scheme and authority and any
// query dropped, percent-decoded once; refused when it holds a fragment, when
// the encoding is broken or when it decodes to a NUL.
base::Result<std::string> target_path(std::string_view target);
// Percent-encoded for an href: everything but unreserved characters and "/".
std::string encode_path(std::string_view path);
// The status an error of the file system answers with.
int status_for(const base::Error& e);

// One byte range of a file of size bytes, from a Range header value.
struct ByteRange {
  enum Kind { kWhole, kPart, kUnsatisfiable } kind = kWhole;
  int64_t start = 0, length = 0;
};
ByteRange parse_range(std::string_view header, int64_t size);

}  // namespace tarnel::webdav
