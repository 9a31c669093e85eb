// The legal documents built into the program and the user's agreement to them.
//
// The documents are a fixed table (terms, privacy policy and disclaimer are
// required; the third-party notices are not), each a Markdown file built in as
// "docs/" + key + ".md". Their snapshots (version from the front matter and
// SHA-256 of the bytes) are computed once per process. The agreement lives in
// "legal-acceptance.json" in the real state folder: one JSON object, indented
// by two blanks, replaced through a uniquely named temporary file beside it
// (".legal-" + random characters + ".tmp") and a rename. A file that does not decode counts as no record; it is first moved
// aside to "legal-acceptance.json.damaged" (replacing an older copy),
// reported and logged as an info line, so the next save can't destroy it.
//
// Window-free: the page functions are registered through a binder of this
// room's own (the shape of the window's bind). Nothing here logs: the
// agreement gate runs before the log exists. Everything runs on the thread of
// the window whose functions call it; the snapshot table alone is shared, and
// computed under a once-only guard.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/jsonx.h"
#include "base/result.h"
#include "base/rfc3339.h"

namespace tarnel::app::legal {

struct Document {
  const char* key;
  const char* slug;
  const char* label;
  const char* anchor;  // "" for none
  bool required;
};

// Every list of documents follows this order.
inline constexpr std::array<Document, 4> kDocuments{{
    {"TERMS-OF-SERVICE", "terms", "Terms of Service", "#8-orvane-tarnel", true},
    {"PRIVACY-POLICY", "privacy", "Privacy Policy", "", true},
    {"DISCLAIMER", "disclaimer", "Disclaimer", "", true},
    {"THIRD-PARTY-NOTICES", "third-party", "Third-party notices", "", false},
}};

// The table's row of a key; null for any other text.
const Document* find_document(std::string_view key);

inline constexpr std::string_view kRecordFile = "legal-acceptance.json";
inline constexpr std::string_view kDamagedRecordFile = "legal-acceptance.json.damaged";
inline constexpr std::string_view kProduct = "tarnel";
inline constexpr std::string_view kNoVersion = "0.0.0";

// What load_record's report matches with is().
inline const base::Error errRecordDamaged = base::Error::sentinel("legal record damaged");
inline const base::Error errMissingDocument =
    base::Error::sentinel("a required legal document is missing from this build");

// The page functions' error texts.
inline constexpr const char* kUnknownDocument = "unknown document";
inline constexpr const char* kAcceptFailed =
    "Couldn't save your answer on this computer. Check that your user folder isn't full or read-only, then try "
    "again.";
inline constexpr const char* kWithdrawFailed = "Couldn't save that on this computer. Please try again.";

// The time a record made only for a withdrawal holds: 0001-01-01T00:00:00Z.
inline constexpr base::Rfc3339Time kZeroTime{
    std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}}, std::chrono::nanoseconds{0}};

struct Snapshot {
  std::string version;  // from the front matter; "0.0.0" when there is none
  std::string sha256;   // 64 lower-case hexadecimal characters
  bool operator==(const Snapshot&) const = default;
};
using Snapshots = std::map<std::string, Snapshot>;  // by key

// The snapshot of a document's bytes.
Snapshot snapshot_of(std::string_view bytes);
// The built-in documents' snapshots, by key; a key whose file is missing has
// no entry. Computed on first use, once.
const Snapshots& builtin_snapshots();
// The built-in file "docs/<key>.md"; empty for an unknown name.
std::string_view builtin_file(std::string_view name);

// The reader's text of a document: CR LF as LF, the front matter and the line
// feeds after it dropped (a text without a closing "---" line stays whole).
std::string reader_text(std::string_view raw);
// reader_text of the built-in document; empty for an unknown key or a
// missing file.
std::string text(std::string_view key);

// "https://<vendor host>/legal/", and a document's address under it (slug and
// anchor).
std::string legal_base_url();
std::string document_url(const Document& d);

struct Record {
  int64_t version = 1;
  base::Rfc3339Time accepted_at = kZeroTime;
  std::string accepted_by_username;
  Snapshots documents;
  std::string language;
  std::optional<base::Rfc3339Time> withdrawn_at;
  std::string product;      // left out when empty
  std::string app_version;  // left out when empty
};

// The file's exact bytes: the keys in their order, "documents" sorted, two
// blanks of indent, times in UTC whole seconds, no line feed at the end.
std::string encode_record(const Record& r);
// An error when the text is not JSON or a value has another type than the
// record's (missing and null values are zero).
base::Result<Record> decode_record(std::string_view text);

// Whether a record covers the required documents of a build.
bool covers_current(const Record* record, const Snapshots& built);

struct DocStatus {
  std::string key, label, url, version;
  bool required = false, changed = false;
  std::string previous;  // left out when empty
};
struct State {
  bool accepted = false;
  std::string basis;   // "tarnel" when the record covers the documents
  std::string reason;  // "", "first", "changed" or "withdrawn"
  std::string accepted_at;
  std::vector<DocStatus> docs;  // in table order
  base::Error damaged;  // the record was damaged and moved aside (never sent)
};
base::json to_json(const State& s);

// What the real functions read; each empty member is the real thing.
struct Context {
  std::shared_ptr<base::Clock> clock;
  const Snapshots* documents = nullptr;  // the build's documents
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::function<std::string()> account_name;  // the system's name of this user
};

// The user's name: the account name when known, else "USER", then "USERNAME";
// empty when none is set.
std::string user_name(const Context& ctx = {});
// The language tag from "LC_ALL", "LC_MESSAGES" or "LANG" ("C" and "POSIX"
// skipped; cut before "." or "@" unless that comes first; "_" as "-"); "en".
std::string language(const Context& ctx = {});
// The operating system's account name of this process's user; empty when
// unknown.
std::string os_account_name();

struct LoadedRecord {
  std::optional<Record> record;  // none: missing, unreadable or damaged
  base::Error damaged;           // matches errRecordDamaged when set
};
LoadedRecord load_record(const std::filesystem::path& state_dir);

// The state of a record against a build.
State status_of(const Record* record, const Snapshots& built);
State status(const std::filesystem::path& state_dir, const Context& ctx = {});
base::Error accept(const std::filesystem::path& state_dir, std::string_view app_version, const Context& ctx = {});
base::Error withdraw(const std::filesystem::path& state_dir, const Context& ctx = {});
// Creates the folder (0700) if needed and replaces the file (0600).
base::Error save_record(const std::filesystem::path& state_dir, const Record& r);

// The page functions.
using LegalFunction = std::function<base::Result<base::json>(const base::json& args)>;
using Binder = std::function<base::Error(const std::string& name, LegalFunction fn)>;
using Opener = std::function<void(const std::string& url)>;

struct GateActions {
  Opener open;
  std::function<void()> accepted, declined;
};

// goLegalGate, goLegalText, goLegalOpen, goLegalAccept, goLegalDecline; the
// first binder error, after trying them all.
base::Error bind_gate(const Binder& bind, std::filesystem::path state_dir, std::string app_version,
                      std::string appearance, GateActions actions, Context ctx = {});
// goLegalInfo, goLegalText, goLegalOpen, goLegalWithdraw.
base::Error bind_info(const Binder& bind, std::filesystem::path state_dir, Opener opener,
                      std::function<void()> after_withdraw, Context ctx = {});

}  // namespace tarnel::app::legal
