// The record file read by jq, Python's json and datetime, the documents'
// hashes by sha256sum, and the page functions over a plain binder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "app/legal/legal.h"
#include "app/model/test_jq.h"
#include "base/build_settings.h"
#include "base/statefile.h"
#include "os/os.h"

namespace tarnel::app::legal {
namespace {

namespace fs = std::filesystem;
using test::jq;
using test::run_command;

// Folder holding the built-in document files; the accept test hashes each one here with sha256sum
// and compares the result with the record.
const fs::path kDocsDir = TARNEL_LEGAL_DOCS_DIR;

// Reads the whole file as raw bytes; a file that can't be opened yields an empty string rather
// than an error.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Each test gets a fresh temporary folder, a fake clock and fixed account and environment answers,
// so every field of the record is predictable.
struct LegalDir : ::testing::Test {
  void SetUp() override {
    // Only the outer folder exists; state is just a path, so the first accept or withdraw must
    // create it, with the permissions checked below.
    dir = *os::make_temp_dir("legal-");
    state = dir / "state";
    // 2026-05-01T09:30:00.9Z: the fraction is cut.
    clock = std::make_shared<base::FakeClock>(base::SysTime(std::chrono::seconds{1777627800}) +
                                              std::chrono::milliseconds{900});
    ctx.clock = clock;
    ctx.account_name = [] { return std::string("alice"); };
    // Answers only from the env map, so the test never depends on the real environment; an unset
    // name gives nullopt.
    ctx.getenv = [this](const char* n) -> std::optional<std::string> {
      if (!env.contains(n)) return std::nullopt;
      return env[n];
    };
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path file() const { return state / std::string(kRecordFile); }
  // Lists names in the state folder containing "tmp"; it returns empty when the folder is missing
  // or is a regular file, so after a failed save it is empty only if no temporary file was left
  // behind.
  std::vector<std::string> temps() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(state, ec)) return out;
    for (const auto& e : fs::directory_iterator(state))
      if (e.path().filename().string().find("tmp") != std::string::npos) out.push_back(e.path().filename());
    return out;
  }

