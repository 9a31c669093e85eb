// The SFTP version 3 server of a share session: requests answered from a
// TarnelFS, one at a time, in the order they arrive.
//
//   tarnel::sftp::FdStream io(0, 1);            // or BlockingStreamAdapter
//   tarnel::TarnelFS fs(shares, policy);
//   base::Error err = tarnel::sftp::serve(io, fs);
//
// Open files and folders are handles naming a path: each READ and WRITE goes
// through the file system again (and so through the session policy), and no
// file stays open between requests. A listing is taken whole when its folder is
// opened and handed out page by page. Refusals go back as statuses: "permission
// denied" as failure (4), "file does not exist" as no such file (2), the
// unsupported answer as operation unsupported (8), system errors by their
// number, with the system's fixed text and never a path on disk. Of the
// extensions only limits@openssh.com is served; one of OpenSSH's file
// extensions naming the root, or changing something in a read-only share, is
// answered permission denied (3), any other extension request operation
// unsupported.
#pragma once

#include <string>

#include "base/result.h"
#include "core/shares/sftp/wire.h"
#include "core/shares/sharedfolder.h"

namespace tarnel::sftp {

struct ServeOptions {
  std::string peer;  // named in debug lines (log_peer form), may be empty
  uint32_t max_packet = kMaxPacket;
  uint32_t max_handles = kMaxHandles;
};

// Serves one session until the stream ends, a packet is malformed or too long,
// a write fails or the policy ends the session (errSessionEnd); closes the
// stream before returning. The peer ending the stream between packets is a
// clean end (no error).
base::Error serve(Stream& s, TarnelFS& fs, const ServeOptions& opts = {});

// The status that an error of the file system reads as to the peer.
struct StatusReply {
  uint32_t code = kOK;
  std::string message;
};
StatusReply status_for(const base::Error& e);

// A stream over two file descriptors (pipes, standard input and output; the C
// runtime's descriptors on Windows).
class FdStream final : public Stream {
 public:
  FdStream(int in, int out) : in_(in), out_(out) {}
  base::Result<size_t> read(base::MutBytesView buf) override;
  base::Error write(base::BytesView data) override;
  void close() override;

 private:
  int in_, out_;
};

}  // namespace tarnel::sftp
