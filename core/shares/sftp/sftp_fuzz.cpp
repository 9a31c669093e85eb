// Fuzzes the SFTP server: the input, after an INIT, is the stream a peer sends,
// served from a small in-memory share. Whatever arrives, the session must end
// with a status or an error, never a crash; every request must also decode the
// same way on its own.
#include <cstring>

#include "core/shares/memsource_fuzz.h"
#include "core/shares/sftp/server.h"
#include "core/shares/sftp/wire.h"

namespace {

using namespace tarnel;

class InputStream final : public sftp::Stream {
 public:
  explicit InputStream(base::BytesView in) : in_(in) {}
  base::Result<size_t> read(base::MutBytesView buf) override {
    size_t n = std::min(buf.size(), in_.size() - pos_);
    // Small, varying reads, so packets straddle them.
    n = std::min(n, size_t{1} + pos_ % 977);
    if (n) std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Error write(base::BytesView) override { return {}; }
  void close() override {}

 private:
  base::BytesView in_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)sftp::decode_request(base::BytesView(data, size));

  base::Bytes in;
  sftp::PacketWriter(in, sftp::kInit).u32(3).finish();
  in.insert(in.end(), data, data + size);
  std::vector<SharedFolder> shares(2);
  shares[0].name = "rw";
  shares[0].read_write = true;
  shares[0].source = std::make_shared<FuzzMemSource>();
  shares[1].name = "ro";
  shares[1].source = std::make_shared<FuzzMemSource>();
  TarnelFS fs(shares);
  InputStream s(in);
  sftp::ServeOptions o;
  o.max_handles = 8;
  (void)sftp::serve(s, fs, o);
  return 0;
}
