// A peer stream as the SFTP server's byte stream. Replies are gathered and
// sent when the server next waits for input (or when 256 KiB are waiting), so
// a burst of pipelined requests costs one stream write instead of one each;
// a write of 256 KiB or more (the client's uploads) goes on as it stands.
#pragma once

#include <memory>
#include <vector>

#include "core/shares/sftp/wire.h"
#include "core/wire/stream.h"
#include "p2p/core/errors.h"

namespace tarnel::sftp {

class BlockingStreamAdapter final : public Stream {
 public:
  explicit BlockingStreamAdapter(tarnel::Stream& s) : s_(s) {}
  base::Result<size_t> read(base::MutBytesView buf) override {
    if (auto e = flush()) return e;
    auto n = s_.read(buf);
    if (!n && is(n.error(), p2p::errEOF)) return size_t{0};
    return n;
  }
  base::Error write(base::BytesView data) override {
    if (data.size() < kFlushAt) {
      out_.insert(out_.end(), data.begin(), data.end());
      return out_.size() >= kFlushAt ? flush() : base::Error();
    }
    // As much as the buffer holds: sent as it stands, after what is
    // gathered, not copied here first.
    if (auto e = flush()) return e;
    return s_.write(data);
  }
  void close() override {
    (void)flush();
    s_.close();
  }

 private:
  static constexpr size_t kFlushAt = 256 * 1024;
  base::Error flush() {
    if (out_.empty()) return base::Error();
    base::Error e = s_.write(out_);
    out_.clear();
    return e;
  }
  tarnel::Stream& s_;
  std::vector<uint8_t> out_;
};

// The same over a stream it owns (the client's side).
class OwnedBlockingStream final : public Stream {
 public:
  explicit OwnedBlockingStream(std::unique_ptr<tarnel::Stream> s) : s_(std::move(s)), io_(*s_) {}
  base::Result<size_t> read(base::MutBytesView buf) override { return io_.read(buf); }
  base::Error write(base::BytesView data) override { return io_.write(data); }
  void close() override { io_.close(); }
  void reset() { s_->reset(); }

 private:
  std::unique_ptr<tarnel::Stream> s_;
  BlockingStreamAdapter io_;
};

}  // namespace tarnel::sftp
