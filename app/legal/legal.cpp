/*
 * Computes and stores the user's agreement to the built-in legal documents. Each document's bytes
 * become a Snapshot, made of the version line and the SHA-256 in hex; builtin_snapshots caches
 * these for the build. The agreement record is encoded to and decoded from JSON in the state
 * folder. status loads the record, compares it with the build through covers_current and
 * same_document, and marks the required documents that changed. accept writes a record of the
 * whole build, and withdraw adds a withdrawal time to the existing record or to a fresh one.
 * Context members replace the clock, build table, environment and account name when set.
 */
#include "app/legal/legal.h"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "base/build_settings.h"
#include "base/encoding.h"
#include "base/statefile.h"
#include "core/log/corrlog.h"
#include "os/os.h"

namespace tarnel::app::legal {

namespace fs = std::filesystem;

namespace {

// Returns a view into s, so the result must not outlive those bytes. All-blank input gives empty.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Only s is lower-cased, and only ASCII A to Z, so prefix must already be lower case. For example,
// "VERSION: 2" matches "version:".
bool starts_with_folded(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Looks at no more than the first 20 lines for a "version:" line. The fences are not checked, so a
// first line of "version:1.2" counts. Example: "  VERSION:   V2-beta  \r" trims to "VERSION:
// V2-beta"; this matches, and the rest after its 8-character prefix trims to "V2-beta". A bare
// "version:" line, or no such line at all, gives kNoVersion.
std::string version_of(std::string_view bytes) {
  size_t pos = 0;
  for (int line = 0; line < 20 && pos <= bytes.size(); ++line) {
    const size_t nl = bytes.find('\n', pos);
    const std::string_view l = trim(bytes.substr(pos, nl == std::string_view::npos ? bytes.size() - pos : nl - pos));
    if (starts_with_folded(l, "version:")) {
      const std::string_view v = trim(l.substr(8));
      return v.empty() ? std::string(kNoVersion) : std::string(v);
    }
    // On the last line nl is npos, and adding 1 would wrap pos to 0 and rescan from the start, so
    // the loop stops here.
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::string(kNoVersion);
}

// A version that says nothing: agreement is then judged by the bytes.
bool unversioned(const std::string& v) { return v.empty() || v == kNoVersion; }

bool same_document(const Snapshot& recorded, const Snapshot& built) {
  if (unversioned(recorded.version) || unversioned(built.version)) return recorded.sha256 == built.sha256;
  return recorded.version == built.version;
}

// Nanoseconds are cut so the stored time is a whole second.
base::Rfc3339Time now_seconds(const Context& ctx) {
  auto clock = ctx.clock ? ctx.clock : base::system_clock();
  auto t = base::Rfc3339Time::from(clock->now());
  t.nanos = std::chrono::nanoseconds{0};
  return t;
}

// A context-supplied table takes precedence over the real build's table.
const Snapshots& built_of(const Context& ctx) { return ctx.documents ? *ctx.documents : builtin_snapshots(); }

// When ctx.getenv is set it alone answers, and the process environment is not read.
std::optional<std::string> env_of(const Context& ctx, const char* name) {
  if (ctx.getenv) return ctx.getenv(name);
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

// The key is looked up without regard to case. A missing or null value gives kZeroTime. A
// non-string or unparsable text fails, and the error names the field.
base::Result<base::Rfc3339Time> time_field(const base::json& obj, std::string_view key) {
  const base::json* v = base::find_ci(obj, key);
  if (!v || v->is_null()) return kZeroTime;
  if (!v->is_string()) return base::Error::make(fmt::format("json: field {}: not a time", key));
  auto t = base::parse_rfc3339(v->get_ref<const std::string&>());
  if (!t) return base::Error::make(fmt::format("json: field {}: not an RFC 3339 time", key));
  return *t;
}

}  // namespace

// Exact, case-sensitive match against the table keys. A slug or a path-like key gives null, and
// this limits text and open to the table's rows.
const Document* find_document(std::string_view key) {
  for (const auto& d : kDocuments)
    if (key == d.key) return &d;
  return nullptr;
}

// The hash covers the raw bytes, CR and front matter included; only the version is read from the
// text.
Snapshot snapshot_of(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> h{};
  crypto_hash_sha256(h.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return {version_of(bytes), base::hex_encode(base::BytesView(h.data(), h.size()))};
}

// call_once makes the first caller fill the static table and gives every caller the same object. A
// document whose built-in file is empty gets no entry, and accept then reports errMissingDocument
// if that document is required.
const Snapshots& builtin_snapshots() {
  static std::once_flag once;
  static Snapshots table;
  std::call_once(once, [] {
    for (const auto& d : kDocuments) {
      const std::string_view bytes = builtin_file(std::string("docs/") + d.key + ".md");
      if (!bytes.empty()) table[d.key] = snapshot_of(bytes);
    }
  });
  return table;
}

// Only a CR directly before an LF is dropped; a lone CR stays.
std::string reader_text(std::string_view raw) {
  std::string t;
  t.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    t.push_back(raw[i]);
  }
  // The search starts at 4, just after the opening line's LF, so the closing fence needs a line
  // break of its own before it. Thus "---\n---\n" stays whole, while "---\n\n---\nx" gives "x".
  if (t.size() > 3 && t.starts_with("---\n")) {
    const size_t end = t.find("\n---\n", 4);
    if (end != std::string::npos) {
      // Adding 5 skips the closing "\n---\n", and the loop then drops the blank lines after it.
      size_t body = end + 5;
      while (body < t.size() && t[body] == '\n') ++body;
      return t.substr(body);
    }
  }
  return t;
}

std::string text(std::string_view key) {
  const Document* d = find_document(key);
  if (!d) return {};
  return reader_text(builtin_file(std::string("docs/") + d->key + ".md"));
}

std::string legal_base_url() { return fmt::format("https://{}/legal/", base::kVendorHost); }

std::string document_url(const Document& d) { return legal_base_url() + d.slug + d.anchor; }

// Optional members are written only when set, so decoding turns their absence back into empty or
// none. documents come out sorted because Snapshots is a std::map.
std::string encode_record(const Record& r) {
  base::json docs = base::json::object();
  for (const auto& [key, s] : r.documents) docs[key] = {{"version", s.version}, {"sha256", s.sha256}};
  base::json j = {{"version", r.version},
                  {"acceptedAt", base::format_rfc3339(r.accepted_at)},
                  {"acceptedByUsername", r.accepted_by_username},
                  {"documents", std::move(docs)},
                  {"language", r.language}};
  if (r.withdrawn_at) j["withdrawnAt"] = base::format_rfc3339(*r.withdrawn_at);
  if (!r.product.empty()) j["product"] = r.product;
  if (!r.app_version.empty()) j["appVersion"] = r.app_version;
  return base::dump_json(j, 2);
}

base::Result<Record> decode_record(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return parsed.error();
  const base::json& j = *parsed;
  if (!j.is_object()) return base::Error::make("json: not an object");
  Record r;
  auto version = base::get_int_ci(j, "version");
  if (!version) return version.error();
  r.version = *version;
  auto at = time_field(j, "acceptedAt");
  if (!at) return at.error();
  r.accepted_at = *at;
  auto user = base::get_string_ci(j, "acceptedByUsername");
  if (!user) return user.error();
  r.accepted_by_username = std::move(*user);
  // A null document entry becomes an empty Snapshot. It is unversioned, so same_document compares
  // its empty hash.
  if (const base::json* docs = base::find_ci(j, "documents"); docs && !docs->is_null()) {
    if (!docs->is_object()) return base::Error::make("json: field documents: not an object");
    for (auto it = docs->begin(); it != docs->end(); ++it) {
      if (it.value().is_null()) {
        r.documents[it.key()] = {};
        continue;
      }
      if (!it.value().is_object()) return base::Error::make(fmt::format("json: document {}: not an object", it.key()));
      auto v = base::get_string_ci(it.value(), "version");
      if (!v) return v.error();
      auto sha = base::get_string_ci(it.value(), "sha256");
      if (!sha) return sha.error();
      r.documents[it.key()] = {std::move(*v), std::move(*sha)};
    }
  }
  auto lang = base::get_string_ci(j, "language");
  if (!lang) return lang.error();
  r.language = std::move(*lang);
  // withdrawn_at is set only for a present, non-null value, so null leaves it empty rather than
  // kZeroTime.
  if (const base::json* w = base::find_ci(j, "withdrawnAt"); w && !w->is_null()) {
    auto t = time_field(j, "withdrawnAt");
    if (!t) return t.error();
    r.withdrawn_at = *t;
  }
  auto product = base::get_string_ci(j, "product");
  if (!product) return product.error();
  r.product = std::move(*product);
  auto app_version = base::get_string_ci(j, "appVersion");
  if (!app_version) return app_version.error();
  r.app_version = std::move(*app_version);
  return r;
}

// A null or withdrawn record never covers. Only required rows are checked, so the notices may be
// missing or differ on either side. A required key absent from the build or from the record fails.
bool covers_current(const Record* record, const Snapshots& built) {
  if (!record || record->withdrawn_at) return false;
  for (const auto& d : kDocuments) {
    if (!d.required) continue;
    auto b = built.find(d.key);
    auto r = record->documents.find(d.key);
    if (b == built.end() || r == record->documents.end()) return false;
    if (!same_document(r->second, b->second)) return false;
  }
  return true;
}

// Keys are added in the order accepted, basis, reason, acceptedAt, docs. basis and acceptedAt are
// left out when empty, reason is always written, and damaged is never written.
base::json to_json(const State& s) {
  base::json docs = base::json::array();
  for (const auto& d : s.docs) {
    base::json o = {{"key", d.key},           {"label", d.label},       {"url", d.url},
                    {"version", d.version},   {"required", d.required}, {"changed", d.changed}};
    if (!d.previous.empty()) o["previous"] = d.previous;
    docs.push_back(std::move(o));
  }
  base::json j = {{"accepted", s.accepted}};
  if (!s.basis.empty()) j["basis"] = s.basis;
  j["reason"] = s.reason;
  if (!s.accepted_at.empty()) j["acceptedAt"] = s.accepted_at;
  j["docs"] = std::move(docs);
  return j;
}

// Empty values are skipped, so USER="" with USERNAME="win" gives "win".
std::string user_name(const Context& ctx) {
  std::string name = ctx.account_name ? ctx.account_name() : os_account_name();
  if (!name.empty()) return name;
  for (const char* var : {"USER", "USERNAME"})
    if (auto v = env_of(ctx, var); v && !v->empty()) return *v;
  return {};
}

// Example: "de_DE.UTF-8@euro" is cut at the first "." to "de_DE" and becomes "de-DE". No cut is
// made at position 0, so ".UTF-8" stays whole.
std::string language(const Context& ctx) {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = env_of(ctx, var);
    if (!v || v->empty() || *v == "C" || *v == "POSIX") continue;
    std::string tag = *v;
    if (auto cut = tag.find_first_of(".@"); cut != std::string::npos && cut != 0) tag.resize(cut);
    for (char& c : tag)
      if (c == '_') c = '-';
    return tag;
  }
  return "en";
}

// A read failure returns no record and no error. A decode failure moves the file aside before
// returning, so a later save_record can't overwrite it. The outcome of the move only changes the
// message; both messages wrap errRecordDamaged.
LoadedRecord load_record(const fs::path& state_dir) {
  const fs::path file = state_dir / std::string(kRecordFile);
  auto data = base::read_file(file);
  if (!data) return {};  // missing or unreadable: no record, nothing to keep
  auto rec = decode_record(base::as_text(*data));
  if (rec) return {std::move(*rec), {}};
  LoadedRecord out;
  const fs::path kept = state_dir / std::string(kDamagedRecordFile);
  if (auto err = os::rename_replace(file, kept))
    out.damaged = base::Error::wrapped(fmt::format("{} is damaged ({}) and could not be kept as {} ({})", kRecordFile,
                                                   rec.error().message(), kDamagedRecordFile, err.message()),
                                       errRecordDamaged);
  else
    out.damaged = base::Error::wrapped(
        fmt::format("{} is damaged ({}); kept it as {}", kRecordFile, rec.error().message(), kDamagedRecordFile),
        errRecordDamaged);
  // Said in the log when it is open (the main window's Legal panel); the
  // start-up gate, which runs before it is, writes the line itself.
  ilog("{}", out.damaged.message());
  return out;
}

// The reason is chosen in this order: covered, withdrawn, changed, first. A withdrawn record
// therefore never gets per-document marks.
State status_of(const Record* record, const Snapshots& built) {
  State s;
  if (covers_current(record, built)) {
    s.accepted = true;
    s.basis = std::string(kProduct);
    s.accepted_at = base::format_rfc3339(record->accepted_at);
  } else if (record && record->withdrawn_at) {
    s.reason = "withdrawn";
  } else if (record) {
    s.reason = "changed";
  } else {
    s.reason = "first";
  }
  for (const auto& d : kDocuments) {
    DocStatus ds{d.key, d.label, document_url(d), "", d.required, false, ""};
    auto b = built.find(d.key);
    if (b != built.end()) ds.version = b->second.version;
    // This branch runs only for "changed", so record is non-null here. A required key absent from
    // the record is marked without previous. A build without the key is compared against an empty
    // Snapshot. An empty recorded version leaves previous empty, and to_json then omits it.
    if (s.reason == "changed" && d.required) {
      auto r = record->documents.find(d.key);
      if (r == record->documents.end()) {
        ds.changed = true;
      } else if (!same_document(r->second, b != built.end() ? b->second : Snapshot{})) {
        ds.changed = true;
        ds.previous = r->second.version;
      }
    }
    s.docs.push_back(std::move(ds));
  }
  return s;
}

// damaged is carried in the State, but to_json leaves it out.
State status(const fs::path& state_dir, const Context& ctx) {
  LoadedRecord loaded = load_record(state_dir);
  State s = status_of(loaded.record ? &*loaded.record : nullptr, built_of(ctx));
  s.damaged = loaded.damaged;
  return s;
}

// The folder is created before the write, which goes through a ".legal-…" ".tmp" file beside the
// record.
base::Error save_record(const fs::path& state_dir, const Record& r) {
  if (auto err = base::make_private_dir(state_dir)) return err;
  return base::write_private_atomic_as(state_dir / std::string(kRecordFile), base::as_bytes(encode_record(r)),
                                       ".legal-", ".tmp");
}

// Refuses before writing anything when a required document is missing from the build. The record
// copies the whole build table, notices included, and is written fresh, so any earlier withdrawal
// is gone.
base::Error accept(const fs::path& state_dir, std::string_view app_version, const Context& ctx) {
  const Snapshots& built = built_of(ctx);
  for (const auto& d : kDocuments)
    if (d.required && !built.contains(d.key)) return errMissingDocument;
  Record r;
  r.accepted_at = now_seconds(ctx);
  r.accepted_by_username = user_name(ctx);
  r.documents = built;
  r.language = language(ctx);
  r.product = std::string(kProduct);
  r.app_version = std::string(app_version);
  return save_record(state_dir, r);
}

// Keeps the loaded record's acceptance fields and only adds the withdrawal time. When there is no
// readable record, including one just moved aside as damaged, a fresh record is written with the
// zero acceptance time, no documents and an empty user name.
base::Error withdraw(const fs::path& state_dir, const Context& ctx) {
  LoadedRecord loaded = load_record(state_dir);
  Record r;
  if (loaded.record) {
    r = std::move(*loaded.record);
  } else {
    r.language = language(ctx);
    r.product = std::string(kProduct);
  }
  r.withdrawn_at = now_seconds(ctx);
  return save_record(state_dir, r);
}

}  // namespace tarnel::app::legal