  fs::path dir, state;
  std::shared_ptr<base::FakeClock> clock;
  // LANG in locale form; the record stores it as "de-DE".
  std::map<std::string, std::string> env{{"LANG", "de_DE.UTF-8"}};
  Context ctx;
};

TEST_F(LegalDir, AcceptWritesTheRecordAsReadElsewhere) {
  // accept returns an error value that is false on success.
  ASSERT_FALSE(accept(state, "4.20.57", ctx));
  struct stat st{};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  // Masks the mode to its permission bits: the folder is 0700 and the file 0600, both for the
  // owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(temps().empty());

  // Only the jq checks are skipped; the permission and temporary-file checks above always run.
  if (!test::have_jq()) GTEST_SKIP() << "no jq";
  // keys_unsorted keeps the file's own order, so this checks the order the fields are written in,
  // not just their set.
  EXPECT_EQ(jq("keys_unsorted", file()),
            R"(["version","acceptedAt","acceptedByUsername","documents","language","product","appVersion"])");
  EXPECT_EQ(jq("[.version,.acceptedAt,.acceptedByUsername,.language,.product,.appVersion]", file()),
            R"([1,"2026-05-01T09:30:00Z","alice","de-DE","tarnel","4.20.57"])");
  EXPECT_EQ(jq(".documents | keys_unsorted", file()),
            R"(["DISCLAIMER","PRIVACY-POLICY","TERMS-OF-SERVICE","THIRD-PARTY-NOTICES"])");
  // unique collapses the four documents' key lists into one, so every document has exactly version
  // then sha256, in that order.
  EXPECT_EQ(jq("[.documents[] | keys_unsorted] | unique", file()), R"([["version","sha256"]])");
  EXPECT_EQ(jq("[.documents[].version]", file()), R"(["2.0.1","2.1.0","3.0.1","2.0.0"])");
  // Two blanks of indent, no line feed at the end.
  const std::string raw = slurp(file());
  EXPECT_TRUE(raw.starts_with("{\n  \"version\": 1,\n  \"acceptedAt\"")) << raw;
  EXPECT_NE(raw.find("\n    \"DISCLAIMER\": {\n      \"version\""), std::string::npos) << raw;
  EXPECT_NE(raw.back(), '\n');

  // Each recorded SHA-256 is sha256sum's of the file built in.
  for (const auto& d : kDocuments) {
    // sha256sum prints 64 hex digits, then the file name; substr keeps the digits, and quotes are
    // added because jq prints a JSON string with its quotes.
    const std::string sum = run_command("sha256sum '" + (kDocsDir / (std::string(d.key) + ".md")).string() + "'");
    EXPECT_EQ(jq(std::string(".documents[\"") + d.key + "\"].sha256", file()), "\"" + sum.substr(0, 64) + "\"")
        << d.key;
  }
  EXPECT_TRUE(status(state, ctx).accepted);
}

TEST_F(LegalDir, WithdrawThenAcceptAgain) {
  // A withdrawal with no record: the zero time, no documents.
  ASSERT_FALSE(withdraw(state, ctx));
  State s = status(state, ctx);
  EXPECT_EQ(s.reason, "withdrawn");
  if (test::have_jq()) {
    // Plain "." prints compactly; withdrawnAt sits between language and product here.
    EXPECT_EQ(jq(".", file()),
              R"({"version":1,"acceptedAt":"0001-01-01T00:00:00Z","acceptedByUsername":"","documents":{},)"
              R"("language":"de-DE","withdrawnAt":"2026-05-01T09:30:00Z","product":"tarnel"})");
  }
  // Python's reading of both times.
  const std::string py = run_command(
      "python3 -c 'import json,sys,datetime; r=json.load(open(sys.argv[1])); "
      "print(datetime.datetime.fromisoformat(r[\"acceptedAt\"]).year, "
      "datetime.datetime.fromisoformat(r[\"withdrawnAt\"]).isoformat())' '" +
      file().string() + "'");
  // Python reads the zero time as year 1, and the trailing Z as offset +00:00.
  EXPECT_EQ(py, "1 2026-05-01T09:30:00+00:00");

  // The hour makes the new acceptedAt 10:30, distinct from the withdrawal time written above.
  clock->advance(std::chrono::hours(1));
  ASSERT_FALSE(accept(state, "4.20.57", ctx));
  EXPECT_TRUE(status(state, ctx).accepted);
  if (test::have_jq()) {
    // A new acceptance drops withdrawnAt instead of carrying it over.
    EXPECT_EQ(jq("has(\"withdrawnAt\")", file()), "false");
  }

  // A withdrawal keeps the agreement's facts and adds the time.
  clock->advance(std::chrono::hours(1));
  ASSERT_FALSE(withdraw(state, ctx));
  s = status(state, ctx);
  EXPECT_EQ(s.reason, "withdrawn");
  EXPECT_FALSE(s.accepted);
  if (test::have_jq()) {
    EXPECT_EQ(jq("[.acceptedAt,.withdrawnAt,.acceptedByUsername,(.documents|length)]", file()),
              R"(["2026-05-01T10:30:00Z","2026-05-01T11:30:00Z","alice",4])");
  }
}

TEST_F(LegalDir, DamagedRecordIsFirstAndKeptAside) {
  // Three kinds of damage: text that is not JSON, a version of the wrong type, and a document
  // entry that is not an object.
  const std::vector<std::string> damaged = {"{not json", R"({"version":"one"})", R"({"documents":{"X":7}})"};
  for (const auto& text : damaged) {
    // Recreated each round, because status moves the damaged record out of the folder.
    ASSERT_FALSE(base::make_private_dir(state));
    std::ofstream(file(), std::ios::binary) << text;
    State s = status(state, ctx);
    EXPECT_EQ(s.reason, "first") << text;
    EXPECT_TRUE(base::is(s.damaged, errRecordDamaged)) << text;
    EXPECT_FALSE(fs::exists(file()));
    // The aside copy holds the damaged bytes unchanged.
    EXPECT_EQ(slurp(state / std::string(kDamagedRecordFile)), text);
    // Nothing damaged the second time.
    EXPECT_FALSE(status(state, ctx).damaged);
  }
}

TEST_F(LegalDir, SaveFailuresLeaveNothing) {
  // The state folder a regular file.
  std::ofstream(state, std::ios::binary) << "x";
  // With the state path a regular file, the folder can't be made, so both calls return errors.
  EXPECT_TRUE(accept(state, "1", ctx));
  EXPECT_TRUE(withdraw(state, ctx));
  fs::remove(state);

  // The record's name a folder: the rename of the temporary file (hidden,
  // ".legal-" + six characters + ".tmp") fails and the temporary goes.
  fs::create_directories(file());
  const base::Error renamed = accept(state, "1", ctx);
  ASSERT_TRUE(renamed);
  const std::string from = "rename " + state.string() + "/.legal-";
  // rfind with position 0 tests only for a prefix.
  EXPECT_EQ(renamed.message().rfind(from, 0), 0u) << renamed.message();
  // Skips the six characters after the prefix; then ".tmp " must follow. min keeps the start
  // within the message, so a short message fails the comparison instead of throwing.
  EXPECT_EQ(renamed.message().substr(std::min(renamed.message().size(), from.size() + 6), 5), ".tmp ")
      << renamed.message();
  EXPECT_TRUE(temps().empty());
  fs::remove(file());

  // A build without a required document writes nothing.
  Snapshots short_build = builtin_snapshots();
  short_build.erase("PRIVACY-POLICY");
  Context c = ctx;
  c.documents = &short_build;
  base::Error err = accept(state, "1", c);
  EXPECT_TRUE(base::is(err, errMissingDocument));
  EXPECT_EQ(err.message(), "a required legal document is missing from this build");
  EXPECT_FALSE(fs::exists(file()));
}

// The page functions over a plain table of names.
struct Bound {
  std::vector<std::string> names;
  std::map<std::string, LegalFunction> fns;
  Binder binder() {
    return [this](const std::string& n, LegalFunction fn) {
      names.push_back(n);
      fns[n] = std::move(fn);
      return base::Error();
    };
  }
  base::Result<base::json> call(const std::string& n, base::json args = base::json::array()) {
    // at throws for a name that was never bound; the default argument list is an empty JSON array.
    return fns.at(n)(args);
  }
};

TEST_F(LegalDir, GateFunctions) {
  Bound b;
  std::vector<std::string> opened, events;
  GateActions actions{[&](const std::string& u) { opened.push_back(u); }, [&] { events.push_back("accepted"); },
                      [&] { events.push_back("declined"); }};
  ASSERT_FALSE(bind_gate(b.binder(), state, "4.20.57", "dark", actions, ctx));
  EXPECT_EQ(b.names,
            (std::vector<std::string>{"goLegalGate", "goLegalText", "goLegalOpen", "goLegalAccept", "goLegalDecline"}));

  auto gate = b.call("goLegalGate");
  ASSERT_TRUE(gate.ok());
  std::vector<std::string> keys;
  // The iteration order matches the expected order, so the gate's object keeps the order its
  // fields were inserted in.
  for (auto it = gate->begin(); it != gate->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"accepted", "reason", "docs", "appVersion", "appearance"}));
  // The reason is "first" because no record exists yet.
  EXPECT_EQ((*gate)["reason"], "first");
  EXPECT_EQ((*gate)["appVersion"], "4.20.57");
  EXPECT_EQ((*gate)["appearance"], "dark");

  EXPECT_EQ(*b.call("goLegalText", {"DISCLAIMER"}), text("DISCLAIMER"));
  for (base::json bad : {base::json{"nope"}, base::json{7}, base::json::array(), base::json{"../DISCLAIMER"}})
    EXPECT_EQ(*b.call("goLegalText", bad), "") << bad.dump();

  EXPECT_TRUE(b.call("goLegalOpen", {"PRIVACY-POLICY"}).ok());
  EXPECT_TRUE(b.call("goLegalOpen", {"TERMS-OF-SERVICE"}).ok());
  // Only document keys are opened; a URL as argument is refused, and the callback is not called.
  auto unknown = b.call("goLegalOpen", {"https://example.org/"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown document");
  EXPECT_FALSE(b.call("goLegalOpen").ok());
  const std::string base = "https://" + std::string(base::kVendorHost) + "/legal/";
  // Only the two accepted documents reached the open callback; each key maps to its own page under
  // the vendor host.
  EXPECT_EQ(opened, (std::vector<std::string>{base + "privacy", base + "terms#8-orvane-tarnel"}));

  // Accepting fails in a folder that can't be made, then works; the
  // callback comes only after a save.
  std::ofstream(state, std::ios::binary) << "x";
  auto failed = b.call("goLegalAccept");
  ASSERT_FALSE(failed.ok());
  // The page gets the fixed message kAcceptFailed, not the underlying file error.
  EXPECT_EQ(failed.error().message(), kAcceptFailed);
  EXPECT_TRUE(events.empty());
  fs::remove(state);
  ASSERT_TRUE(b.call("goLegalAccept").ok());
  EXPECT_EQ(events, (std::vector<std::string>{"accepted"}));
  EXPECT_TRUE(fs::exists(file()));
  auto after = b.call("goLegalGate");
  EXPECT_EQ((*after)["accepted"], true);
  EXPECT_EQ((*after)["basis"], "tarnel");
  // The time is the fake clock's, with the 900 ms cut.
  EXPECT_EQ((*after)["acceptedAt"], "2026-05-01T09:30:00Z");

  ASSERT_TRUE(b.call("goLegalDecline").ok());
  EXPECT_EQ(events, (std::vector<std::string>{"accepted", "declined"}));

  // A build without a required document: the page shows why.
  Snapshots short_build = builtin_snapshots();
  short_build.erase("TERMS-OF-SERVICE");
  Context c = ctx;
  c.documents = &short_build;
  Bound b2;
  // Empty GateActions: binding works without any callbacks.
  ASSERT_FALSE(bind_gate(b2.binder(), state, "1", "auto", {}, c));
  auto refused = b2.call("goLegalAccept");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "a required legal document is missing from this build");
  EXPECT_TRUE(b2.call("goLegalDecline").ok());  // no callbacks set
}

