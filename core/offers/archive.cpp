// Folder archives and the names of fetched entries.
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

#include "core/offers/offers.h"
#include "base/encoding.h"
#include "base/gotext.h"
#include "os/os.h"

#include <sodium.h>

namespace tarnel {

using base::Error;
using base::Result;

namespace {

// Backslash separates only under Windows rules, so on Unix "a\b" stays one name.
bool is_sep(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

// Upper-cases byte by byte; the cast to unsigned char keeps bytes above 0x7f from reaching toupper
// as negative values.
std::string upper(std::string_view s) {
  std::string u(s);
  for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// Uses libzip's text for the last error on za, or plain "failed" when there is no handle to ask.
Error zip_failure(std::string_view op, zip_t* za) {
  return Error::make(fmt::format("{}: {}", op, za ? zip_strerror(za) : "failed"));
}

// zip_open reports failure only as a code, so a temporary zip_error_t turns it into text and is
// then released.
Error zip_open_failure(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  Error e = Error::make(fmt::format("open archive: {}", zip_error_strerror(&ze)));
  zip_error_fini(&ze);
  return e;
}

// The files under dir, each with its name from dir's parent, in lexical
// order per folder; links are followed to files only.
void walk(const fs::path& dir, const std::string& rel, std::vector<std::pair<fs::path, std::string>>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(*it);
  // Sorting by UTF-8 name makes the archive's entry order independent of the order the system
  // lists entries in.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return os::utf8_of(a.path().filename()) < os::utf8_of(b.path().filename()); });
  for (const auto& e : entries) {
    // Names always join with '/': rel "Top" and file "a.txt" give "Top/a.txt"; dir_byte_size
    // passes an empty rel and ignores the names.
    const std::string name = rel + "/" + os::utf8_of(e.path().filename());
    std::error_code sec;
    if (os::is_link(e.path())) {  // junctions too: never walked into
      // fs::is_regular_file follows the link, so a link to a file is kept under the link's own
      // name and a link to a folder is dropped.
      if (fs::is_regular_file(e.path(), sec)) out.emplace_back(e.path(), name);
      continue;
    }
    // An entry whose type can't be read is left out rather than failing the walk.
    if (e.is_directory(sec)) walk(e.path(), name, out);
    else if (e.is_regular_file(sec)) out.emplace_back(e.path(), name);
  }
}

// An archive with no entries: the end-of-central-directory record alone.
Error write_empty_zip(const fs::path& p) {
  static const char eocd[22] = {'P', 'K', 5, 6};
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(eocd, sizeof eocd);
  f.close();
  return f ? Error() : Error::make("write archive: failed");
}

}  // namespace

// Returns a short reason a name can't be a Windows file name, or an empty string when it can.
std::string windows_name_problem(std::string_view name) {
  if (name.empty()) return "an empty name";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "a control character";
    if (std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos)
      return fmt::format("the character {}", static_cast<char>(c));
  }
  if (name.back() == '.' || name.back() == ' ') return "a final dot or blank";
  // Device names are matched on the part before the first dot, ignoring case: "con.txt" and "Nul"
  // are refused, "console" and "xcon" are not.
  const std::string stem = upper(name.substr(0, name.find('.')));
  static const char* reserved[] = {"CON", "PRN", "AUX", "NUL"};
  for (const char* r : reserved)
    if (stem == r) return "a reserved device name";
  // COM1 to COM9 and LPT1 to LPT9 only: the stem must be four characters ending in 1 to 9, so
  // "COM0" and "COM10" pass.
  if (stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '1' &&
      stem[3] <= '9')
    return "a reserved device name";
  return {};
}

namespace {

// Whether s is well-formed UTF-8 (no sequence cut short, no overlong lead).
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Lead bytes 0x80 to 0xc1 and 0xf5 and above give n == 0 and fail; e.g. "\xc3\xa9" passes with
    // n == 2, while a lone "\xc3" fails as i + n runs past the end.
    const size_t n = c < 0x80 ? 1 : (c >= 0xc2 && c <= 0xdf) ? 2 : (c >= 0xe0 && c <= 0xef) ? 3 : (c >= 0xf0 && c <= 0xf4) ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

// Only the part of the id that offer_id_in_name gives is checked, as that part goes into file
// names; an empty part passes.
std::string offer_id_name_problem(std::string_view id) {
  const std::string_view head = offer_id_in_name(id);
  if (head.empty()) return {};
  if (!valid_utf8(head)) return "a character cut short or not UTF-8";
  return windows_name_problem(head);
}

// Keeps only the sender's last path element, ignoring trailing separators: "docs/report.pdf/"
// gives "report.pdf", and under Windows rules "a\b.txt" gives "b.txt".
Result<std::string> fetch_final_name(std::string_view name, bool windows) {
  size_t end = name.size();
  while (end > 0 && is_sep(name[end - 1], windows)) --end;
  size_t begin = end;
  while (begin > 0 && !is_sep(name[begin - 1], windows)) --begin;
  std::string last(name.substr(begin, end - begin));
  // A bare drive names no entry either.
  if (windows && begin == 0 && last.size() == 2 && last[1] == ':' && std::isalpha(static_cast<unsigned char>(last[0])))
    last.clear();
  // A name made only of separators leaves last empty; under Windows rules a whole name "C:" was
  // cleared above, while "x/C:" keeps "C:" and is refused below for its colon.
  if (last.empty() || last == "." || last == "..")
    return Error::make("the file's name names nothing inside the destination folder");
  if (windows) {
    if (auto why = windows_name_problem(last); !why.empty())
      return Error::make(fmt::format("the file's name can't be used on Windows ({})", why));
  }
  return last;
}

// Sums what walk lists, so links to folders add nothing and a file whose size can't be read counts
// as zero.
int64_t dir_byte_size(const fs::path& dir) {
  std::vector<std::pair<fs::path, std::string>> files;
  walk(dir, "", files);
  int64_t n = 0;
  for (const auto& [p, _] : files) {
    std::error_code ec;
    const auto s = fs::file_size(p, ec);
    if (!ec) n += static_cast<int64_t>(s);
  }
  return n;
}

fs::path fresh_path(const fs::path& dest, const std::string& name) {
  std::error_code ec;
  fs::path p = dest / os::path_of_utf8(name);
  // Adds " (2)", " (3)" and so on after the whole name until nothing is there: a taken "a.txt"
  // becomes "a.txt (2)"; a dangling link counts as taken.
  for (int k = 2; fs::exists(fs::symlink_status(p, ec)); ++k) p = dest / os::path_of_utf8(fmt::format("{} ({})", name, k));
  return p;
}

Result<fs::path> zip_to_temp(const fs::path& dir) {
  std::error_code ec;
  const fs::path tmp_dir = fs::temp_directory_path(ec);
  if (ec) return Error::make("temp dir: " + ec.message());
  fs::path out;
  // Picks a random name of 16 hex digits, trying up to 18 names before giving up.
  for (int tries = 0;; ++tries) {
    uint8_t raw[8];
    randombytes_buf(raw, sizeof raw);
    out = tmp_dir / ("qxtarnel-" + base::hex_encode(base::BytesView(raw, sizeof raw)) + ".zip");
    if (!fs::exists(out, ec)) break;
    if (tries > 16) return Error::make("temp file: no free name");
  }
  std::vector<std::pair<fs::path, std::string>> files;
  std::string top = os::utf8_of(dir.filename());
  // A path ending in a separator has an empty filename(), so "/x/Top/" takes "Top" from its
  // parent; every entry name begins with it.
  if (top.empty()) top = os::utf8_of(dir.parent_path().filename());
  walk(dir, top, files);
  // With no files the archive is written directly as a bare end record; the receiver then unpacks
  // it into an empty folder.
  if (files.empty()) {
    if (auto e = write_empty_zip(out)) {
      fs::remove(out, ec);
      return e;
    }
    return out;
  }
  int code = 0;
  zip_t* za = zip_open(os::utf8_of(out).c_str(), ZIP_CREATE | ZIP_EXCL, &code);  // libzip reads UTF-8 names on Windows
  if (!za) return zip_open_failure(code);
  for (const auto& [path, name] : files) {
    // libzip reads the file when zip_close writes the archive, not here; a length of -1 takes the
    // whole file as it is then.
    zip_source_t* src = zip_source_file(za, os::utf8_of(path).c_str(), 0, -1);
    if (!src) {
      Error e = zip_failure("add " + name, za);
      zip_discard(za);
      return e;
    }
    const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      Error e = zip_failure("add entry", za);
      zip_discard(za);
      return e;
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    // No times and no attributes (zero). The entry is marked as made on Unix:
    // Info-ZIP's unzip reads a UTF-8 name of an archive made on DOS as code
    // page 437, whatever its flag says.
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_dostime(za, i, 0, 0x21, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, 0) != 0) {
      Error e = zip_failure("set entry", za);
      zip_discard(za);
      return e;
    }
  }
  // zip_close does the actual writing; when it fails the handle stays open, so it is discarded and
  // the partial file removed.
  if (zip_close(za) != 0) {
    Error e = zip_failure("write archive", za);
    zip_discard(za);
    fs::remove(out, ec);
    return e;
  }
  return out;
}

// Extracts each entry under dest, making folders as needed; the first failure returns its error
// and leaves what was already extracted in place.
Error unzip_file_into(const fs::path& archive, const fs::path& dest) {
  int code = 0;
  zip_t* za = zip_open(os::utf8_of(archive).c_str(), ZIP_RDONLY, &code);
  if (!za) return zip_open_failure(code);
  struct Closer {
    zip_t* za;
    ~Closer() { zip_discard(za); }
  } closer{za};
  const bool windows = windows_name_rules();
  const zip_int64_t n = zip_get_num_entries(za, 0);
  std::vector<char> buf(kFetchChunk);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (!raw) continue;
    const std::string name = raw;
    // The cleaned path inside dest: "." dropped, ".." taking one back; an
    // entry that climbs out (or names a drive or stream) is skipped.
    std::vector<std::string> parts;
    bool outside = false;
    size_t at = 0;
    // Splits on both '/' and '\' on every platform, running while at <= size so the last element
    // is seen: "a/./b/../c" leaves [a, c], and "a/../../b" climbs out and is skipped.
    while (at <= name.size()) {
      size_t next = at;
      while (next < name.size() && !is_sep(name[next], true)) ++next;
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
      // Under Windows rules any colon, as in a drive or a stream name, skips the entry.
      if (windows && el.find(':') != std::string::npos) {
        outside = true;
        break;
      }
      parts.push_back(std::move(el));
    }
    if (outside) continue;
    fs::path target = dest;
    for (const auto& el : parts) target /= os::path_of_utf8(el);
    const bool folder = !name.empty() && is_sep(name.back(), true);
    std::error_code ec;
    if (folder) {
      fs::create_directories(target, ec);
      if (ec) return Error::make("mkdir: " + ec.message());
      continue;
    }
    if (parts.empty()) continue;  // a file can't be dest itself
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Error::make("mkdir: " + ec.message());
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (!zf) return zip_failure("open entry", za);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) {
      zip_fclose(zf);
      return Error::make("create: " + std::generic_category().message(errno ? errno : EIO));
    }
    for (;;) {
      const zip_int64_t got = zip_fread(zf, buf.data(), buf.size());
      if (got < 0) {
        Error e = Error::make(fmt::format("read entry: {}", zip_strerror(za)));
        zip_fclose(zf);
        return e;
      }
      if (got == 0) break;
      out.write(buf.data(), static_cast<std::streamsize>(got));
      if (!out) {
        zip_fclose(zf);
        return Error::make("write: " + std::generic_category().message(errno ? errno : EIO));
      }
    }
    zip_fclose(zf);
    out.close();
    if (!out) return Error::make("write: " + std::generic_category().message(errno ? errno : EIO));
  }
  return Error();
}

