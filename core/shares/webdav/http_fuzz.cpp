// Fuzzes the HTTP server and the WebDAV handler: the input is what a client
// sends on one connection, served from a small in-memory share. Whatever
// arrives, serving must end, without a crash.
#include <algorithm>
#include <map>
#include <set>

#include "core/shares/webdav/davfs.h"
#include "core/shares/webdav/handler.h"
#include "core/shares/webdav/http.h"

namespace {

using namespace tarnel;

std::string norm(std::string_view rel) {
  std::string p = clean_slash_path("/" + std::string(rel));
  return p == "/" ? "" : p.substr(1);
}

// A share in memory, small and bounded.
class MemSource final : public FileSource {
 public:
  MemSource() {
    dirs_ = {"", "d"};
    files_["f"] = base::to_bytes("hello");
    files_["d/g"] = base::to_bytes("inner");
  }
  base::Result<std::vector<FileEntry>> list(std::string_view rel) override {
    std::string p = norm(rel);
    if (!dirs_.count(p)) return errNotExist;
    std::vector<FileEntry> out;
    std::string prefix = p.empty() ? "" : p + "/";
    for (const auto& d : dirs_)
      if (!d.empty() && d.starts_with(prefix) && d.find('/', prefix.size()) == std::string::npos)
        out.push_back(file_entry(d.substr(prefix.size()), 0, true, 0));
    for (const auto& [f, b] : files_)
      if (f.starts_with(prefix) && f.find('/', prefix.size()) == std::string::npos)
        out.push_back(file_entry(f.substr(prefix.size()), static_cast<int64_t>(b.size()), false, 0));
    return out;
  }
  base::Error mkdir(std::string_view rel) override {
    if (dirs_.size() > 64) return base::Error::make("too many folders");
    dirs_.insert(norm(rel));
    return {};
  }
  base::Result<base::Bytes> read(std::string_view rel, int64_t off, int count) override {
    auto it = files_.find(norm(rel));
    if (it == files_.end()) return errNotExist;
    if (off < 0 || count < 0) return base::Error::make("invalid argument");
    const auto& b = it->second;
    if (static_cast<uint64_t>(off) >= b.size()) return base::Bytes{};
    size_t n = std::min(b.size() - static_cast<size_t>(off), static_cast<size_t>(count));
    return base::Bytes(b.begin() + off, b.begin() + off + static_cast<int64_t>(n));
  }
  base::Error remove(std::string_view rel) override {
    std::string p = norm(rel);
    if (p.empty()) return errPermission;
    if (files_.erase(p) || dirs_.erase(p)) return {};
    return errNotExist;
  }
  base::Error rename(std::string_view from, std::string_view to) override {
    std::string a = norm(from), b = norm(to);
    if (a.empty() || b.empty()) return errPermission;
    auto it = files_.find(a);
    if (it == files_.end()) return dirs_.count(a) ? base::Error() : errNotExist;
    base::Bytes v = std::move(it->second);
    files_.erase(it);
    files_[b] = std::move(v);
    return {};
  }
  base::Result<FileEntry> stat(std::string_view rel) override {
    std::string p = norm(rel);
    if (dirs_.count(p)) return file_entry(p, 0, true, 0);
    auto it = files_.find(p);
    if (it == files_.end()) return errNotExist;
    return file_entry(p, static_cast<int64_t>(it->second.size()), false, 1700000000);
  }
  WriteResult write(std::string_view rel, int64_t off, base::BytesView data) override {
    std::string p = norm(rel);
    if (p.empty() || dirs_.count(p)) return {0, base::Error::make("is a directory")};
    if (off < 0 || off > (1 << 20) || data.size() > (1 << 20) || files_.size() > 64)
      return {0, base::Error::make("too large")};
    auto& b = files_[p];
    if (b.size() < static_cast<size_t>(off) + data.size()) b.resize(static_cast<size_t>(off) + data.size());
    std::copy(data.begin(), data.end(), b.begin() + off);
    return {static_cast<int>(data.size()), {}};
  }

 private:
  std::set<std::string> dirs_;
  std::map<std::string, base::Bytes> files_;
};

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
  shares[0].source = std::make_shared<MemSource>();
  shares[1].name = "ro";
  shares[1].source = std::make_shared<MemSource>();
  webdav::TarnelDav fs(shares);
  webdav::DavHandler h(fs, {.piece = 4096});
  FuzzConn c(data, size);
  webdav::serve_conn(c, h, {.max_header = 4096});
  return 0;
}
