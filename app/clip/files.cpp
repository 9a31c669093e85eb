#include "app/clip/files.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "base/statefile.h"
#include "os/os.h"

namespace tarnel::app {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

namespace {

// The entries of a folder sorted by name; false on any error.
bool sorted_entries(const fs::path& dir, std::vector<fs::directory_entry>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    out.push_back(*it);
  }
  if (ec) return false;
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return os::utf8_of(a.path().filename()) < os::utf8_of(b.path().filename());
  });
  return true;
}

// How an entry met in a walk is treated: a folder to walk into, a file (a
// link to a file included) to count or copy, or passed by: a link to a
// folder, anything else that is no regular file.
enum class Kind { kFolder, kFile, kSkip, kError };

Kind kind_of(const fs::directory_entry& e) {
  std::error_code ec;
  // Junctions too: a folder reached through one may be this one again, or
  // lie outside what is copied.
  const bool link = os::is_link(e.path());
  const fs::file_status st = fs::status(e.path(), ec);  // follows links
  if (ec) return Kind::kError;                            // a broken link too
  if (fs::is_directory(st)) return link ? Kind::kSkip : Kind::kFolder;
  // Devices, pipes and sockets hold no bytes of their own (and a pipe would
  // block its reader).
  return fs::is_regular_file(st) ? Kind::kFile : Kind::kSkip;
}

// Adds the sizes under dir to sum; false on an error. Stops early (true) once
// sum is above limit.
bool add_sizes(const fs::path& dir, int64_t limit, int64_t& sum) {
  std::vector<fs::directory_entry> entries;
  if (!sorted_entries(dir, entries)) return false;
  for (const auto& e : entries) {
    switch (kind_of(e)) {
      case Kind::kError: return false;
      case Kind::kSkip: break;
      case Kind::kFolder:
        if (!add_sizes(e.path(), limit, sum)) return false;
        break;
      case Kind::kFile: {
        std::error_code ec;
        const auto sz = fs::file_size(e.path(), ec);
        if (ec) return false;
        sum += static_cast<int64_t>(sz);
        break;
      }
    }
    if (sum > limit) return true;
  }
  return true;
}

// The files under dir with their names from dir's parent; false on an error.
bool walk_files(const fs::path& dir, const std::string& rel, std::vector<std::pair<fs::path, std::string>>& out) {
  std::vector<fs::directory_entry> entries;
  if (!sorted_entries(dir, entries)) return false;
  for (const auto& e : entries) {
    const std::string name = rel + "/" + os::utf8_of(e.path().filename());
    switch (kind_of(e)) {
      case Kind::kError: return false;
      case Kind::kSkip: break;
      case Kind::kFolder:
        if (!walk_files(e.path(), name, out)) return false;
        break;
      case Kind::kFile: out.emplace_back(e.path(), name); break;
    }
  }
  return true;
}

std::string base_name(const fs::path& p) {
  fs::path n = p.filename();
  if (n.empty()) n = p.parent_path().filename();  // "dir/"
  return os::utf8_of(n);
}

// A read-only copy of a file's bytes.
Error copy_file_bytes(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return Error::make("open " + os::utf8_of(from.filename()) + ": can't read");
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) return Error::make("create " + os::utf8_of(to.filename()) + ": can't write");
  char buf[1 << 16];
  while (in) {
    in.read(buf, sizeof buf);
    const std::streamsize n = in.gcount();
    if (n > 0 && !out.write(buf, n)) return Error::make("write " + os::utf8_of(to.filename()) + ": failed");
  }
  if (in.bad()) return Error::make("read " + os::utf8_of(from.filename()) + ": failed");
  out.close();
  if (!out) return Error::make("write " + os::utf8_of(to.filename()) + ": failed");
  return {};
}

}  // namespace

int64_t dir_byte_size(const fs::path& folder, int64_t limit) {
  int64_t sum = 0;
  return add_sizes(folder, limit, sum) ? sum : -1;
}

int64_t selection_byte_size(const std::vector<std::string>& paths) {
  int64_t total = 0;
  for (const auto& s : paths) {
    const fs::path p = os::path_of_utf8(s);
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      total += std::max<int64_t>(0, dir_byte_size(p, kClipInlineLimit));
    } else {
      const auto sz = fs::file_size(p, ec);
      if (!ec) total += static_cast<int64_t>(sz);
    }
  }
  return total;
}

