#include "core/shares/sharedfolder.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace tarnel {

base::json shared_folder_json(const SharedFolder& s) {
  base::json j = base::json::object();
  j["name"] = s.name;
  j["path"] = s.path;
  j["readWrite"] = s.read_write;
  return j;
}

base::Result<SharedFolder> parse_shared_folder(const base::json& j) {
  if (!j.is_object()) return base::Error::make("shared folder: not an object");
  SharedFolder s;
  auto name = base::get_string_ci(j, "name");
  if (!name) return name.error();
  auto path = base::get_string_ci(j, "path");
  if (!path) return path.error();
  auto rw = base::get_bool_ci(j, "readWrite");
  if (!rw) return rw.error();
  s.name = std::move(*name);
  s.path = std::move(*path);
  s.read_write = *rw;
  return s;
}

namespace {

// One UTF-8 sequence at s[i]: its code point and length (invalid bytes read as
// one byte each, code point 0xFFFD).
char32_t decode_at(std::string_view s, size_t i, size_t* len) {
  auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b < 0x80) {
    *len = 1;
    return b;
  }
  if (b >= 0xC2 && b < 0xE0 && cont(1)) {
    *len = 2;
    return (static_cast<char32_t>(b & 0x1F) << 6) | at(1);
  }
  if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
    char32_t c = (static_cast<char32_t>(b & 0x0F) << 12) | (at(1) << 6) | at(2);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      *len = 3;
      return c;
    }
  }
  if (b >= 0xF0 && b < 0xF5 && cont(1) && cont(2) && cont(3)) {
    char32_t c = (static_cast<char32_t>(b & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      *len = 4;
      return c;
    }
  }
  *len = 1;
  return 0xFFFD;
}

void encode_to(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Unicode white space, as Go's unicode.IsSpace.
bool is_space(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trim_space(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t n;
    char32_t c = decode_at(s, begin, &n);
    if (!is_space(c)) break;
    begin += n;
  }
  // Walk forward to find the last non-space sequence (UTF-8 can't be read backwards safely when invalid).
  size_t last_end = begin;
  for (size_t i = begin; i < end;) {
    size_t n;
    char32_t c = decode_at(s, i, &n);
    i += n;
    if (!is_space(c)) last_end = i;
  }
  return std::string(s.substr(begin, last_end - begin));
}

std::string trim_chars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

// Lower case for the scripts that names are usually written in (Latin, Greek,
// Cyrillic, Armenian, full-width Latin); other characters stay as they are.
char32_t lower_rune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c == 0x130) return 'i';
  if (c == 0x178) return 0xFF;
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c % 2 == 0) ? c + 1 : c;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
    return (c % 2 == 0) ? c + 1 : c;
  if (c >= 0x531 && c <= 0x556) return c + 48;
  if (c >= 0x1E00 && c <= 0x1E95) return (c % 2 == 0) ? c + 1 : c;
  if (c >= 0x1EA0 && c <= 0x1EFF) return (c % 2 == 0) ? c + 1 : c;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t c = decode_at(s, i, &n);
    if (c == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80)
      out += s[i];  // an invalid byte stays as it is
    else
      encode_to(out, lower_rune(c));
    i += n;
  }
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string fallback_share_name(std::string_view path) {
  std::string p = trim_space(path);
  if ((p.size() == 2 && is_ascii_letter(p[0]) && p[1] == ':') ||
      (p.size() == 3 && is_ascii_letter(p[0]) && p[1] == ':' && (p[2] == '\\' || p[2] == '/'))) {
    char d = p[0];
    if (d >= 'a' && d <= 'z') d = static_cast<char>(d - 'a' + 'A');
    return fmt::format("{} drive", d);
  }
  std::string t = trim_chars(p, "/\\");
  size_t cut = t.find_last_of("/\\");
  std::string last = cut == std::string::npos ? t : t.substr(cut + 1);
  last = trim_chars(last, "/\\");
  if (last.empty() || last == ".") return "Shared folder";
  return last;
}

std::vector<SharedFolder> normalize_shares(std::vector<SharedFolder> shares) {
  std::set<std::string> taken;
  for (auto& s : shares) {
    std::string name = trim_chars(trim_space(s.name), "/\\:");
    if (name.empty()) name = fallback_share_name(s.path);
    std::string chosen = name;
    for (int k = 2; taken.count(to_lower(chosen)); ++k) chosen = fmt::format("{} ({})", name, k);
    taken.insert(to_lower(chosen));
    s.name = std::move(chosen);
  }
  return shares;
}

