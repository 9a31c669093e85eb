// A share held in memory, small and bounded, for the fuzz targets of the file
// servers: two folders and two files to start with, at most 64 folders and 64
// files of 1 MiB each, the root never removed or renamed.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "core/shares/filesource.h"

namespace tarnel {

// Holds folders as a set of root-relative paths, with "" for the root, and files as a map from
// path to bytes. Every method passes its path through norm first, so "/d", "d" and "d/" name one
// key.
class FuzzMemSource final : public FileSource {
 public:
  FuzzMemSource() {
    dirs_ = {"", "d"};
    files_["f"] = base::to_bytes("hello");
    files_["d/g"] = base::to_bytes("inner");
  }
  // Keeps direct children only: the key starts with the prefix and holds no further "/". Under
  // prefix "d/", "d/g" gives "g" while "d/x/y" is skipped.
  base::Result<std::vector<FileEntry>> list(std::string_view rel) override {
    std::string p = norm(rel);
    if (!dirs_.count(p)) return errNotExist;
    std::vector<FileEntry> out;
    std::string prefix = p.empty() ? "" : p + "/";
    for (const auto& d : dirs_)
      if (!d.empty() && d.starts_with(prefix) && d.find('/', prefix.size()) == std::string::npos)
        out.push_back(file_entry(d.substr(prefix.size()), 0, true, kTime));
    for (const auto& [f, b] : files_)
      if (f.starts_with(prefix) && f.find('/', prefix.size()) == std::string::npos)
        out.push_back(file_entry(f.substr(prefix.size()), static_cast<int64_t>(b.size()), false, kTime));
    return out;
  }
  base::Error mkdir(std::string_view rel) override {
    // Parents are neither created nor checked, and inserting a folder that already exists leaves
    // the set unchanged.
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
    // Clamps to what remains past off: "hello" read at 3 for 10 bytes gives "lo".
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
    // A folder's name answers success here, but nothing is moved.
    if (it == files_.end()) return dirs_.count(a) ? base::Error() : errNotExist;
    base::Bytes v = std::move(it->second);
    files_.erase(it);
    files_[b] = std::move(v);
    return {};
  }
  base::Result<FileEntry> stat(std::string_view rel) override {
    std::string p = norm(rel);
    if (dirs_.count(p)) return file_entry(p, 0, true, kTime);
    auto it = files_.find(p);
    if (it == files_.end()) return errNotExist;
    return file_entry(p, static_cast<int64_t>(it->second.size()), false, kTime);
  }
  WriteResult write(std::string_view rel, int64_t off, base::BytesView data) override {
    std::string p = norm(rel);
    if (p.empty() || dirs_.count(p)) return {0, base::Error::make("is a directory")};
    // Bounds off + size at 1 MiB: off 1048570 leaves room for 6 bytes, so writing 10 is refused. A
    // new file is refused once 64 exist. A gap before off is filled with zeros by the resize.
    if (off < 0 || off > kMaxFile || data.size() > static_cast<size_t>(kMaxFile - off) ||
        (!files_.count(p) && files_.size() >= 64))
      return {0, base::Error::make("file too large")};
    auto& b = files_[p];
    if (b.size() < static_cast<size_t>(off) + data.size()) b.resize(static_cast<size_t>(off) + data.size());
    std::copy(data.begin(), data.end(), b.begin() + off);
    return {static_cast<int>(data.size()), {}};
  }
  Abilities abilities() const override { return {.truncate = true}; }
  base::Error truncate(std::string_view rel, int64_t size) override {
    auto it = files_.find(norm(rel));
    // A missing file answers success and nothing changes.
    if (it == files_.end()) return {};
    if (size < 0 || size > kMaxFile) return base::Error::make("invalid size");
    it->second.resize(static_cast<size_t>(size));
    return {};
  }

 private:
  static constexpr int64_t kMaxFile = 1 << 20;
  // The one modification time given to every entry.
  static constexpr int64_t kTime = 1700000000;
  // A "/" is put in front so clean_slash_path treats the path as rooted, then stripped again; the
  // root becomes "".
  static std::string norm(std::string_view rel) {
    std::string c = clean_slash_path("/" + std::string(rel));
    return c == "/" ? "" : c.substr(1);
  }
  std::set<std::string> dirs_;
  std::map<std::string, base::Bytes> files_;
};

}  // namespace tarnel