Result<fs::path> unpack_pulled_folder(const fs::path& archive, const fs::path& dest, const std::string& name) {
  // Unpacked into a folder of its own first, so nothing already in dest is
  // touched, then moved to a fresh name.
  std::error_code ec;
  const fs::path staging = fresh_path(dest, os::utf8_of(archive.filename()) + ".unpack");
  fs::create_directories(staging, ec);
  if (ec) return Error::make("mkdir: " + ec.message());
  if (auto e = unzip_file_into(archive, staging)) {
    fs::remove_all(staging, ec);
    return e;
  }
  // The archive's one top folder (its entries begin with the folder's name)
  // is the folder; anything else is taken as it is.
  fs::path root = staging;
  std::vector<fs::path> top;
  for (auto it = fs::directory_iterator(staging, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    top.push_back(it->path());
  // symlink_status keeps a lone link to a folder from being taken as the archive's top folder.
  if (top.size() == 1 && fs::is_directory(fs::symlink_status(top[0], ec))) root = top[0];
  const fs::path folder = fresh_path(dest, name);
  // When root is the top folder, staging is left empty and removed below; otherwise staging itself
  // becomes the folder.
  fs::rename(root, folder, ec);
  if (ec) {
    Error e = Error::make("rename: " + ec.message());
    fs::remove_all(staging, ec);
    return e;
  }
  fs::remove_all(staging, ec);
  // The archive goes only on success; every failure above returns with it kept.
  fs::remove(archive, ec);
  return folder;
}

}  // namespace tarnel
