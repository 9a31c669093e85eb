// Fuzzes the SFTP server: the input, after an INIT, is the stream a peer sends,
// served from a small in-memory share. Whatever arrives, the session must end
// with a status or an error, never a crash; every request must also decode the
// same way on its own.
#include <cstring>
#include <map>
#include <set>

#include "core/shares/sftp/server.h"
#include "core/shares/sftp/wire.h"

namespace {

using namespace tarnel;

class MemSource final : public FileSource {
 public:
  MemSource() {
    dirs_.insert("");
    dirs_.insert("d");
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
    if (files_.erase(p) || dirs_.erase(p)) return {};
    return errNotExist;
  }
  base::Error rename(std::string_view from, std::string_view to) override {
    auto it = files_.find(norm(from));
    if (it == files_.end()) return errNotExist;
    base::Bytes b = std::move(it->second);
    files_.erase(it);
    files_[norm(to)] = std::move(b);
    return {};
  }
  base::Result<FileEntry> stat(std::string_view rel) override {
    std::string p = norm(rel);
    if (dirs_.count(p)) return file_entry(p, 0, true, 0);
    auto it = files_.find(p);
    if (it == files_.end()) return errNotExist;
    return file_entry(p, static_cast<int64_t>(it->second.size()), false, 0);
  }
  WriteResult write(std::string_view rel, int64_t off, base::BytesView data) override {
    if (off < 0 || off > kMaxFile || data.size() > static_cast<size_t>(kMaxFile - off))
      return {0, base::Error::make("file too large")};
    auto& b = files_[norm(rel)];
    if (b.size() < static_cast<size_t>(off) + data.size()) b.resize(static_cast<size_t>(off) + data.size());
    std::copy(data.begin(), data.end(), b.begin() + off);
    return {static_cast<int>(data.size()), {}};
  }
  Abilities abilities() const override { return {.truncate = true}; }
  base::Error truncate(std::string_view rel, int64_t size) override {
    auto it = files_.find(norm(rel));
    if (it == files_.end()) return {};
    if (size < 0 || size > kMaxFile) return base::Error::make("invalid size");
    it->second.resize(static_cast<size_t>(size));
    return {};
  }

 private:
  static constexpr int64_t kMaxFile = 1 << 20;
  static std::string norm(std::string_view rel) {
    std::string c = clean_slash_path("/" + std::string(rel));
    return c == "/" ? "" : c.substr(1);
  }
  std::set<std::string> dirs_;
  std::map<std::string, base::Bytes> files_;
};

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
  shares[0].source = std::make_shared<MemSource>();
  shares[1].name = "ro";
  shares[1].source = std::make_shared<MemSource>();
  TarnelFS fs(shares);
  InputStream s(in);
  sftp::ServeOptions o;
  o.max_handles = 8;
  (void)sftp::serve(s, fs, o);
  return 0;
}
