/*
 * Unit tests for the update-information layer: how a Manifest turns into JSON and back, which
 * signing-key entries keys_from keeps, how check_fresh weighs an issue time against a 168-hour age
 * limit and a stamp file, how check_url judges a file's download URL, size and digest, and how
 * pick chooses one file for a platform, arch, kind and extension list. Most tests are tables. Each
 * row feeds one call and gives the exact message expected. Every non-empty error must also carry
 * errUpdateRefused.
 */
#include "app/update/updateinfo.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/build_settings.h"
#include "base/rfc3339.h"
#include "base/statefile.h"
#include "os/os.h"

namespace tarnel::app::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Error;

// Whole seconds and the fractional nanoseconds are added separately, so two times one nanosecond
// apart stay distinct, as the stamp rows need.
base::SysTime at(const char* text) {
  auto t = base::parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return base::SysTime(t->seconds.time_since_epoch()) + std::chrono::duration_cast<base::SysTime::duration>(t->nanos);
}

// nullopt stands for "no such file", which the stamp rows compare against when they expect no
// stamp.
std::optional<std::string> read_text(const fs::path& p) {
  auto b = base::read_file(p);
  if (!b) return std::nullopt;
  return std::string(b->begin(), b->end());
}

TEST(UpdateInfo, ManifestJsonKeysAndReading) {
  Manifest m;
  m.version = "4.21.0";
  m.notes = "Faster.";
  m.files.push_back({"App.zip", "windows", "amd64", "gui", 12, "ab", "https://h/App.zip"});
  // The expected text fixes the key order: version, notes, files, then issued_at only when it is
  // set; each file's keys run file, platform, arch, kind, size, sha256, url.
  EXPECT_EQ(base::dump_json(manifest_json(m)),
            R"({"version":"4.21.0","notes":"Faster.","files":[{"file":"App.zip","platform":"windows","arch":"amd64",)"
            R"("kind":"gui","size":12,"sha256":"ab","url":"https://h/App.zip"}]})");
  m.issued_at = "2026-05-01T09:30:00Z";
  m.files.clear();
  // An empty files list is written as null, and a set issued_at now appears last.
  EXPECT_EQ(base::dump_json(manifest_json(m)),
            R"({"version":"4.21.0","notes":"Faster.","files":null,"issued_at":"2026-05-01T09:30:00Z"})");

  // Keys in any case, unknown ones ignored; null reads as nothing.
  auto r = manifest_from_json(R"({"Version":"5","FILES":[{"File":"a","SIZE":3,"extra":1}],"more":{}})");
  // The parse must accept keys in any case ("Version", "FILES", "SIZE") and skip extra keys at
  // both levels.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->version, "5");
  ASSERT_EQ(r->files.size(), 1u);
  EXPECT_EQ(r->files[0].file, "a");
  EXPECT_EQ(r->files[0].size, 3);
  // A bare JSON null parses as an empty Manifest, not an error.
  EXPECT_TRUE(manifest_from_json("null"));
  // Refused: a non-object top level, files of the wrong type, a non-object entry, a numeric
  // version, a fractional size and truncated JSON.
  for (const char* bad : {"[]", R"({"files":"x"})", R"({"files":[1]})", R"({"version":5})", R"({"files":[{"size":1.5}]})", "{"})
    EXPECT_FALSE(manifest_from_json(bad)) << bad;
}

TEST(UpdateInfo, KeysSkipEntriesThatAreNot32Bytes) {
  const std::string_view entries[] = {
      " AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n",  // 0..31, trimmed
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",     // 31 bytes
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ==", // 34 bytes
      "not base64!",
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",      // unpadded
      "",
      "//////////////////////////////////////////8=",     // 0xff..
  };
  // Whitespace around an entry is trimmed. An entry is dropped without error unless it is padded
  // base64 that decodes to exactly 32 bytes, so two of the seven survive, in input order.
  auto k = keys_from(entries);
  ASSERT_EQ(k.size(), 2u);
  EXPECT_EQ(k[0][0], 0);
  EXPECT_EQ(k[0][31], 31);
  EXPECT_EQ(k[1][0], 0xff);
  // Every key the build was given is usable: one that isn't would be skipped
  // silently and refuse every update it signs.
  EXPECT_EQ(keys().size(), base::kUpdateSigningKeys.size());
  EXPECT_EQ(default_update_options().keys, keys());
  EXPECT_EQ(default_update_options().host, base::kVendorHost);
}

// One state folder through a run of checks at one now: each row may first
// put a text in the stamp, then checks its issue time and says what the
// stamp holds afterwards (none: no stamp file).
TEST(UpdateInfo, CheckFreshAgainstTheAgeLimitAndTheStamp) {
  auto dir = os::make_temp_dir("update-fresh-");
  ASSERT_TRUE(dir);
  const fs::path stamp = *dir / "tarnel-update-issued-at";
  // With now fixed, the age limit falls exactly at 2026-05-01T09:30:00Z: the row one millisecond
  // earlier is refused, and the row at that instant passes.
  const base::SysTime now = at("2026-05-08T09:30:00Z");
  struct Row {
    const char* put;  // written to the stamp first, when set
    const char* issued;
    const char* err;        // "" accepted
    const char* stamp_after;  // nullptr: no stamp
  };
  // Rows share one stamp and run in order. A blank issued_at passes and writes nothing. Each
  // accepted time is written in UTC. A time earlier than the stamp, even by one nanosecond, is
  // refused and leaves the stamp as it was. Messages print times cut to whole seconds, e.g.
  // 09:29:59.999 shows as 09:29:59.
  const Row rows[] = {
      {nullptr, "", "", nullptr},
      {nullptr, " \t", "", nullptr},
      {nullptr, "next tuesday", "update refused: signed update information has an unreadable issued_at \"next tuesday\"",
       nullptr},
      {nullptr, "2026-05-01T09:29:59.999Z",
       "update refused: signed update information is from 2026-05-01T09:29:59Z \u2014 older than 168h0m0s, so it may be "
       "a replay",
       nullptr},
      {nullptr, "2026-05-01T09:30:00Z", "", "2026-05-01T09:30:00Z\n"},  // exactly 168 h
      {nullptr, " 2026-05-03T12:00:00.123456789+02:00 ", "", "2026-05-03T10:00:00.123456789Z\n"},
      {nullptr, "2026-05-03T10:00:00.123456788Z",
       "update refused: signed update information is from 2026-05-03T10:00:00Z, older than the 2026-05-03T10:00:00Z "
       "already seen \u2014 a replay",
       "2026-05-03T10:00:00.123456789Z\n"},
      // Equal to the stamp: accepted and written again (in UTC).
      {"2026-05-03T12:00:00.123456789+02:00\n", "2026-05-03T10:00:00.123456789Z", "", "2026-05-03T10:00:00.123456789Z\n"},
      {nullptr, "2027-01-01T00:00:00Z", "", "2027-01-01T00:00:00Z\n"},  // the future passes
      // An unreadable stamp is no obstacle.
      {"garbage\n", "2026-05-02T00:00:00Z", "", "2026-05-02T00:00:00Z\n"},
  };
  for (const Row& r : rows) {
    if (r.put) {
      // Binary mode writes the text byte for byte, newline included, so the stamp holds exactly
      // what the row gives.
      std::ofstream(stamp, std::ios::binary) << r.put;
    }
    Manifest m;
    m.issued_at = r.issued;
    Error e = check_fresh(m, *dir, now);
    EXPECT_EQ(e.message(), r.err) << r.issued;
    // Accepted rows must return ok, and every refusal must carry errUpdateRefused.
    EXPECT_EQ(!e.ok(), is(e, errUpdateRefused)) << r.issued;
    EXPECT_EQ(read_text(stamp), r.stamp_after ? std::optional<std::string>(r.stamp_after) : std::nullopt) << r.issued;
  }
  // Without a state folder only the age counts, and nothing is written.
  Manifest older;
  older.issued_at = "2026-05-01T12:00:00Z";
  // 12:00 on 2026-05-01 is inside the 168 hours but earlier than the stamp's 2026-05-02. With an
  // empty state path it still passes, so no stamp comparison took place.
  EXPECT_TRUE(check_fresh(older, {}, now).ok());
  EXPECT_EQ(read_text(stamp), "2026-05-02T00:00:00Z\n");
  // No temporary file is left beside the stamp.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(*dir)) names.push_back(e.path().filename().string());
  // The folder must hold only the stamp, by its exact name.
  EXPECT_EQ(names, std::vector<std::string>{"tarnel-update-issued-at"});
  fs::remove_all(*dir);
}

TEST(UpdateInfo, CheckUrl) {
  const std::string sha(64, 'a');
  struct Row {
    const char* url;
    const char* file;
    const char* err;  // "" accepted; else the part after "update refused: "
  };
  // The rows show these rules. The scheme is read in any case, and the host must equal the given
  // one exactly: case-sensitive, port ignored, no user info, no longer name. A non-numeric port, a
  // bad percent escape or a control character makes the URL unreadable. A trailing slash, query
  // and fragment are dropped. The last path element is percent-decoded and compared with the file
  // name case-sensitively.
  const Row rows[] = {
      {"https://vendor.test/rel/App.zip", "App.zip", ""},
      {"HTTPS://vendor.test/rel/App.zip", "App.zip", ""},  // a scheme is read in any case
      {"https://vendor.test:8443/rel/App.zip", "App.zip", ""},  // the host is compared without its port
      {"https://vendor.test/rel/App.zip/", "App.zip", ""},
      {"https://vendor.test/rel/App.zip?x=1#top", "App.zip", ""},
      {"https://vendor.test/rel/App%20Beta.zip", "App Beta.zip", ""},
      {"http://vendor.test/rel/App.zip", "App.zip", "update URL \"http://vendor.test/rel/App.zip\" is not on vendor.test over https"},
      {"https://other.test/App.zip", "App.zip", "update URL \"https://other.test/App.zip\" is not on vendor.test over https"},
      {"https://VENDOR.test/App.zip", "App.zip", "update URL \"https://VENDOR.test/App.zip\" is not on vendor.test over https"},
      {"https://vendor.test@evil.test/App.zip", "App.zip",
       "update URL \"https://vendor.test@evil.test/App.zip\" is not on vendor.test over https"},
      {"https://vendor.test.evil.test/App.zip", "App.zip",
       "update URL \"https://vendor.test.evil.test/App.zip\" is not on vendor.test over https"},
      {"https://vendor.test:x/App.zip", "App.zip", "update URL \"https://vendor.test:x/App.zip\" is not on vendor.test over https"},
      {"https://vendor.test/App%zz.zip", "App%zz.zip",
       "update URL \"https://vendor.test/App%zz.zip\" is not on vendor.test over https"},  // not a URL
      {"https://vendor.test/App\n.zip", "App\n.zip", "update URL \"https://vendor.test/App\\n.zip\" is not on vendor.test over https"},
      {"vendor.test/App.zip", "App.zip", "update URL \"vendor.test/App.zip\" is not on vendor.test over https"},
      {"https://vendor.test/rel/app.zip", "App.zip",
       "update URL \"https://vendor.test/rel/app.zip\" does not match the signed file name \"App.zip\""},
      {"https://vendor.test/rel/App%20Beta.zip", "App%20Beta.zip",
       "update URL \"https://vendor.test/rel/App%20Beta.zip\" does not match the signed file name \"App%20Beta.zip\""},
      {"https://vendor.test/", "", "update URL \"https://vendor.test/\" does not match the signed file name \"\""},
      {"https://vendor.test", ".", ""},  // an empty path's last element is "."
      {"https://vendor.test/", "/", ""},
  };
  for (const Row& r : rows) {
    File f{r.file, "windows", "amd64", "gui", 10, sha, r.url};
    Error e = check_url(f, "vendor.test");
    // Rows hold only the reason; the message check adds the "update refused: " prefix to it.
    EXPECT_EQ(e.message(), *r.err ? std::string("update refused: ") + r.err : "") << r.url;
    EXPECT_EQ(!e.ok(), is(e, errUpdateRefused)) << r.url;
  }
  // Size and digest: a 64-character digest of either case and a size above 0.
  const std::string no_digest = "update refused: signed update information has no size/SHA-256 for this file";
  File f{"App.zip", "windows", "amd64", "gui", 10, sha, "https://vendor.test/App.zip"};
  EXPECT_TRUE(check_url(f, "vendor.test").ok());
  f.sha256 = std::string(64, 'F');
  EXPECT_TRUE(check_url(f, "vendor.test").ok());
  f.sha256 = std::string(63, 'a');
  // A 63-character digest, an empty digest, a size of 0 and a negative size all give the same
  // message.
  EXPECT_EQ(check_url(f, "vendor.test").message(), no_digest);
  f.sha256 = "";
  EXPECT_EQ(check_url(f, "vendor.test").message(), no_digest);
  f.sha256 = sha;
  f.size = 0;
  EXPECT_EQ(check_url(f, "vendor.test").message(), no_digest);
  f.size = -1;
  EXPECT_EQ(check_url(f, "vendor.test").message(), no_digest);
}

TEST(UpdateInfo, Pick) {
  Manifest m;
  auto file = [](const char* name, const char* platform, const char* arch, const char* kind) {
    // Size 1 with an empty digest and URL: pick returns such files, so it does not apply
    // check_url's rules.
    return File{name, platform, arch, kind, 1, "", ""};
  };
  m.files = {
      file("Tarnel-mac.dmg", "darwin", "universal", "gui"),
      file("Tarnel-any.ZIP", "windows", "universal", "gui"),
      file("Tarnel-arm64.msi", "windows", "arm64", "gui"),
      file("Tarnel-amd64.zip", "windows", "amd64", "gui"),
      file("Tarnel-amd64.msi", "windows", "amd64", "gui"),
      file("tarnel-node-amd64.zip", "windows", "amd64", "cli"),
  };
  struct Row {
    const char* platform;
    const char* arch;
    const char* kind;
    std::vector<std::string_view> exts;
    const char* want;  // nullptr: none
  };
  // The rows show the choice. Platform and kind must match exactly. A file of the exact arch is
  // preferred over "universal", even when the universal one comes first in the list. Among equals,
  // the first in the list wins. With extensions given, the lower-cased file name must end with one
  // of them as written, so ".ZIP" never matches.
  const Row rows[] = {
      {"windows", "amd64", "gui", {}, "Tarnel-amd64.zip"},              // the first of its arch
      {"windows", "amd64", "gui", {".msi"}, "Tarnel-amd64.msi"},
      {"windows", "amd64", "gui", {".exe", ".msi"}, "Tarnel-amd64.msi"},
      {"windows", "arm64", "gui", {".zip"}, "Tarnel-any.ZIP"},         // universal, name lower-cased
      {"windows", "arm64", "gui", {".msi"}, "Tarnel-arm64.msi"},
      {"windows", "386", "gui", {}, "Tarnel-any.ZIP"},
      {"windows", "386", "gui", {".msi"}, nullptr},
      {"windows", "amd64", "cli", {}, "tarnel-node-amd64.zip"},
      {"windows", "arm64", "cli", {}, nullptr},
      {"darwin", "arm64", "gui", {".dmg"}, "Tarnel-mac.dmg"},
      {"linux", "amd64", "gui", {}, nullptr},
      {"Windows", "amd64", "gui", {}, nullptr},                         // platforms compare exactly
      {"windows", "amd64", "gui", {".ZIP"}, nullptr},                   // extensions are not lower-cased
  };
  for (const Row& r : rows) {
    auto got = pick(m, r.platform, r.arch, r.kind, r.exts);
    EXPECT_EQ(got ? got->file : "(none)", r.want ? r.want : "(none)") << r.platform << " " << r.arch << " " << r.kind;
  }
}

}  // namespace
}  // namespace tarnel::app::update
