/*
 * Unit tests for the agreement logic. Most tests pass fixed Snapshots as the build table and a
 * Context that answers the environment and account name. Most tests are tables of cases run in a
 * loop, with the input as the failure message. They cover the coverage rules, status JSON and
 * marks, language and user-name fallbacks, front-matter stripping, version scanning and hashing,
 * the built-in table, and record decoding.
 */
#include "app/legal/legal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/build_settings.h"
#include "os/os.h"

namespace tarnel::app::legal {
namespace {

namespace fs = std::filesystem;

// The versions equal those the BuiltIn test expects from the real files. Each hash is 64 copies of
// one letter, a different letter per document.
const Snapshot kTerms{"3.0.1", std::string(64, 'a')};
const Snapshot kPrivacy{"2.1.0", std::string(64, 'b')};
const Snapshot kDisclaimer{"2.0.1", std::string(64, 'c')};
const Snapshot kNotices{"2.0.0", std::string(64, 'd')};

Snapshots build_docs() {
  return {{"TERMS-OF-SERVICE", kTerms},
          {"PRIVACY-POLICY", kPrivacy},
          {"DISCLAIMER", kDisclaimer},
          {"THIRD-PARTY-NOTICES", kNotices}};
}

// product is set, accepted_at stays kZeroTime and withdrawn_at stays empty.
Record record_of(Snapshots docs) {
  Record r;
  r.documents = std::move(docs);
  r.product = "tarnel";
  return r;
}

// Each case starts from identical recorded and built tables and changes one thing. A different
// hash under the same version still covers, because only versions then count. A 0.0.0 on either
// side switches the comparison to hashes.
TEST(LegalCovers, Table) {
  const std::string other_sha(64, 'f');
  struct Case {
    const char* what;
    std::function<void(Snapshots& recorded, Snapshots& built, Record& r)> change;
    bool covers;
  };
  const std::vector<Case> cases = {
      {"the same documents", [](Snapshots&, Snapshots&, Record&) {}, true},
      {"same terms version, other SHA-256",
       [&](Snapshots& rec, Snapshots&, Record&) { rec["TERMS-OF-SERVICE"].sha256 = other_sha; }, true},
      {"other terms version", [](Snapshots& rec, Snapshots&, Record&) { rec["TERMS-OF-SERVICE"].version = "3.0.0"; },
       false},
      {"recorded 0.0.0, equal SHA-256",
       [](Snapshots& rec, Snapshots& b, Record&) {
         // The built side has a real version and the recorded side 0.0.0, so the equal hashes
         // decide.
         rec["DISCLAIMER"].version = "0.0.0";
         b["DISCLAIMER"].version = "9.9.9";
       },
       true},
      {"recorded 0.0.0, other SHA-256",
       [&](Snapshots& rec, Snapshots&, Record&) {
         rec["DISCLAIMER"].version = "0.0.0";
         rec["DISCLAIMER"].sha256 = other_sha;
       },
       false},
      {"built 0.0.0, other SHA-256, same version text",
       [&](Snapshots& rec, Snapshots& b, Record&) {
         // Both sides read 0.0.0, so the equal version text does not count and the differing hash
         // decides.
         rec["PRIVACY-POLICY"] = {"0.0.0", other_sha};
         b["PRIVACY-POLICY"].version = "0.0.0";
       },
       false},
      {"recorded empty version, equal SHA-256",
       [](Snapshots& rec, Snapshots&, Record&) { rec["PRIVACY-POLICY"].version = ""; }, true},
      {"no notices recorded", [](Snapshots& rec, Snapshots&, Record&) { rec.erase("THIRD-PARTY-NOTICES"); }, true},
      {"other notices", [&](Snapshots& rec, Snapshots&, Record&) { rec["THIRD-PARTY-NOTICES"] = {"1.0.0", other_sha}; },
       true},
      {"notices missing from the build", [](Snapshots&, Snapshots& b, Record&) { b.erase("THIRD-PARTY-NOTICES"); },
       true},
      {"a required document missing from the record",
       [](Snapshots& rec, Snapshots&, Record&) { rec.erase("PRIVACY-POLICY"); }, false},
      {"a required document missing from the build", [](Snapshots&, Snapshots& b, Record&) { b.erase("DISCLAIMER"); },
       false},
      {"withdrawn", [](Snapshots&, Snapshots&, Record& r) { r.withdrawn_at = kZeroTime; }, false},
  };
  for (const auto& c : cases) {
    Snapshots recorded = build_docs(), built = build_docs();
    // A fresh Record per case means only the withdrawn case sets withdrawn_at.
    Record r;
    c.change(recorded, built, r);
    r.documents = recorded;
    EXPECT_EQ(covers_current(&r, built), c.covers) << c.what;
  }
  EXPECT_FALSE(covers_current(nullptr, build_docs()));
}

// The expected JSON is parsed from literal text and both sides are dumped, so key order and values
// must both match.
TEST(LegalStatus, ReasonsAndMarks) {
  const Snapshots built = build_docs();
  // First start.
  base::json first = to_json(status_of(nullptr, built));
  EXPECT_EQ(first.dump(), base::json::parse(R"({"accepted":false,"reason":"first","docs":[
    {"key":"TERMS-OF-SERVICE","label":"Terms of Service","url":"https://)" + std::string(base::kVendorHost) +
                                                   R"(/legal/terms#8-orvane-tarnel","version":"3.0.1","required":true,"changed":false},
    {"key":"PRIVACY-POLICY","label":"Privacy Policy","url":"https://)" + std::string(base::kVendorHost) +
                                                   R"(/legal/privacy","version":"2.1.0","required":true,"changed":false},
    {"key":"DISCLAIMER","label":"Disclaimer","url":"https://)" + std::string(base::kVendorHost) +
                                                   R"(/legal/disclaimer","version":"2.0.1","required":true,"changed":false},
    {"key":"THIRD-PARTY-NOTICES","label":"Third-party notices","url":"https://)" + std::string(base::kVendorHost) +
                                                   R"(/legal/third-party","version":"2.0.0","required":false,"changed":false}]})")
                              .dump());

