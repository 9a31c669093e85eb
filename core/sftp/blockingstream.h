// A host stream as the SFTP server's byte stream.
#pragma once

#include "core/sftp/wire.h"
#include "p2p/core/errors.h"
#include "p2p/host/blocking.h"

namespace tarnel::sftp {

class BlockingStreamAdapter final : public Stream {
 public:
  // Holds only a reference, so the host stream must outlive the adapter; close() closes the host
  // stream itself.
  explicit BlockingStreamAdapter(p2p::BlockingStream& s) : s_(s) {}
  base::Result<size_t> read(base::MutBytesView buf) override {
    auto n = s_.read(buf);
    // The host's errEOF becomes a successful read of 0 bytes; any other error, and every byte
    // count, passes through unchanged.
    if (!n && is(n.error(), p2p::errEOF)) return size_t{0};
    return n;
  }
  base::Error write(base::BytesView data) override { return s_.write(data); }
  void close() override { s_.close(); }

 private:
  p2p::BlockingStream& s_;
};

}  // namespace tarnel::sftp
