// Against things no one here wrote: signatures and key ids by openssl
// (pkeyutl -rawin, dgst, basenc), digests by sha256sum, and the vendor's web
// service played by Node's https module (tests/interop/update_stub.mjs, its
// signatures by Node's crypto.sign) behind a certificate made by openssl.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "app/update/test_stub.h"
#include "app/update/updateinfo.h"
#include "base/build_settings.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/rfc3339.h"
#include "os/os.h"

namespace tarnel::app::update {
namespace {

namespace fs = std::filesystem;
using base::Error;
using namespace test;

// An Ed25519 key made by openssl in dir.
struct OpensslKey {
  // The private key file, kept so that sign can use it later.
  fs::path pem;
  // The 32-byte public key: the last 32 bytes of the DER public key, because the Ed25519 key sits
  // at the end of that encoding.
  Key raw{};
  // The first 16 characters of the URL-safe base64 of SHA-256 over the raw public key.
  std::string kid;  // by openssl dgst and basenc

  OpensslKey(const fs::path& dir, const std::string& name) : pem(dir / (name + ".pem")) {
    // Each test makes a fresh key, so no key material is stored with the tests.
    shell("openssl genpkey -algorithm ed25519 -out " + pem.string());
    const std::string pub = "openssl pkey -in " + pem.string() + " -pubout -outform DER | tail -c 32";
    // shell returns text, so the raw bytes come back as base64 and are decoded here. A failed
    // decode or a wrong length fails the test.
    auto bytes = base::base64_std_decode(shell(pub + " | base64 -w0"));
    EXPECT_TRUE(bytes && bytes->size() == 32);
    if (bytes) std::copy(bytes->begin(), bytes->end(), raw.begin());
    kid = shell(pub + " | openssl dgst -sha256 -binary | basenc --base64url -w0").substr(0, 16);
  }
  // URL-safe base64 of the signature over the label and body, with
  // basenc's padding.
  std::string sign(std::string_view body, const fs::path& dir) const {
    // The signed message is the build's signing label followed by the body. verify has to check
    // that same joined message, not the body alone.
    write_bytes(dir / "msg.bin", std::string(base::kUpdateSigningLabel) + std::string(body));
    // -rawin makes pkeyutl sign the message bytes themselves, as Ed25519 requires, instead of a
    // digest of them.
    return shell("openssl pkeyutl -sign -rawin -inkey " + pem.string() + " -in " + (dir / "msg.bin").string() +
                 " | basenc --base64url -w0");
  }
};

// Removes trailing '=' so most rows can give verify the unpadded form. The "trailing '=' kept" row
// shows that the padded form is accepted too.
std::string unpadded(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

TEST(UpdateInfoOpenssl, KeyIdMatchesOpenssl) {
  Scratch s;
  // Three independent keys, so one key value matching by chance cannot pass the test.
  for (const char* name : {"a", "b", "c"}) {
    OpensslKey k(s.dir(), name);
    EXPECT_EQ(key_id(k.raw), k.kid);
    EXPECT_EQ(k.kid.size(), 16u);
  }
}

TEST(UpdateInfoOpenssl, Verify) {
  Scratch s;
  const OpensslKey a(s.dir(), "a"), b(s.dir(), "b");
  const std::string body = R"({"version":"4.21.0","notes":"n","files":[],"issued_at":"2026-05-01T09:30:00Z"})";
  const std::string sig = b.sign(body, s.dir());
  // 64 signature bytes take 22 groups of 4 characters, 88 in all, with the last group padded by
  // two '='.
  ASSERT_EQ(sig.size(), 88u);
  const std::string good = unpadded(sig);
  const std::string other = unpadded(b.sign("something else", s.dir()));
  // The same signature in the standard alphabet: a body whose signature holds
  // a character the two alphabets write differently.
  std::string std_body, std_sig;
  // Each extra space changes the body and so the signature. The loop grows the body until the
  // URL-safe signature holds a '-' or '_', then rewrites those as '+' and '/', the only two
  // characters the alphabets write differently.
  for (int i = 0; std_sig.empty(); ++i) {
    std_body = body + std::string(static_cast<size_t>(i), ' ');
    std::string u = unpadded(b.sign(std_body, s.dir()));
    if (u.find_first_of("-_") == std::string::npos) continue;
    for (char& c : u) c = c == '-' ? '+' : c == '_' ? '/' : c;
    std_sig = u;
  }
  // Well-formed URL-safe base64 that decodes to 63 bytes, one short of an Ed25519 signature.
  const auto short_sig = base::base64_url_encode(base::Bytes(63, 7));
  const std::string non_json = "not json";
  // These signatures verify, but their bodies fail to parse as JSON or as a manifest. This
  // separates a bad body from a refusal.
  const std::string sig_non_json = unpadded(b.sign(non_json, s.dir()));
  const std::string wrong_type = R"({"files":"x"})";
  const std::string sig_wrong_type = unpadded(b.sign(wrong_type, s.dir()));

  const std::vector<Key> both{a.raw, b.raw}, only_a{a.raw}, none;
  const std::string refused = "update refused: ";
  struct Row {
    std::string name;
    std::string header;
    // A reference: each row points at one of the key vectors above, which must outlive the table.
    const std::vector<Key>& keys;
    std::string body;
    std::string want;  // "" accepted
  };
  // The rows show the header rules. The scheme is lower-case "ed25519" followed by ';'. The other
  // ';'-separated parts are trimmed at both ends, and any part without '=' is skipped. Values are
  // not trimmed. A later kid or sig replaces an earlier one. An empty or absent kid tries every
  // key. A failed match names the kid given, with quotes escaped, or "" when none was given. An
  // empty key list gives its own refusal.
  const Row rows[] = {
      {"no header", "", both, body, refused + "update information is not signed"},
      {"blank header", " \t ", both, body, refused + "update information is not signed"},
      {"scheme in upper case", "Ed25519; kid=" + b.kid + "; sig=" + good, both, body,
       refused + "unknown update signature scheme"},
      {"no ';' after the scheme", "ed25519 sig=" + good, both, body, refused + "unknown update signature scheme"},
      {"standard alphabet", "ed25519; kid=" + b.kid + "; sig=" + std_sig, both, std_body,
       refused + "update signature unreadable"},
      {"63 bytes", "ed25519; kid=" + b.kid + "; sig=" + short_sig, both, body, refused + "update signature unreadable"},
      {"no sig", "ed25519; kid=" + b.kid, both, body, refused + "update signature unreadable"},
      {"empty sig", "ed25519; sig=", both, body, refused + "update signature unreadable"},
      {"with kid", "ed25519; kid=" + b.kid + "; sig=" + good, both, body, ""},
      {"trailing '=' kept", "ed25519; kid=" + b.kid + "; sig=" + sig, both, body, ""},
      {"no kid: the second key verifies", "ed25519; sig=" + good, both, body, ""},
      {"an empty kid tries every key", "ed25519; kid=; sig=" + good, both, body, ""},
      {"a kid's value is not trimmed", "ed25519; kid= " + b.kid + "; sig=" + good, both, body,
       refused + "update signature does not match (kid \" " + b.kid + "\")"},
      {"parts trimmed, one without '='", " ed25519 ;junk;  kid=" + b.kid + " ;sig=" + good + " ", both, body, ""},
      {"unknown kid", "ed25519; kid=nosuchkey\"1; sig=" + good, both, body,
       refused + "update signature does not match (kid \"nosuchkey\\\"1\")"},
      {"kid of a key that did not sign", "ed25519; kid=" + a.kid + "; sig=" + good, both, body,
       refused + "update signature does not match (kid \"" + a.kid + "\")"},
      {"signer not built in", "ed25519; sig=" + good, only_a, body,
       refused + "update signature does not match (kid \"\")"},
      {"body changed", "ed25519; kid=" + b.kid + "; sig=" + good, both, body + " ",
       refused + "update signature does not match (kid \"" + b.kid + "\")"},
      {"a later sig wins", "ed25519; sig=" + other + "; kid=" + b.kid + "; sig=" + good, both, body, ""},
      {"a later sig wins, the other way", "ed25519; sig=" + good + "; sig=" + other, both, body,
       refused + "update signature does not match (kid \"\")"},
      {"a later kid wins", "ed25519; kid=" + a.kid + "; sig=" + good + "; kid=" + b.kid, both, body, ""},
      {"no keys", "ed25519; kid=" + b.kid + "; sig=" + good, none, body, refused + "no update-signing key in this build"},
      {"signed, but not JSON", "ed25519; sig=" + sig_non_json, both, non_json, "signed update information unreadable: "},
      {"signed, but not a manifest", "ed25519; sig=" + sig_wrong_type, both, wrong_type,
       "signed update information unreadable: "},
  };
  // Accepted rows must yield the signed manifest.
  for (const Row& r : rows) {
    auto m = verify(r.body, r.header, r.keys);
    if (r.want.empty()) {
      ASSERT_TRUE(m) << r.name << ": " << m.error().message();
      EXPECT_EQ(m->version, "4.21.0") << r.name;
      EXPECT_EQ(m->issued_at, "2026-05-01T09:30:00Z") << r.name;
      continue;
    }
    ASSERT_FALSE(m) << r.name;
    const Error e = m.error();
    // Refusals must match the whole message and carry errUpdateRefused. The unreadable-body rows
    // match only the prefix, since parser detail follows, and must not carry errUpdateRefused.
    const bool is_refusal = r.want.starts_with(refused);
    if (is_refusal)
      EXPECT_EQ(e.message(), r.want) << r.name;
    else
      EXPECT_TRUE(e.message().starts_with(r.want)) << r.name << ": " << e.message();
    EXPECT_EQ(is(e, errUpdateRefused), is_refusal) << r.name;
  }
}


TEST_F(UpdateStub, FetchLatest) {
  const std::string manifest = R"({"version":"4.21.0","notes":"n","files":[],"issued_at":"2026-05-01T09:30:00Z"})";
  // A body cut at the size limit still carries the signature made over the full body, so
  // verification fails against the known kid.
  const std::string bad_kid = "update refused: update signature does not match (kid \"" + kid_ + "\")";
  struct Row {
    const char* name;
    int status;
    std::string body;
    const char* sign_header;
    std::string want;  // "" accepted
    bool refusal;
  };
  const Row rows[] = {
      {"signed, the header's name in lower case", 200, manifest, "x-qx-tarnel-signature", "", false},
      {"signed", 200, manifest, "X-QX-Tarnel-Signature", "", false},
      {"a body of 1 MiB", 200, manifest + std::string(kMaxInfoBody - manifest.size(), ' '), "X-QX-Tarnel-Signature", "",
       false},
      {"a body of 1 MiB + 1 is cut there", 200, manifest + std::string(kMaxInfoBody + 1 - manifest.size(), ' '),
       "X-QX-Tarnel-Signature", bad_kid, true},
      {"not signed", 200, manifest, nullptr, "update refused: update information is not signed", true},
      {"signed under another header", 200, manifest, "X-QX-Tarnel-Signature-2",
       "update refused: update information is not signed", true},
      {"404", 404, "404 page not found\n", "X-QX-Tarnel-Signature", "update check status 404", false},
      {"too old for the clock",
       200, R"({"version":"4.21.0","issued_at":"2026-04-20T00:00:00Z"})", "X-QX-Tarnel-Signature",
       "update refused: signed update information is from 2026-04-20T00:00:00Z \u2014 older than 168h0m0s, so it may be a replay",
       true},
  };
  for (const Row& r : rows) {
    // Each row reroutes the one path, and fetch_latest runs with the fixture's options and state
    // folder.
    stub_->route("/api/tarnel/latest", r.status, r.body, r.sign_header);
    auto m = fetch_latest(base::Context::background(), opts_, state_);
    if (r.want.empty()) {
      ASSERT_TRUE(m) << r.name << ": " << m.error().message();
      EXPECT_EQ(m->version, "4.21.0") << r.name;
    } else {
      ASSERT_FALSE(m) << r.name;
      EXPECT_EQ(m.error().message(), r.want) << r.name;
      EXPECT_EQ(is(m.error(), errUpdateRefused), r.refusal) << r.name;
    }
  }
  // Every row, refused or failed, made exactly one request to the same path.
  EXPECT_EQ(stub_->requests().paths, std::vector<std::string>(std::size(rows), "/api/tarnel/latest"));
  // The stamp holds the issued_at of the accepted rows; the refused old manifest did not replace
  // it.
  EXPECT_EQ(read_bytes(state_ / "tarnel-update-issued-at"), "2026-05-01T09:30:00Z\n");

  // A certificate the client does not trust: a transport error, no request answered.
  stub_->route("/api/tarnel/latest", 200, manifest, "X-QX-Tarnel-Signature");
  UpdateOptions other = opts_;
  // ca_file now names another CA from the stub's hello data, so the TLS handshake fails before any
  // request.
  other.ca_file = stub_->hello["other"].get<std::string>();
  auto m = fetch_latest(base::Context::background(), other, state_);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("https: ")) << m.error().message();
  EXPECT_FALSE(is(m.error(), errUpdateRefused));
}

TEST_F(UpdateStub, Download) {
  std::string content;
  for (uint32_t i = 0; i < 300000; ++i) content.push_back(static_cast<char>((i * 7919u) >> 3));
  write_bytes(scratch_.dir() / "App.zip", content);
  // The digest comes from sha256sum, so the client's hashing is checked against a separate tool.
  const std::string sha = shell("sha256sum " + (scratch_.dir() / "App.zip").string()).substr(0, 64);
  const int64_t size = static_cast<int64_t>(content.size());
  stub_->route("/rel/App.zip", 200, content);
  // One byte short of the signed size.
  stub_->route("/rel/Short.zip", 200, content.substr(0, content.size() - 1));
  stub_->route("/rel/Gone.zip", 404, "404 page not found\n");
  // 60 MB, far more than any socket holds: the client ends it after size + 1.
  stub_->route("/rel/Big.zip", 200, content, nullptr, 200);

  auto upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string zeros(64, '0');
  struct Row {
    const char* name;
    File file;
    std::string want;  // "" downloaded
    bool refusal;
  };
  // A download that runs long stops one byte past the signed size. The reported count is therefore
  // signed size + 1: size - 4 when size - 5 was signed, and size + 1 for Big.zip. A short body
  // reports its real count.
  const Row rows[] = {
      {"good", {"App.zip", "windows", "amd64", "gui", size, sha, url("/rel/App.zip")}, "", false},
      {"upper-case SHA-256", {"App.zip", "windows", "amd64", "gui", size, upper, url("/rel/App.zip")}, "", false},
      {"more bytes than signed",
       {"App.zip", "windows", "amd64", "gui", size - 5, sha, url("/rel/App.zip")},
       fmt::format("update refused: downloaded {} bytes, signed size is {}", size - 4, size - 5),
       true},
      {"a body far longer than signed",
       {"Big.zip", "windows", "amd64", "gui", size, sha, url("/rel/Big.zip")},
       fmt::format("update refused: downloaded {} bytes, signed size is {}", size + 1, size),
       true},
      {"fewer bytes than signed",
       {"Short.zip", "windows", "amd64", "gui", size, sha, url("/rel/Short.zip")},
       fmt::format("update refused: downloaded {} bytes, signed size is {}", size - 1, size),
       true},
      {"another digest",
       {"App.zip", "windows", "amd64", "gui", size, zeros, url("/rel/App.zip")},
       "update refused: downloaded SHA-256 " + sha + " does not match the signed " + zeros,
       true},
      {"404", {"Gone.zip", "windows", "amd64", "gui", size, sha, url("/rel/Gone.zip")}, "download status 404", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The file goes into downloads_. Success must give a path there whose name starts
    // "qxtarnel-update-" and ends with "-App.zip".
    auto p = download(base::Context::background(), opts_, downloads_, r.file);
    if (!r.want.empty()) {
      ASSERT_FALSE(p) << r.name;
      EXPECT_EQ(p.error().message(), r.want) << r.name;
      EXPECT_EQ(is(p.error(), errUpdateRefused), r.refusal) << r.name;
      // Every failure, refusal or not, must leave downloads_ empty.
      EXPECT_TRUE(names_in(downloads_).empty()) << r.name << ": a failed download leaves no file";
      continue;
    }
    ASSERT_TRUE(p) << r.name << ": " << p.error().message();
    EXPECT_EQ(p->parent_path(), downloads_);
    const std::string name = p->filename().string();
    EXPECT_TRUE(name.starts_with("qxtarnel-update-") && name.ends_with("-App.zip")) << name;
    EXPECT_EQ(shell("sha256sum " + p->string()).substr(0, 64), sha);
    // verify_file hashes the file on disk again and accepts a digest in upper case.
    EXPECT_TRUE(verify_file(*p, size, upper).ok());
    // Changed after the download: refused before use.
    std::string changed = content;
    changed[1000] ^= 1;
    write_bytes(*p, changed);
    // One flipped bit is refused with the on-disk message.
    EXPECT_EQ(verify_file(*p, size, sha).message(), "update refused: file on disk no longer matches the signed update");
    write_bytes(*p, content + "x");
    // One extra byte at the end is refused as well.
    EXPECT_TRUE(is(verify_file(*p, size, sha), errUpdateRefused));
    fs::remove(*p);
    Error missing = verify_file(*p, size, sha);
    EXPECT_FALSE(missing.ok());
    // A missing file is an error but not a refusal.
    EXPECT_FALSE(is(missing, errUpdateRefused)) << missing.message();
  }

  // A certificate the client does not trust.
  UpdateOptions other = opts_;
  other.ca_file = stub_->hello["other"].get<std::string>();
  auto p = download(base::Context::background(), other, downloads_, rows[0].file);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("https: ")) << p.error().message();
  EXPECT_TRUE(names_in(downloads_).empty());
  // One request per row. The untrusted server never gets one, and Big.zip is the only request the
  // client cut short.
  const auto asked = stub_->requests();
  EXPECT_EQ(asked.paths.size(), std::size(rows)) << "the untrusted server is never asked";
  EXPECT_EQ(asked.cut, std::vector<std::string>{"/rel/Big.zip"});

  // What check_url refuses is never asked for.
  const File refused[] = {
      {"App.zip", "windows", "amd64", "gui", size, sha, "http://127.0.0.1:" + std::to_string(opts_.port) + "/rel/App.zip"},
      {"App.zip", "windows", "amd64", "gui", size, sha, "https://localhost:" + std::to_string(opts_.port) + "/rel/App.zip"},
      {"app.zip", "windows", "amd64", "gui", size, sha, url("/rel/App.zip")},
      {"App.zip", "windows", "amd64", "gui", 0, sha, url("/rel/App.zip")},
      {"App.zip", "windows", "amd64", "gui", size, sha.substr(1), url("/rel/App.zip")},
  };
  for (const File& f : refused) {
    auto r = download(base::Context::background(), opts_, downloads_, f);
    ASSERT_FALSE(r) << f.url;
    EXPECT_TRUE(is(r.error(), errUpdateRefused)) << r.error().message();
  }
  // The earlier requests() call already took the previous list, so this one holds only requests
  // made since, and it must be empty.
  EXPECT_TRUE(stub_->requests().paths.empty());
  EXPECT_TRUE(names_in(downloads_).empty());
}

}  // namespace
}  // namespace tarnel::app::update