std::string clean_peer_path(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return clean_slash_path("/" + s);
}

base::Result<ResolvedPath> resolve(const std::vector<SharedFolder>& shares, std::string_view p) {
  std::string c = clean_peer_path(p);
  if (c == "/") return ResolvedPath{};
  std::string_view rest = std::string_view(c).substr(1);
  size_t slash = rest.find('/');
  std::string_view first = rest.substr(0, slash);
  std::string_view rel = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  for (size_t i = 0; i < shares.size(); ++i)
    if (shares[i].name == first) return ResolvedPath{static_cast<int>(i), std::string(rel)};
  return errNotExist;
}

bool ListerAt::list_at(std::span<EntryInfo> out, size_t k, size_t* n) const {
  *n = 0;
  if (k >= list_.size()) return true;
  size_t count = std::min(out.size(), list_.size() - k);
  std::copy_n(list_.begin() + static_cast<std::ptrdiff_t>(k), count, out.begin());
  *n = count;
  return k + count >= list_.size();
}

// ---------------------------------------------------------------------------

FileSource& ShareRoots::of(const SharedFolder& s) {
  if (s.source) return *s.source;
  auto it = roots_.find(s.path);
  if (it == roots_.end())
    it = roots_.emplace(s.path, new_os_source(s.path)).first;
  else if (!it->second.resolved())
    it->second = new_os_source(s.path);
  return it->second;
}

FileSource& TarnelFS::storage(const SharedFolder& s) { return roots_.of(s); }

base::Result<EntryInfo> TarnelFS::stat_of(const SharedFolder& s, const std::string& rel) {
  auto e = storage(s).stat(rel);
  if (!e) return e.error();
  return EntryInfo{std::move(*e)};
}

TarnelFS::TarnelFS(std::vector<SharedFolder> shares, SessionPolicy policy)
    : accepted_(std::move(shares)), policy_(std::move(policy)) {}

std::vector<SharedFolder> still_offered(const std::vector<SharedFolder>& accepted, const std::vector<SharedFolder>& now) {
  std::vector<SharedFolder> out;
  for (const auto& a : accepted) {
    for (const auto& c : now) {
      if (c.name != a.name || c.path != a.path) continue;
      SharedFolder s = a;
      s.read_write = a.read_write && c.read_write;
      out.push_back(std::move(s));
      break;
    }
  }
  return out;
}

base::Result<const std::vector<SharedFolder>*> TarnelFS::view() {
  if (!policy_.current_shares) return &accepted_;
  auto now = policy_.current_shares();
  if (!now) return now.error();
  current_ = still_offered(accepted_, *now);
  return &current_;
}

base::Result<TarnelFS::Target> TarnelFS::target(std::string_view p) {
  auto v = view();
  if (!v) return v.error();
  auto r = resolve(**v, p);
  if (!r) return r.error();
  if (r->share < 0) return Target{};
  return Target{&(**v)[static_cast<size_t>(r->share)], std::move(r->rel)};
}

base::Result<TarnelFS::Target> TarnelFS::writable(std::string_view p) {
  auto t = target(p);
  if (!t) return t.error();
  if (!t->share || !t->share->read_write) return errPermission;
  return t;
}

base::Result<std::vector<EntryInfo>> TarnelFS::list(std::string_view p) {
  auto v = view();
  if (!v) return v.error();
  auto r = resolve(**v, p);
  if (!r) return r.error();
  std::vector<EntryInfo> out;
  if (r->share < 0) {
    for (const auto& s : **v) out.push_back(EntryInfo{file_entry(s.name, 0, true, 0)});
    return out;
  }
  const SharedFolder& s = (**v)[static_cast<size_t>(r->share)];
  auto es = storage(s).list(r->rel);
  if (!es) return es.error();
  out.reserve(es->size());
  for (auto& e : *es) out.push_back(EntryInfo{std::move(e)});
  return out;
}

base::Result<EntryInfo> TarnelFS::stat(std::string_view p) {
  auto t = target(p);
  if (!t) return t.error();
  if (!t->share) return EntryInfo{file_entry("/", 0, true, 0)};
  return stat_of(*t->share, t->rel);
}

