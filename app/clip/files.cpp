#include "app/clip/files.h"

#include <zip.h>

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
  const bool link = e.is_symlink(ec);
  if (ec) return Kind::kError;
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

Error zip_error_of(std::string_view op, zip_error_t* ze) {
  return Error::make(fmt::format("{}: {}", op, zip_error_strerror(ze)));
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

Result<base::Bytes> zip_folder(const fs::path& folder) {
  std::vector<std::pair<fs::path, std::string>> files;
  if (!walk_files(folder, base_name(folder), files)) return Error::make("walk: an entry can't be read");
  if (files.empty()) {
    // The end-of-central-directory record alone: an archive with no entries.
    base::Bytes empty(22, 0);
    empty[0] = 'P', empty[1] = 'K', empty[2] = 5, empty[3] = 6;
    return empty;
  }
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (!buf) {
    Error e = zip_error_of("buffer", &ze);
    zip_error_fini(&ze);
    return e;
  }
  zip_source_keep(buf);  // outlives the archive, which would free it
  zip_t* za = zip_open_from_source(buf, ZIP_TRUNCATE, &ze);
  if (!za) {
    Error e = zip_error_of("open archive", &ze);
    zip_error_fini(&ze);
    zip_source_free(buf);
    return e;
  }
  auto fail = [&](std::string_view op) {
    Error e = Error::make(fmt::format("{}: {}", op, zip_strerror(za)));
    zip_discard(za);
    zip_source_free(buf);
    zip_error_fini(&ze);
    return e;
  };
  for (const auto& [path, name] : files) {
    zip_source_t* src = zip_source_file(za, os::utf8_of(path).c_str(), 0, -1);  // UTF-8 on Windows too
    if (!src) return fail("add entry");
    const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return fail("add entry");
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    // Made on Unix, so that Info-ZIP reads the UTF-8 names as UTF-8.
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_dostime(za, i, 0, 0x21, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, 0) != 0)
      return fail("set entry");
  }
  // The files are read here; a file that went away or can't be read fails it.
  if (zip_close(za) != 0) return fail("write archive");
  base::Bytes out;
  Error err;
  if (zip_source_open(buf) != 0) {
    err = Error::make("read archive: open");
  } else {
    if (zip_source_seek(buf, 0, SEEK_END) == 0) {
      const zip_int64_t n = zip_source_tell(buf);
      if (n >= 0 && zip_source_seek(buf, 0, SEEK_SET) == 0) {
        out.resize(static_cast<size_t>(n));
        if (zip_source_read(buf, out.data(), static_cast<zip_uint64_t>(n)) != n) err = Error::make("read archive: short");
      } else {
        err = Error::make("read archive: seek");
      }
    } else {
      err = Error::make("read archive: seek");
    }
    zip_source_close(buf);
  }
  zip_source_free(buf);
  zip_error_fini(&ze);
  if (err) return err;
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