Result<std::vector<ClipFile>> build_clip_files(const std::vector<std::string>& paths) {
  std::vector<ClipFile> out;
  int64_t sum = 0;
  for (const auto& s : paths) {
    const fs::path p = os::path_of_utf8(s);
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (ec) continue;
    const bool dir = fs::is_directory(st);
    int64_t size = 0;
    if (dir) {
      size = dir_byte_size(p, kClipInlineLimit);
    } else {
      const auto sz = fs::file_size(p, ec);
      if (ec) continue;
      size = static_cast<int64_t>(sz);
    }
    if (size < 0 || sum + size > kClipInlineLimit) return errClipTooLarge;
    sum += size;
    if (dir) {
      auto zipped = zip_folder(p);
      if (!zipped || static_cast<int64_t>(zipped->size()) > kClipInlineLimit) continue;
      ClipFile f;
      f.name = base_name(p) + ".zip";
      f.is_dir = true;
      f.data = std::move(*zipped);
      out.push_back(std::move(f));
    } else {
      auto bytes = base::read_file(p);
      if (!bytes) continue;
      ClipFile f;
      f.name = base_name(p);
      f.data = std::move(*bytes);
      out.push_back(std::move(f));
    }
  }
  if (out.empty()) return errClipNothing;
  return out;
}

namespace {

// The archive's records, little-endian.
void put16(base::Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v)), b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(base::Bytes& b, uint32_t v) { put16(b, v & 0xffff), put16(b, v >> 16); }
void put64(base::Bytes& b, uint64_t v) { put32(b, static_cast<uint32_t>(v)), put32(b, static_cast<uint32_t>(v >> 32)); }
void set32(base::Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr uint32_t kNeeded = 20;                  // Deflate
constexpr uint32_t kMadeBy = (3 << 8) | kNeeded;  // Unix, so Info-ZIP reads the names as UTF-8
constexpr uint32_t kUtf8Names = 0x800;
constexpr uint32_t kDosDate = 0x21;  // 1980-01-01, time 0: no times kept
constexpr size_t kPiece = 1 << 20;
// Bytes of an entry's start that a fast Deflate tries; an entry whose sample
// saves less than a 32nd goes in Deflate's stored blocks, which cost a copy.
constexpr size_t kTrial = 64 << 10;

// A raw Deflate stream, ended with its owner.
struct Deflater {
  z_stream z{};
  bool open = false;
  bool start(int level) {
    open = deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    return open;
  }
  ~Deflater() {
    if (open) deflateEnd(&z);
  }
};

// The level an entry is compressed at, from its first bytes.
int level_for(const uint8_t* data, size_t n) {
  if (n == 0) return Z_BEST_COMPRESSION;
  Deflater d;
  if (!d.start(1)) return Z_BEST_COMPRESSION;
  std::vector<uint8_t> out(deflateBound(&d.z, static_cast<uLong>(n)));
  d.z.next_in = const_cast<uint8_t*>(data);
  d.z.avail_in = static_cast<uInt>(n);
  d.z.next_out = out.data();
  d.z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&d.z, Z_FINISH) != Z_STREAM_END) return Z_BEST_COMPRESSION;
  return d.z.total_out + n / 32 >= n ? Z_NO_COMPRESSION : Z_BEST_COMPRESSION;
}

struct Entry {
  std::string name;
  uint32_t crc = 0;
  uint64_t packed = 0, size = 0, offset = 0;
};

// Appends one file as a local header and its Deflate data, read through piece.
Error add_entry(base::Bytes& out, const fs::path& path, Entry& e, std::vector<uint8_t>& piece) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::make("open " + e.name + ": can't read");
  e.offset = out.size();
  put32(out, 0x04034b50), put16(out, kNeeded), put16(out, kUtf8Names), put16(out, Z_DEFLATED);
  put16(out, 0), put16(out, kDosDate);
  const size_t sums = out.size();
  put32(out, 0), put32(out, 0), put32(out, 0);  // CRC and sizes, set at the end
  put16(out, static_cast<uint32_t>(e.name.size())), put16(out, 0);
  out.insert(out.end(), e.name.begin(), e.name.end());
  const size_t data = out.size();

  Deflater d;
  uLong crc = crc32(0, nullptr, 0);
  bool first = true;
  for (;;) {
    in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    if (in.bad()) return Error::make("read " + e.name + ": failed");
    const auto n = static_cast<size_t>(in.gcount());
    const bool last = n < piece.size();
    if (first && !d.start(level_for(piece.data(), std::min(n, kTrial)))) return Error::make("deflate: no memory");
    first = false;
    crc = crc32(crc, piece.data(), static_cast<uInt>(n));
    e.size += n;
    d.z.next_in = piece.data();
    d.z.avail_in = static_cast<uInt>(n);
    for (;;) {
      const size_t at = out.size();
      out.resize(at + deflateBound(&d.z, d.z.avail_in) + 64);
      d.z.next_out = out.data() + at;
      d.z.avail_out = static_cast<uInt>(out.size() - at);
      const int r = deflate(&d.z, last ? Z_FINISH : Z_NO_FLUSH);
      out.resize(out.size() - d.z.avail_out);
      if (r == Z_STREAM_END) break;
      if (r != Z_OK && r != Z_BUF_ERROR) return Error::make("deflate " + e.name + ": failed");
      if (!last && d.z.avail_in == 0) break;
    }
    if (last) break;
  }
  e.crc = static_cast<uint32_t>(crc);
  e.packed = out.size() - data;
  if (e.size > 0xffffffffu || e.packed > 0xffffffffu || e.offset > 0xffffffffu)
    return Error::make("write archive: too large");
  set32(out, sums, e.crc), set32(out, sums + 4, static_cast<uint32_t>(e.packed));
  set32(out, sums + 8, static_cast<uint32_t>(e.size));
  return {};
}

}  // namespace