base::Result<EntryInfo> TarnelFS::lstat(std::string_view p) { return stat(p); }

base::Error TarnelFS::readlink(std::string_view p) {
  auto t = target(p);
  if (!t) return t.error();
  return errUnsupported;
}

base::Error TarnelFS::open_read(std::string_view p) {
  auto t = target(p);
  if (!t) return t.error();
  if (!t->share) return errPermission;
  return stat_of(*t->share, t->rel).error();
}

base::Result<base::Bytes> TarnelFS::read_at(std::string_view p, int64_t off, int count) {
  auto t = target(p);
  if (!t) return t.error();
  if (!t->share) return errPermission;
  return storage(*t->share).read(t->rel, off, count);
}

base::Error TarnelFS::open_write(std::string_view p, const OpenFlags& f) {
  auto t = writable(p);
  if (!t) return t.error();
  auto st = stat_of(*t->share, t->rel);
  if (!st) {
    if (!is_not_exist(st.error()) || !f.create) return st.error();
    // Created now, so that a file opened and closed without writes exists.
    return storage(*t->share).write(t->rel, 0, {}).err;
  }
  if (st->is_dir()) return base::Error::make("is a directory");
  if (f.create && f.exclusive) return base::Error::make("file already exists");
  if (!f.truncate || st->size() == 0) return {};
  return storage(*t->share).truncate(t->rel, 0);
}

base::Result<size_t> TarnelFS::read_into(std::string_view p, int64_t off, base::MutBytesView buf) {
  auto t = target(p);
  if (!t) return t.error();
  if (!t->share) return errPermission;
  return storage(*t->share).read_into(t->rel, off, buf);
}

WriteResult TarnelFS::write_at(std::string_view p, int64_t off, base::BytesView data, bool append) {
  auto t = writable(p);
  if (!t) return {0, t.error()};
  if (append) {
    auto st = stat_of(*t->share, t->rel);
    if (!st) return {0, st.error()};
    off = st->size();
  }
  return storage(*t->share).write(t->rel, off, data);
}

base::Error TarnelFS::mkdir(std::string_view p) {
  auto t = writable(p);
  if (!t) return t.error();
  return storage(*t->share).mkdir(t->rel);
}

base::Error TarnelFS::rmdir(std::string_view p) { return remove(p); }

base::Error TarnelFS::remove(std::string_view p) {
  auto t = writable(p);
  if (!t) return t.error();
  if (t->rel.empty()) return errPermission;  // the shared folder itself
  return storage(*t->share).remove(t->rel);
}

base::Error TarnelFS::rename(std::string_view from, std::string_view to) {
  auto a = writable(from);
  if (!a) return a.error();
  if (a->rel.empty()) return errPermission;
  // The target is resolved in the same view: one policy call per request.
  const auto& list = policy_.current_shares ? current_ : accepted_;
  auto r = resolve(list, to);
  if (!r || r->share < 0) return errPermission;
  const SharedFolder& b = list[static_cast<size_t>(r->share)];
  if (b.name != a->share->name || !b.read_write || r->rel.empty()) return errPermission;
  return storage(*a->share).rename(a->rel, r->rel);
}

base::Error TarnelFS::symlink(std::string_view target, std::string_view link) {
  auto t = writable(link);
  if (!t) return t.error();
  return errUnsupported;
}

base::Error TarnelFS::setstat(std::string_view p, std::optional<int64_t> size) {
  auto t = writable(p);
  if (!t) return t.error();
  // Whatever is set, a missing file is reported as missing.
  if (auto st = stat_of(*t->share, t->rel); !st) return st.error();
  if (!size) return {};
  return storage(*t->share).truncate(t->rel, *size);
}

base::Result<std::string> TarnelFS::realpath(std::string_view p) {
  auto v = view();
  if (!v) return v.error();
  return clean_peer_path(p);
}

base::Result<TarnelFS::Place> TarnelFS::place_of(std::string_view p) {
  auto v = view();
  if (!v) return v.error();
  auto r = resolve(**v, p);
  if (!r) return Place::kNoShare;
  if (r->share < 0) return Place::kRoot;
  return (**v)[static_cast<size_t>(r->share)].read_write ? Place::kReadWrite : Place::kReadOnly;
}

}  // namespace tarnel