  // Accepted: the basis and the time, no reason.
  Record ok = record_of(built);
  ok.accepted_at = *base::parse_rfc3339("2026-05-01T09:30:00Z");
  base::json acc = to_json(status_of(&ok, built));
  EXPECT_EQ(acc["accepted"], true);
  EXPECT_EQ(acc["basis"], "tarnel");
  EXPECT_EQ(acc["reason"], "");
  EXPECT_EQ(acc["acceptedAt"], "2026-05-01T09:30:00Z");
  std::vector<std::string> keys;
  for (auto it = acc.begin(); it != acc.end(); ++it) keys.push_back(it.key());
  // The key order is the insertion order used by to_json.
  EXPECT_EQ(keys, (std::vector<std::string>{"accepted", "basis", "reason", "acceptedAt", "docs"}));

  // Changed: marks on the required documents that differ or are missing, with
  // the recorded version when there is one; never on the notices.
  Snapshots rec = built;
  rec["TERMS-OF-SERVICE"].version = "3.0.0";
  // An empty recorded version is unversioned, so the differing hashes mark it. Its previous would
  // be empty and is left out.
  rec["PRIVACY-POLICY"] = {"", std::string(64, 'e')};  // empty version: left out
  // A document absent from the record is marked without previous.
  rec.erase("DISCLAIMER");
  // The notices differ but are not required, so they get no mark.
  rec["THIRD-PARTY-NOTICES"].version = "1.0.0";
  Record changed = record_of(rec);
  base::json ch = to_json(status_of(&changed, built));
  EXPECT_EQ(ch["reason"], "changed");
  EXPECT_FALSE(ch.contains("basis"));
  EXPECT_FALSE(ch.contains("acceptedAt"));
  EXPECT_EQ(ch["docs"][0]["changed"], true);
  EXPECT_EQ(ch["docs"][0]["previous"], "3.0.0");
  EXPECT_EQ(ch["docs"][1]["changed"], true);
  EXPECT_FALSE(ch["docs"][1].contains("previous"));
  EXPECT_EQ(ch["docs"][2]["changed"], true);
  EXPECT_FALSE(ch["docs"][2].contains("previous"));
  EXPECT_EQ(ch["docs"][3]["changed"], false);
  EXPECT_FALSE(ch["docs"][3].contains("previous"));

