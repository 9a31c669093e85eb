// Fuzzes the HTTP server and the WebDAV handler: the input is what a client
// sends on one connection, served from a small in-memory share. Whatever
// arrives, serving must end, without a crash.
#include <algorithm>

#include "core/shares/memsource_fuzz.h"
#include "core/shares/webdav/davfs.h"
#include "core/shares/webdav/handler.h"
#include "core/shares/webdav/http.h"

namespace {

using namespace tarnel;

// The input as a connection, read in small pieces; replies are dropped.
class FuzzConn final : public webdav::Conn {
 public:
  FuzzConn(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  base::Result<size_t> read(base::MutBytesView buf) override {
    size_t k = std::min({buf.size(), n_ - at_, size_t{997}});
    std::copy(d_ + at_, d_ + at_ + k, buf.begin());
    at_ += k;
    return k;
  }
  base::Error write(base::BytesView data) override { return {}; }
  void close() override {}

 private:
  const uint8_t* d_;
  size_t n_, at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<SharedFolder> shares(2);
  shares[0].name = "rw";
  shares[0].read_write = true;
  shares[0].source = std::make_shared<FuzzMemSource>();
  shares[1].name = "ro";
  shares[1].source = std::make_shared<FuzzMemSource>();
  webdav::TarnelDav fs(shares);
  webdav::DavHandler h(fs, {.piece = 4096});
  FuzzConn c(data, size);
  webdav::serve_conn(c, h, {.max_header = 4096});
  return 0;
}