TEST_F(LegalDir, InfoFunctions) {
  ASSERT_FALSE(accept(state, "4.20.57", ctx));
  Bound b;
  int withdrawn = 0;
  std::vector<std::string> opened;
  ASSERT_FALSE(bind_info(
      b.binder(), state, [&](const std::string& u) { opened.push_back(u); }, [&] { ++withdrawn; }, ctx));
  // The info page binds four functions; accept and decline are absent.
  EXPECT_EQ(b.names, (std::vector<std::string>{"goLegalInfo", "goLegalText", "goLegalOpen", "goLegalWithdraw"}));
  auto info = b.call("goLegalInfo");
  EXPECT_EQ((*info)["accepted"], true);
  // Unlike the gate, info carries no app version.
  EXPECT_FALSE(info->contains("appVersion"));
  EXPECT_TRUE(b.call("goLegalOpen", {"THIRD-PARTY-NOTICES"}).ok());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://" + std::string(base::kVendorHost) + "/legal/third-party"}));

  // The record's name a folder: the withdrawal can't be saved.
  const fs::path aside = dir / "aside.json";
  fs::rename(file(), aside);
  // Putting a folder at the record's name makes the save's rename fail, while the real record
  // waits aside.
  fs::create_directories(file());
  auto failed = b.call("goLegalWithdraw");
  ASSERT_FALSE(failed.ok());
  // This user-facing message replaces the file error.
  EXPECT_EQ(failed.error().message(), "Couldn't save that on this computer. Please try again.");
  EXPECT_EQ(withdrawn, 0);
  EXPECT_TRUE(temps().empty());
  fs::remove(file());
  fs::rename(aside, file());

  ASSERT_TRUE(b.call("goLegalWithdraw").ok());
  EXPECT_EQ(withdrawn, 1);
  auto now = b.call("goLegalInfo");
  EXPECT_EQ((*now)["reason"], "withdrawn");
  // The built-in documents are the ones just accepted, so none is marked as changed.
  for (const auto& d : (*now)["docs"]) EXPECT_EQ(d["changed"], false);
}

}  // namespace
}  // namespace tarnel::app::legal