  // Withdrawn, even with other versions recorded: no marks.
  Record w = changed;
  // A withdrawal outranks "changed" in status_of, so the same differing documents are left
  // unmarked.
  w.withdrawn_at = *base::parse_rfc3339("2026-05-02T00:00:00Z");
  base::json wd = to_json(status_of(&w, built));
  EXPECT_EQ(wd["reason"], "withdrawn");
  for (const auto& d : wd["docs"]) {
    EXPECT_EQ(d["changed"], false);
    EXPECT_FALSE(d.contains("previous"));
  }

  // A build missing a document: its version is empty.
  Snapshots short_build = built;
  short_build.erase("DISCLAIMER");
  // A key missing from the build gets an empty version from status_of.
  EXPECT_EQ(to_json(status_of(nullptr, short_build))["docs"][2]["version"], "");
}

// Each case's getenv answers only from its own map, so the real environment never leaks in.
TEST(LegalEnvironment, LanguageAndUser) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string language;
  };
  // The cases show the precedence LC_ALL, then LC_MESSAGES, then LANG. They show that empty, "C"
  // and "POSIX" values are skipped, and that ".UTF-8" keeps its leading dot because no cut is made
  // at 0.
  const std::vector<Case> cases = {
      {{}, "en"},
      {{{"LANG", "C"}}, "en"},
      {{{"LC_ALL", "POSIX"}, {"LANG", "fr_FR.UTF-8"}}, "fr-FR"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "C"}, {"LANG", "C"}}, "en"},
      {{{"LANG", "en_GB.ISO-8859-1"}}, "en-GB"},
      {{{"LANG", ".UTF-8"}}, ".UTF-8"},
      {{{"LANG", "de_DE.UTF-8@euro"}}, "de-DE"},
      {{{"LANG", "sr_RS@latin"}}, "sr-RS"},
      {{{"LC_ALL", "pt_BR"}, {"LC_MESSAGES", "de_DE"}, {"LANG", "fr_FR"}}, "pt-BR"},
      {{{"LC_MESSAGES", "de_DE"}, {"LANG", "fr_FR"}}, "de-DE"},
  };
  for (const auto& c : cases) {
    Context ctx;
    ctx.getenv = [&](const char* n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    // The message is the value of the alphabetically first variable in the case's map.
    EXPECT_EQ(language(ctx), c.language) << (c.env.empty() ? "" : c.env.begin()->second);
  }

  // env and account are captured by reference, so the later assignments change what the same ctx
  // returns.
  std::map<std::string, std::string> env;
  Context ctx;
  ctx.getenv = [&](const char* n) -> std::optional<std::string> {
    if (!env.contains(n)) return std::nullopt;
    return env[n];
  };
  std::string account;
  ctx.account_name = [&] { return account; };
  EXPECT_EQ(user_name(ctx), "");
  env = {{"USER", ""}, {"USERNAME", "win"}};
  // USER is empty and is skipped in favour of USERNAME.
  EXPECT_EQ(user_name(ctx), "win");
  env["USER"] = "posix";
  EXPECT_EQ(user_name(ctx), "posix");
  account = "account";
  // A non-empty account name takes precedence over both variables.
  EXPECT_EQ(user_name(ctx), "account");
}

