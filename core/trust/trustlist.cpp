/*
 * Loads and saves the trust list as three JSON state files, and builds the small display values
 * derived from it. On load, each file is read, parsed and handed to its own loader, which checks
 * the whole document before storing anything. A file that fails is renamed aside and reported, and
 * this node's own id is then removed. On save, TrustListWriter encodes the file texts into
 * numbered snapshots when they are taken, and write() skips any file that already holds a newer
 * snapshot. The fallback name, confirmation code, name sorting and collab check work only on their
 * arguments.
 */
#include "core/trust/trustlist.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <optional>

#include "base/bytes.h"
#include "base/jsonx.h"
#include "base/statefile.h"
#include "os/os.h"

namespace tarnel {
namespace {

using base::json;

// Base58 id → value, so the objects list their keys in text order.
template <class V>
std::map<std::string, V> by_text(const std::map<p2p::PeerId, V>& m) {
  // Keys go through to_string so std::map orders them by base58 text rather than by PeerId
  // ordering; encode_names depends on this for its key order.
  std::map<std::string, V> out;
  for (const auto& [p, v] : m) out.emplace(p.to_string(), v);
  return out;
}

// The file's JSON, or none when it is missing or unreadable; the reason when it
// is there but not JSON.
struct JsonFile {
  // j is empty both for a missing file and for one that is not JSON. damaged is set only in the
  // second case, and that is what makes load_trust_list move the file aside.
  std::optional<json> j;
  base::Error damaged;
};

JsonFile read_json_file(const std::filesystem::path& path) {
  auto data = base::read_file(path);
  // A file that cannot be read, including one that does not exist, counts as no data and is
  // neither reported nor moved.
  if (!data.ok()) return {};
  auto j = base::parse_json(base::as_text(*data));
  if (!j.ok()) return {std::nullopt, j.error()};
  return {std::move(*j), {}};
}

std::optional<p2p::PeerId> peer_of(std::string_view text) {
  auto p = p2p::PeerId::parse(text);
  // Text that does not parse, or parses to an empty id, gives no id; callers skip such entries
  // instead of rejecting the file.
  if (!p.ok() || p->empty()) return std::nullopt;
  return std::move(*p);
}

// An array of texts (null reads as empty, a null element as ""); anything else
// does not decode.
std::optional<std::vector<std::string>> as_strings(const json& j) {
  std::vector<std::string> out;
  // A stored null counts as an empty list, so "null" in pinned.json loads nothing and is not
  // damage.
  if (j.is_null()) return out;
  if (!j.is_array()) return std::nullopt;
  for (const auto& e : j) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Each loader is false when the file's JSON does not decode; it then stores
// nothing.
bool load_pinned(const json& j, const p2p::PeerId&, TrustList& l) {
  // Ids that do not parse, including the "" of a null element, are dropped one by one. Example:
  // ["<self>","not-a-peer","",null,"<a>"] keeps self and a, and load_trust_list removes self
  // afterwards.
  auto ids = as_strings(j);
  if (!ids) return false;
  for (const auto& s : *ids)
    if (auto p = peer_of(s)) l.pinned.insert(std::move(*p));
  return true;
}

bool load_names(const json& j, const p2p::PeerId&, TrustList& l) {
  if (j.is_null()) return true;  // nothing stored
  if (!j.is_object()) return false;
  // Every value is checked before any is stored, so a single {"id":3} leaves names untouched and
  // makes the file damaged. A null value loads as an empty name.
  for (auto it = j.begin(); it != j.end(); ++it)
    if (!it.value().is_string() && !it.value().is_null()) return false;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (auto p = peer_of(it.key()))
      l.names[*p] = it.value().is_null() ? std::string() : it.value().get<std::string>();
  return true;
}

struct Meta {
  std::string product, version, appid;
  std::vector<std::string> caps;
};

bool load_meta(const json& j, const p2p::PeerId& self, TrustList& l) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  // Decoded entries are collected first, so a file that fails partway adds nothing to the list.
  std::vector<std::pair<std::string, Meta>> entries;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const json& v = it.value();
    if (!v.is_object() && !v.is_null()) return false;
    Meta m;
    // The _ci getters match keys without regard to case; the tests depend on a "Product" key
    // loading as the product and on unknown keys being ignored.
    auto product = base::get_string_ci(v, "product");
    auto version = base::get_string_ci(v, "version");
    auto appid = base::get_string_ci(v, "appid");
    auto caps = base::get_strings_ci(v, "caps");
    if (!product.ok() || !version.ok() || !appid.ok() || !caps.ok()) return false;
    entries.emplace_back(it.key(), Meta{*product, *version, *appid, *caps});
  }
  for (auto& [key, m] : entries) {
    auto p = peer_of(key);
    // Non-id keys and self are skipped only after validation, so their presence never makes the
    // file damaged.
    if (!p || *p == self) continue;
    // Empty fields are not stored, so the loaded maps never hold an empty value.
    if (!m.product.empty()) l.products[*p] = m.product;
    if (!m.version.empty()) l.versions[*p] = m.version;
    if (!m.appid.empty()) l.appids[*p] = m.appid;
    if (!m.caps.empty()) l.caps[*p] = m.caps;
  }
  return true;
}

template <class V>
const V* lookup(const std::map<p2p::PeerId, V>& m, const p2p::PeerId& p) {
  auto it = m.find(p);
  return it == m.end() ? nullptr : &it->second;
}

// Appends the UTF-8 form of r.
void put_rune(std::string& out, char32_t r) {
  // lower_name only passes values below 0x800, so only the first two branches are reached from it.
  // Example: 0xE4 gives 0xC0|(0xE4>>6)=0xC3, then 0x80|(0xE4&0x3F)=0xA4.
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The lower-case letter of r for the Latin, Greek and Cyrillic capitals that
// device names use; r itself otherwise.
char32_t lower_rune(char32_t r) {
  // Example: 'M' (0x4D) becomes 0x6D. Any other value below 0xC0 is returned unchanged.
  if (r >= 'A' && r <= 'Z') return r + 0x20;
  if (r < 0xC0) return r;
  // Example: 0xC4 becomes 0xE4; 0xD7 inside this range is kept as is.
  if (r <= 0xDE) return r == 0xD7 ? r : r + 0x20;
  if (r >= 0x100 && r <= 0x17F) {
    if (r == 0x130) return 'i';
    if (r == 0x178) return 0xFF;
    // Capitals sit on even code points in these runs, on odd ones in the others.
    bool even_run = r <= 0x137 || (r >= 0x14A && r <= 0x177);
    bool odd_run = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    // Example: 0x100 is even in an even run and becomes 0x101. 0x139 is odd in an odd run and
    // becomes 0x13A. 0x101 is already lower and stays.
    if ((even_run && r % 2 == 0) || (odd_run && r % 2 == 1)) return r + 1;
    return r;
  }
  // The remaining cases are fixed offsets. Examples: 0x410+0x20=0x430 and 0x400+0x50=0x450; 0x3A2
  // is skipped inside its run.
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 0x25;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 0x3F;
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 0x20;
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;
  return r;
}

// Lower-cases the letters above; every other byte, valid UTF-8 or not, stays.
std::string lower_name(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(lower_rune(c)));
      ++i;
      continue;
    }
    // Two-byte sequences cover every letter lower_rune changes.
    if ((c & 0xE0) == 0xC0 && c >= 0xC2 && i + 1 < s.size() &&
        (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      // Reached only for a lead byte 0xC2..0xDF followed by a continuation byte. Example: "Ä" is
      // C3 84, which decodes to 0xC4, lowers to 0xE4 and is written back as C3 A4.
      char32_t r = (char32_t(c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      put_rune(out, lower_rune(r));
      i += 2;
      continue;
    }
    // Lone continuation bytes, cut-off sequences and every byte of three- and four-byte sequences
    // are copied one by one, so lowering never fails.
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

}  // namespace

std::string encode_pinned(const TrustList& l) {
  std::vector<std::string> ids;
  for (const auto& p : l.pinned) ids.push_back(p.to_string());
  // Sorted as text so the file order does not depend on PeerId ordering; an empty set encodes as
  // "[]".
  std::sort(ids.begin(), ids.end());
  json a = json::array();
  for (auto& s : ids) a.push_back(std::move(s));
  return base::dump_json(a);
}

std::string encode_names(const TrustList& l) {
  json o = json::object();
  // Every stored name is written, including names of devices that are not pinned.
  for (auto& [id, name] : by_text(l.names)) o[id] = name;
  return base::dump_json(o);
}

std::string encode_meta(const TrustList& l) {
  std::map<std::string, json> entries;
  // Only pinned devices are considered, and a device whose fields are all empty or missing gets no
  // entry.
  for (const auto& p : l.pinned) {
    json m = json::object();
    if (auto v = lookup(l.products, p); v && !v->empty()) m["product"] = *v;
    if (auto v = lookup(l.versions, p); v && !v->empty()) m["version"] = *v;
    if (auto v = lookup(l.appids, p); v && !v->empty()) m["appid"] = *v;
    if (auto v = lookup(l.caps, p); v && !v->empty()) m["caps"] = *v;
    if (!m.empty()) entries.emplace(p.to_string(), std::move(m));
  }
  json o = json::object();
  for (auto& [id, m] : entries) o[id] = std::move(m);
  return base::dump_json(o);
}

LoadedTrustList load_trust_list(const std::filesystem::path& state_dir, const p2p::PeerId& self) {
  LoadedTrustList out;
  using Loader = bool (*)(const json&, const p2p::PeerId&, TrustList&);
  // Files load in this fixed order into one list. Each loader only adds entries, so a damaged file
  // loses only its own entries.
  const std::pair<std::string_view, Loader> files[] = {
      {kPinnedFile, load_pinned}, {kPairedNamesFile, load_names}, {kPairedMetaFile, load_meta}};
  for (const auto& [name, load] : files) {
    const std::filesystem::path path = state_dir / name;
    auto file = read_json_file(path);
    base::Error why = file.damaged;
    // A file that parses but fails its loader gets this fixed reason. A file that did not parse
    // keeps the parser's error.
    if (file.j && !load(*file.j, self, out.list)) why = base::Error::make("not the stored form");
    if (!why) continue;
    // Kept beside it before the next write replaces it; the list goes on
    // without what it held.
    const std::string kept = std::string(name) + std::string(kDamagedSuffix);
    // An older damaged copy is overwritten. If the rename fails, the file stays where it is and
    // the message says so, but its entries are still skipped.
    if (auto err = os::rename_replace(path, state_dir / kept))
      out.damaged.push_back(fmt::format("{} is damaged ({}) and could not be kept as {} ({}); its entries are not loaded",
                                        name, why.message(), kept, err.message()));
    else
      out.damaged.push_back(
          fmt::format("{} is damaged ({}); kept it as {} and went on without its entries", name, why.message(), kept));
  }
  // Self's name is erased only when self was pinned. The caller then rewrites the files, which is
  // how self leaves disk.
  if (out.list.pinned.erase(self) != 0) {
    out.list.names.erase(self);
    out.removed_self = true;
  }
  return out;
}

TrustSnapshot TrustListWriter::snapshot_pinned(const TrustList& l) {
  TrustSnapshot s;
  // Every snapshot kind draws from this one counter, but write compares numbers per file.
  s.seq = ++seq_;
  s.files.emplace_back(kPinnedFile, encode_pinned(l));
  s.files.emplace_back(kPairedNamesFile, encode_names(l));
  return s;
}

TrustSnapshot TrustListWriter::snapshot_meta(const TrustList& l) {
  TrustSnapshot s;
  s.seq = ++seq_;
  s.files.emplace_back(kPairedMetaFile, encode_meta(l));
  return s;
}

TrustSnapshot TrustListWriter::snapshot_all(const TrustList& l) {
  TrustSnapshot s;
  s.seq = ++seq_;
  s.files.emplace_back(kPairedNamesFile, encode_names(l));
  s.files.emplace_back(kPairedMetaFile, encode_meta(l));
  s.files.emplace_back(kPinnedFile, encode_pinned(l));
  // If the names or meta file fails, the loop stops, so pinned.json is replaced only after both
  // were written.
  s.stop_on_error = true;
  return s;
}

base::Error TrustListWriter::write(const TrustSnapshot& s) {
  std::lock_guard lock(mu_);
  base::Error first;
  for (const auto& [name, data] : s.files) {
    // operator[] creates a zero entry for a file not yet written. Since seq is at least 1, the
    // first snapshot of any file is written.
    uint64_t& last = written_[name];
    // Example: snapshot 5 of pinned.json is on disk and snapshot 3 arrives; 3 <= 5, so it is
    // skipped.
    if (s.seq <= last) continue;  // a newer snapshot is already on disk
    auto err = base::write_private_atomic(dir_ / name, base::as_bytes(data));
    if (err) {
      if (!first) first = err;
      if (s.stop_on_error) break;
      continue;
    }
    // last moves only on success. If snapshot 5 fails with 3 on disk, a later snapshot 4 is still
    // written.
    last = s.seq;
  }
  return first;
}

std::string short_peer(std::string_view base58) {
  // Example: "abcdefgh" is returned whole; "abcdefghi" gives "Device defghi".
  if (base58.size() <= 8) return std::string(base58);
  return fmt::format("Device {}", base58.substr(base58.size() - 6));
}

std::string short_peer(const p2p::PeerId& p) { return short_peer(p.to_string()); }

std::string confirm_code(std::string_view a58, std::string_view b58) {
  std::string_view lo = a58, hi = b58;
  // Ordering the two texts by byte comparison is what makes both argument orders give the same
  // code.
  if (hi < lo) std::swap(lo, hi);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  auto update = [&st](std::string_view t) {
    crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(t.data()), t.size());
  };
  update(kConfirmLabel);
  update(lo);
  update("\n");
  update(hi);
  uint8_t d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, d);
  // {:06d} keeps leading zeros, as in "004395" for peer-a and peer-51.
  const uint32_t n = base::get_be32(d);
  return fmt::format("{:06d}", n % 1'000'000);
}

std::string confirm_code(const p2p::PeerId& a, const p2p::PeerId& b) {
  return confirm_code(a.to_string(), b.to_string());
}

void sort_paired(std::vector<PairedDevice>& devices) {
  std::vector<std::pair<std::string, PairedDevice>> tmp;
  tmp.reserve(devices.size());
  // Each device is moved next to its lowered name, so each key is computed once; devices is then
  // refilled from tmp.
  for (auto& d : devices) tmp.emplace_back(lower_name(d.name), std::move(d));
  std::stable_sort(tmp.begin(), tmp.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    // Equal lowered names fall back to raw id bytes. When name and id are both equal, stable_sort
    // keeps the input order.
    return a.second.id.bytes() < b.second.id.bytes();
  });
  devices.clear();
  for (auto& [k, d] : tmp) devices.push_back(std::move(d));
}

bool collab_sync(std::string_view product, const std::vector<std::string>& caps) {
  // Both checks are exact and case-sensitive; "Orvane" and "collab_sync_v2" do not match.
  return product == "orvane" && std::find(caps.begin(), caps.end(), "collab_sync") != caps.end();
}

}  // namespace tarnel