Result<base::Bytes> zip_folder(const fs::path& folder) {
  std::vector<std::pair<fs::path, std::string>> files;
  if (!walk_files(folder, base_name(folder), files)) return Error::make("walk: an entry can't be read");
  // Room for the stored case: the bytes, a block header per 16 KiB, the records.
  uint64_t room = 22 + 56;
  for (const auto& [path, name] : files) {
    std::error_code ec;
    const auto sz = fs::file_size(path, ec);
    room += (ec ? 0 : sz + sz / 2048) + 2 * (46 + name.size()) + 16;
  }
  base::Bytes out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(room, uint64_t{1} << 32)));
  std::vector<Entry> entries(files.size());
  std::vector<uint8_t> piece(kPiece);
  for (size_t i = 0; i < files.size(); ++i) {
    entries[i].name = files[i].second;
    if (entries[i].name.size() > 0xffff) return Error::make("add entry: name too long");
    if (auto err = add_entry(out, files[i].first, entries[i], piece)) return err;
  }
  const uint64_t dir_at = out.size();
  for (const auto& e : entries) {
    put32(out, 0x02014b50), put16(out, kMadeBy), put16(out, kNeeded), put16(out, kUtf8Names);
    put16(out, Z_DEFLATED), put16(out, 0), put16(out, kDosDate);
    put32(out, e.crc), put32(out, static_cast<uint32_t>(e.packed)), put32(out, static_cast<uint32_t>(e.size));
    put16(out, static_cast<uint32_t>(e.name.size())), put16(out, 0), put16(out, 0);  // name, extra, comment
    put16(out, 0), put16(out, 0), put32(out, 0);                                    // disk, attributes
    put32(out, static_cast<uint32_t>(e.offset));
    out.insert(out.end(), e.name.begin(), e.name.end());
  }
  const uint64_t dir_size = out.size() - dir_at;
  if (dir_at + dir_size > 0xffffffffu) return Error::make("write archive: too large");
  const uint64_t count = entries.size();
  if (count >= 0xffff) {
    // More entries than the end record counts: Zip64's end record and its
    // locator hold the count.
    const uint64_t end64_at = out.size();
    put32(out, 0x06064b50), put64(out, 44), put16(out, (3 << 8) | 45), put16(out, 45);
    put32(out, 0), put32(out, 0), put64(out, count), put64(out, count), put64(out, dir_size), put64(out, dir_at);
    put32(out, 0x07064b50), put32(out, 0), put64(out, end64_at), put32(out, 1);
  }
  const auto short_count = static_cast<uint32_t>(std::min<uint64_t>(count, 0xffff));
  put32(out, 0x06054b50), put16(out, 0), put16(out, 0), put16(out, short_count), put16(out, short_count);
  put32(out, static_cast<uint32_t>(dir_size)), put32(out, static_cast<uint32_t>(dir_at)), put16(out, 0);
  return out;
}

Error copy_path(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const fs::file_status st = fs::status(from, ec);
  if (ec) return Error::make("stat " + os::utf8_of(from.filename()) + ": " + ec.message());
  if (!fs::is_directory(st)) return copy_file_bytes(from, to);
  fs::create_directory(to, ec);
  if (ec) return Error::make("mkdir " + os::utf8_of(to.filename()) + ": " + ec.message());
  fs::permissions(to, fs::perms(0755), ec);
  std::vector<fs::directory_entry> entries;
  if (!sorted_entries(from, entries)) return Error::make("read folder " + os::utf8_of(from.filename()));
  for (const auto& e : entries) {
    if (kind_of(e) == Kind::kSkip) continue;
    if (auto err = copy_path(e.path(), to / e.path().filename())) return err;
  }
  return {};
}

}  // namespace tarnel::app