// Cases: blank lines after the fence are dropped; CRLF fences are found after normalising; without
// a closing fence the text stays whole; "---\n---\n" stays because the closing search starts after
// the first LF; a lone CR is kept.
TEST(LegalText, FrontMatter) {
  struct Case {
    std::string raw, shown;
  };
  const std::vector<Case> cases = {
      {"---\nversion: 1\n---\n\n\n# Body\r\nline\r\n", "# Body\nline\n"},
      {"---\r\nversion: 1\r\n---\r\nBody", "Body"},
      {"---\nversion: 1\n# no closing line\n", "---\nversion: 1\n# no closing line\n"},
      {"---\n---\n", "---\n---\n"},
      {"---\n\n---\nx", "x"},
      {"---", "---"},
      {"# No front matter\n---\n", "# No front matter\n---\n"},
      {"a\rb", "a\rb"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reader_text(c.raw), c.shown) << c.raw;
}

TEST(LegalSnapshot, VersionLine) {
  struct Case {
    std::string raw, version;
  };
  std::string late = "---\n";
  for (int i = 0; i < 19; ++i) late += "k: v\n";
  const std::vector<Case> cases = {
      {"---\ndocument: x\nversion: 3.0.1\n---\n", "3.0.1"},
      {"---\n  VERSION:   V2-beta  \r\n---\n", "V2-beta"},
      {"---\nversion:\n---\n", "0.0.0"},
      {"---\nversions: 1\n---\n", "0.0.0"},
      {"version:1.2", "1.2"},
      {"no front matter", "0.0.0"},
      {late + "version: 9\n", "0.0.0"},                 // the 21st line
      {late.substr(0, late.size() - 5) + "version: 8\n", "8"},  // the 20th
  };
  for (const auto& c : cases) EXPECT_EQ(snapshot_of(c.raw).version, c.version) << c.raw;
  // SHA-256 of "abc".
  EXPECT_EQ(snapshot_of("abc").sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Reads the real built-in files. Each call returns the same object, all four keys are present with
// their versions, and the disclaimer's hash equals a fresh snapshot of its file.
TEST(LegalSnapshot, BuiltIn) {
  const Snapshots& s = builtin_snapshots();
  EXPECT_EQ(&s, &builtin_snapshots());
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s.at("TERMS-OF-SERVICE").version, "3.0.1");
  EXPECT_EQ(s.at("PRIVACY-POLICY").version, "2.1.0");
  EXPECT_EQ(s.at("DISCLAIMER").version, "2.0.1");
  EXPECT_EQ(s.at("THIRD-PARTY-NOTICES").version, "2.0.0");
  EXPECT_EQ(s.at("DISCLAIMER").sha256, snapshot_of(builtin_file("docs/DISCLAIMER.md")).sha256);
  EXPECT_FALSE(text("TERMS-OF-SERVICE").starts_with("---"));
  EXPECT_NE(text("TERMS-OF-SERVICE").find("placeholder"), std::string::npos);
  // text takes only exact table keys; a slug, a relative path or the file name gives empty.
  EXPECT_EQ(text("terms"), "");
  EXPECT_EQ(text("../TERMS-OF-SERVICE"), "");
  EXPECT_EQ(text("docs/TERMS-OF-SERVICE.md"), "");
}

// Each bad text has exactly one value of the wrong type or one unparsable value. The other fields
// are absent, and decoding accepts their absence.
TEST(LegalRecord, DecodeRefusesWrongTypes) {
  const std::vector<std::string> bad = {
      "not json",
      "[]",
      R"({"version":"1"})",
      R"({"acceptedAt":"yesterday"})",
      R"({"acceptedAt":12})",
      R"({"documents":[]})",
      R"({"documents":{"DISCLAIMER":"2.0.1"}})",
      R"({"documents":{"DISCLAIMER":{"version":2}}})",
      R"({"withdrawnAt":"2026-13-01T00:00:00Z"})",
      R"({"language":false})",
      R"({"appVersion":1})",
  };
  for (const auto& t : bad) EXPECT_FALSE(decode_record(t).ok()) << t;

  // A time with an offset and a fraction is accepted, and it is printed back in UTC whole seconds.
  // A null withdrawnAt leaves withdrawn_at empty.
  auto r = decode_record(R"({"version":1,"acceptedAt":"2026-05-01T09:30:00.75+02:00","documents":{
    "DISCLAIMER":{"version":"2.0.1","sha256":"ab"}},"language":"de-DE","withdrawnAt":null,"product":"tarnel"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(base::format_rfc3339(r->accepted_at), "2026-05-01T07:30:00Z");
  EXPECT_FALSE(r->withdrawn_at);
  EXPECT_EQ(r->documents.at("DISCLAIMER"), (Snapshot{"2.0.1", "ab"}));
  EXPECT_EQ(r->language, "de-DE");
  // The zero time round-trips.
  Record z;
  z.withdrawn_at = kZeroTime;
  auto back = decode_record(encode_record(z));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(base::format_rfc3339(back->accepted_at), "0001-01-01T00:00:00Z");
  EXPECT_EQ(back->withdrawn_at, kZeroTime);
}

}  // namespace
}  // namespace tarnel::app::legal
