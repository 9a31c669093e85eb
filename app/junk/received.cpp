/*
 * Saves what a peer sends into the scrap store's folder. Each received files item gets a new
 * "from-<origin>-<id>" folder, and names are made fit for Windows and kept unique. Zip archives
 * standing for folders are unpacked under a ReceiveBudget, which caps entries and bytes and keeps
 * a disk reserve. ingest_received is the entry: text and images go straight to the store,
 * offered-only files become shadows, and inline files pass through save_files. save_files charges
 * the item's plain files to the budget before writing and removes the folder on a refusal, which
 * carries errReceiveRefused.
 */
#include "app/junk/received.h"

#include <zip.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>

#include "app/model/names.h"
#include "base/bytes.h"
#include "core/log/corrlog.h"
#include "core/offers/offers.h"
#include "os/os.h"

namespace tarnel::app {

namespace fs = std::filesystem;

namespace {

constexpr auto kUnpackDirPerms = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;  // 0755
constexpr auto kSavedFilePerms =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;  // 0644
// A count of UTF-8 characters, not bytes.
constexpr size_t kNamePartChars = 64;

bool is_any_sep(char c) { return c == '/' || c == '\\'; }

// Trims ASCII white space only.
std::string trim_blank(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t a = 0, b = s.size();
  while (a < b && space(s[a])) ++a;
  while (b > a && space(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

// The last element of a name, either separator counting.
std::string base_name(std::string_view name) {
  while (!name.empty() && is_any_sep(name.back())) name.remove_suffix(1);
  const size_t at = name.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? name : name.substr(at + 1));
}

void make_dirs(const fs::path& p, std::error_code& ec) {
  // Each folder made here gets 0755; ones already there stay as they are.
  std::vector<fs::path> made;
  // Collects each missing path from p upward. The parent-equals-self test ends the walk at a root.
  for (fs::path at = p; !at.empty() && !fs::exists(at, ec); at = at.parent_path()) {
    made.push_back(at);
    if (at == at.parent_path()) break;
  }
  // An error from exists() during the walk is dropped; create_directories reports the real
  // failure.
  ec.clear();
  fs::create_directories(p, ec);
  if (ec) return;
  std::error_code ignore;
  for (const auto& m : made) fs::permissions(m, kUnpackDirPerms, ignore);
}

bool write_bytes(const fs::path& p, base::BytesView data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Closing before the check makes a failed flush of buffered bytes count as a failed write.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

// Steps by UTF-8 lead byte: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx four,
// anything else one. A sequence running past the end counts as one byte. Each one-byte character
// that windows_name_problem objects to, tested as the character plus "x", becomes '-'. At most 64
// characters are kept, and an empty result becomes "device".
std::string received_name_part(std::string_view origin) {
  std::string out;
  size_t points = 0;
  size_t i = 0;
  while (i < origin.size() && points < kNamePartChars) {
    const unsigned char c = static_cast<unsigned char>(origin[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > origin.size()) len = 1;
    std::string_view ch = origin.substr(i, len);
    if (len == 1 && !windows_name_problem(std::string(ch) + "x").empty())
      out += '-';
    else
      out.append(ch);
    i += len;
    ++points;
  }
  if (out.empty()) return "device";
  return out;
}

base::Result<fs::path> received_dir(const JunkStore& store, std::string_view origin) {
  const fs::path dir = store.dir() / os::path_of_utf8("from-" + received_name_part(origin) + "-" + new_id());
  std::error_code ec;
  make_dirs(dir, ec);
  if (ec) return base::Error::make("mkdir " + os::utf8_of(dir) + ": " + ec.message());
  return dir;
}

// The byte cap drops to the free space minus the reserve when that is smaller, and never below 0.
// For example, 10 GB free with a 1 GB reserve and a 20 GB cap gives 9 GB. disk_bound_ then makes
// the refusal name the reserve.
ReceiveBudget::ReceiveBudget(const ReceiveLimits& limits, const fs::path& folder)
    : max_entries_(limits.entries), max_bytes_(limits.bytes), reserve_(limits.disk_reserve) {
  base::Result<int64_t> free = base::Error::make("unknown");
  if (limits.free_space) {
    free = limits.free_space(folder);
  } else {
    std::error_code ec;
    const auto sp = fs::space(folder, ec);
    if (!ec) free = static_cast<int64_t>(sp.available);
  }
  // When the free space can't be read, the disk's own refusal stands in.
  if (free && *free - reserve_ < max_bytes_) {
    max_bytes_ = std::max<int64_t>(0, *free - reserve_);
    disk_bound_ = true;
  }
}

base::Error ReceiveBudget::add_entry() {
  // The entry that takes the count past max_entries_ is refused.
  if (++entries_ <= max_entries_) return {};
  return base::Error::wrapped(fmt::format("more than {} files and folders", max_entries_), errReceiveRefused);
}

base::Error ReceiveBudget::add_bytes(uint64_t n) {
  // Comparing with the room left avoids overflowing bytes_ + n. A refusal pins bytes_ at the cap,
  // so every later non-zero charge fails too.
  if (n <= static_cast<uint64_t>(max_bytes_ - bytes_)) {
    bytes_ += static_cast<int64_t>(n);
    return {};
  }
  bytes_ = max_bytes_;
  if (disk_bound_)
    return base::Error::wrapped(fmt::format("less than {} bytes would stay free on the disk", reserve_),
                                errReceiveRefused);
  return base::Error::wrapped(fmt::format("more than {} bytes", max_bytes_), errReceiveRefused);
}

// "", "." and ".." give "", which callers take as skip. A trailing dot or space becomes '-', and a
// name still objected to as a whole gets a leading "_".
std::string received_file_name(std::string_view element) {
  if (element.empty() || element == "." || element == "..") return {};
  std::string out;
  out.reserve(element.size());
  for (char c : element) out += windows_name_problem(std::string(1, c) + "x").empty() ? c : '-';
  if (out.back() == '.' || out.back() == ' ') out.back() = '-';
  if (!windows_name_problem(out).empty()) out.insert(0, "_");
  return out;
}

base::Result<std::vector<std::string>> unzip_bytes(base::BytesView bytes, const fs::path& folder,
                                                   ReceiveBudget& budget, UniqueNames& top) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
  if (!src) {
    base::Error e = base::Error::make(std::string("zip: ") + zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return e;
  }
  // Once zip_open_from_source succeeds the archive owns src, so only the failure path frees src,
  // and Closer discards the archive on every later return.
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  if (!za) {
    base::Error e = base::Error::make(std::string("zip: ") + zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    zip_source_free(src);
    return e;
  }
  zip_error_fini(&zerr);
  struct Closer {
    zip_t* za;
    ~Closer() { zip_discard(za); }
  } closer{za};
  // The folders made, by their cleaned names folded to lower case ("" is
  // the folder itself), each with the names given out in it.
  struct Dir {
    fs::path path;
    UniqueNames* names;
    std::unique_ptr<UniqueNames> own;
  };
  std::map<std::string, Dir> dirs;
  dirs.emplace("", Dir{folder, &top, nullptr});
  std::vector<std::string> made_top;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  // An archive that owns to more than the budget holds is refused before a
  // byte is written; one that understates is charged while it inflates.
  {
    // Charged to a copy, so the declared sizes refuse an archive without using up the real budget.
    // Entries whose size can't be read are not charged.
    ReceiveBudget declared = budget;
    for (zip_int64_t i = 0; i < n; ++i) {
      zip_stat_t st;
      if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) continue;
      if (auto err = declared.add_bytes(st.size)) return err;
    }
  }
  std::vector<char> buf(64 * 1024);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (!raw) continue;
    const std::string name = raw;
    // Cleaned lexically inside the folder: "." dropped, ".." taking one back;
    // one that climbs out is skipped.
    std::vector<std::string> parts;
    bool outside = false;
    size_t at = 0;
    // Splits on either separator, skipping empty elements. For example "a/../../b" pops "a" and
    // then meets ".." with nothing left, so the entry is skipped.
    while (at <= name.size()) {
      size_t next = at;
      while (next < name.size() && !is_any_sep(name[next])) ++next;
      std::string el = name.substr(at, next - at);
      at = next + 1;
      if (el.empty() || el == ".") continue;
      if (el == "..") {
        if (parts.empty()) {
          outside = true;
          break;
        }
        parts.pop_back();
        continue;
      }
      parts.push_back(received_file_name(el));
    }
    if (outside || parts.empty()) continue;  // a file can't be the folder itself
    // A name ending in a separator is a folder entry, so all its parts are folders; otherwise the
    // last part is the file.
    const bool is_dir = !name.empty() && is_any_sep(name.back());
    const size_t folders = is_dir ? parts.size() : parts.size() - 1;
    std::string key;
    Dir* in = &dirs.at("");
    bool ok = true;
    for (size_t k = 0; k < folders && ok; ++k) {
      // Keys are lower-cased, so "Dir/x" and "dir/y" land in one folder.
      key += "/" + base::lower_ascii(parts[k]);
      auto it = dirs.find(key);
      if (it == dirs.end()) {
        // Each new folder is charged as one entry before it is made.
        if (auto err = budget.add_entry()) return err;
        const std::string saved = in->names->take(parts[k]);
        const fs::path p = in->path / os::path_of_utf8(saved);
        std::error_code ec;
        fs::create_directory(p, ec);
        if (ec) {
          ok = false;
          break;
        }
        fs::permissions(p, kUnpackDirPerms, ec);
        // Only folders and files made directly in the target folder are reported, by the names
        // they were saved under.
        if (in->names == &top) made_top.push_back(saved);
        auto own = std::make_unique<UniqueNames>();
        UniqueNames* names = own.get();
        it = dirs.emplace(key, Dir{p, names, std::move(own)}).first;
      }
      in = &it->second;
    }
    // A folder that couldn't be made skips the file below it.
    if (!ok || is_dir) continue;
    if (auto err = budget.add_entry()) return err;
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (!zf) continue;
    const std::string saved = in->names->take(parts.back());
    const fs::path target = in->path / os::path_of_utf8(saved);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    bool wrote = static_cast<bool>(out);
    base::Error refused;
    // A read error drops this entry only. A budget refusal deletes the partial file and ends the
    // whole unpack, leaving earlier entries for the caller to remove.
    while (wrote) {
      const zip_int64_t got = zip_fread(zf, buf.data(), buf.size());
      if (got < 0) wrote = false;
      if (got <= 0) break;
      if ((refused = budget.add_bytes(static_cast<uint64_t>(got)))) break;
      out.write(buf.data(), static_cast<std::streamsize>(got));
      wrote = static_cast<bool>(out);
    }
    zip_fclose(zf);
    out.close();
    std::error_code ec;
    if (refused) {
      fs::remove(target, ec);
      return refused;
    }
    if (!wrote) {
      fs::remove(target, ec);  // half an entry is none
      continue;
    }
    if (in->names == &top) made_top.push_back(saved);
  }
  return made_top;
}

// Uses the default limits and throws away the list of names made.
base::Error unzip_bytes(base::BytesView bytes, const fs::path& folder) {
  ReceiveBudget budget(ReceiveLimits{}, folder);
  UniqueNames top;
  auto got = unzip_bytes(bytes, folder, budget, top);
  return got ? base::Error() : got.error();
}

namespace {

// An entry with an offer id and no data is only offered: a shadow's, not saved.
bool offered_only(const ClipFile& f) { return !f.offer_id.empty() && f.data.empty(); }

// save_received_files over the entries, leaving out those offered only when
// skip_offered (so the item's list is never copied).
base::Result<SavedFiles> save_files(const JunkStore& store, std::string_view origin, const std::vector<ClipFile>& files,
                                    bool skip_offered) {
  // Each call makes a fresh folder, removed again on a refusal.
  auto dir = received_dir(store, origin);
  if (!dir) return dir.error();
  ReceiveBudget budget(store.receive_limits(), *dir);
  auto refuse = [&](base::Error err) {
    std::error_code ec;
    fs::remove_all(*dir, ec);
    return err;
  };
  // The plain files' number and bytes are the item's own, not an archive's
  // word: charged before anything is written, so that an item of too many
  // writes none of them.
  for (const auto& f : files) {
    // Skips the same plain entries the writing loop skips. Archives are not charged here, since
    // unpacking charges them.
    if (f.is_dir || (skip_offered && offered_only(f)) || received_file_name(base_name(f.name)).empty()) continue;
    if (auto err = budget.add_entry()) return refuse(err);
    if (auto err = budget.add_bytes(f.data.size())) return refuse(err);
  }
  UniqueNames taken;
  SavedFiles out{*dir, {}};
  for (const auto& f : files) {
    if (skip_offered && offered_only(f)) continue;
    if (f.is_dir) {
      // Unpacks with the same taken set, so top-level names stay unique across plain files and
      // archive contents. A failure that is not a refusal skips that archive only.
      auto made = unzip_bytes(f.data, *dir, budget, taken);
      if (!made) {
        if (base::is(made.error(), errReceiveRefused)) return refuse(made.error());
        continue;
      }
      for (auto& name : *made) out.names.push_back(std::move(name));
      continue;
    }
    const std::string base = received_file_name(base_name(f.name));
    if (base.empty()) continue;
    const std::string saved = taken.take(base);
    const fs::path p = *dir / os::path_of_utf8(saved);
    if (!write_bytes(p, f.data)) continue;
    std::error_code ec;
    fs::permissions(p, kSavedFilePerms, ec);
    out.names.push_back(saved);
  }
  // Not a refusal, so ingest_received doesn't log it.
  if (out.names.empty()) return base::Error::make("nothing saved");
  return out;
}

}  // namespace

base::Result<SavedFiles> save_received_files(const JunkStore& store, std::string_view origin,
                                             const std::vector<ClipFile>& files) {
  return save_files(store, origin, files, false);
}

// The origin is trimmed and defaults to "your Mac", and a lifetime of 0 or less becomes 24 hours.
// description is the preview of the last scrap added. A files item can add several shadows and
// then one files scrap, and only the files scrap and images are marked as received.
Ingested ingest_received(JunkStore& store, const ClipboardItem& item, int64_t ttl_hours) {
  Ingested out;
  out.origin = trim_blank(item.from);
  if (out.origin.empty()) out.origin = "your Mac";
  const int64_t ttl = ttl_hours > 0 ? ttl_hours : 24;
  auto describe = [&](const std::string& id) {
    if (id.empty()) return;
    if (auto it = store.get(id)) out.description = it->preview;
  };
  if (item.kind == "text") {
    describe(store.add_text(out.origin, item.text, ttl));
  } else if (item.kind == "files") {
    bool any_inline = false;
    for (const auto& f : item.files) {
      if (offered_only(f))
        describe(store.add_shadow(out.origin, item.from_peer, f.offer_id, f.name, f.size, f.is_dir, ttl));
      else
        any_inline = true;
    }
    if (any_inline) {
      auto saved = save_files(store, out.origin, item.files, true);
      if (saved) {
        describe(store.add_files(out.origin, saved->folder, saved->names, ttl));
        store.mark_received();
      } else if (base::is(saved.error(), errReceiveRefused)) {
        // Only refusals are logged; other failures leave nothing added.
        ilog("clip: received item from {} refused: {}", or_dash(log_peer(item.from_peer)), saved.error().message());
      }
    }
  } else if (item.kind == "image" && !item.data.empty()) {
    describe(store.add_image_png(out.origin, item.data, ttl));
    store.mark_received();
  }
  return out;
}

}  // namespace tarnel::app
