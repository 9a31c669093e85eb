/*
 * Checks the state file byte for byte against fixed JSON texts and decodes them back. It also runs
 * load_state on a table of files, each in a fresh temporary folder, checking which files are kept
 * aside as damaged and that a later save leaves the kept copy alone.
 */
#include "app/model/state_file.h"

#include <gtest/gtest.h>


#include "app/model/test_model.h"
#include "base/statefile.h"
#include "os/os.h"

namespace tarnel::app {
namespace {

namespace fs = std::filesystem;
using test::slurp;

// The file of a state with every key set, byte for byte.
constexpr const char* kGolden = R"({
  "version": 1,
  "code": "K7M3-Q9TX-2HDA",
  "paused": true,
  "folders": [
    {
      "name": "Photos",
      "path": "C:\\Users\\me\\Photos",
      "rw": true
    },
    {
      "name": "Caf\u00e9 \"notes\"",
      "path": "/home/me/caf\u00e9",
      "rw": false
    }
  ],
  "bytesIn": 110,
  "bytesOut": -3,
  "clipPeers": [
    "12D3KooWA"
  ],
  "settings": {
    "captureOff": true,
    "shareOff": false,
    "imagesOff": true,
    "ttlHours": 48,
    "appearance": "dark",
    "hotkey": "Ctrl+Alt+T",
    "openOnLaunch": true,
    "onTopOff": false,
    "keepConnectedMin": 4611686018427387904,
    "localOnly": true,
    "autoDetectOff": true
  },
  "clipPaused": true
})";

// The defaults: empty lists as null, no "clipPaused".
constexpr const char* kGoldenDefaults = R"({
  "version": 1,
  "code": "",
  "paused": false,
  "folders": null,
  "bytesIn": 0,
  "bytesOut": 0,
  "clipPeers": null,
  "settings": {
    "captureOff": false,
    "shareOff": false,
    "imagesOff": false,
    "ttlHours": 0,
    "appearance": "",
    "hotkey": "",
    "openOnLaunch": false,
    "onTopOff": false,
    "keepConnectedMin": 0,
    "localOnly": false,
    "autoDetectOff": false
  }
})";

AppState full_state() {
  AppState s;
  s.version = 7;  // saved as 1
  s.code = "K7M3-Q9TX-2HDA";
  s.paused = true;
  // Non-ASCII UTF-8 and an embedded quote test the escaping on the way out and on the way back.
  s.folders = {{"Photos", "C:\\Users\\me\\Photos", true}, {"Caf\xc3\xa9 \"notes\"", "/home/me/caf\xc3\xa9", false}};
  s.bytes_in = 110;
  // A negative total is written and read back as it is.
  s.bytes_out = -3;
  s.clip_peers = {"12D3KooWA"};
  // 2 to the 62nd, written as 4611686018427387904, shows that a settings number beyond 32 bits
  // passes through the file intact.
  s.settings = {true, false, true, 48, "dark", "Ctrl+Alt+T", true, false, int64_t{1} << 62, true, true};
  s.clip_paused = true;
  return s;
}

// nlohmann writes UTF-8 as it is; the fixture spells é as an escape to stay ASCII.
std::string golden() {
  std::string g = kGolden;
  // Each six-character escape becomes the two UTF-8 bytes of é. Each pass finds the next remaining
  // escape until none is left.
  for (size_t at; (at = g.find("\\u00e9")) != std::string::npos;) g.replace(at, 6, "\xc3\xa9");
  return g;
}

struct TempDir {
  fs::path path = *os::make_temp_dir("state-file-test-");
  // The folder and all it holds are removed when the object leaves scope, with errors ignored
  // through ec.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(StateFile, GoldenBytesAndTheirWayBack) {
  TempDir d;
  // save returns an empty error on success, which tests as false.
  ASSERT_FALSE(full_state().save(state_path(d.path)));
  EXPECT_EQ(state_path(d.path), d.path / "win-state.json");
  EXPECT_EQ(slurp(d.path / "win-state.json"), golden());
  // No temporary file is left after a successful save.
  EXPECT_FALSE(fs::exists(d.path / "win-state.json.tmp"));
  // The defaults overwrite the same file, showing that an existing file is replaced.
  ASSERT_FALSE(AppState{}.save(state_path(d.path)));
  EXPECT_EQ(slurp(d.path / "win-state.json"), kGoldenDefaults);

  auto back = decode_state(golden());
  ASSERT_TRUE(back.ok()) << back.error().message();
  AppState want = full_state();
  // save wrote version 1 over full_state's 7, so 1 is what decodes.
  want.version = 1;
  EXPECT_EQ(*back, want);
  // Re-encoding the decoded state gives the same bytes, so nothing is lost in either direction.
  EXPECT_EQ(encode_state(*back), golden());
}

// What a file holds when it is read: a state, or the defaults with the file
// kept aside and reported.
TEST(StateFile, Loads) {
  const std::string g = golden();
  AppState only_code;
  only_code.code = "ABCD";
  AppState full = full_state();
  full.version = 1;
  struct Case {
    const char* what;
    std::optional<std::string> text;  // none: no file
    AppState want;
    bool damaged;
  };
  // Decodable texts load quietly, including unknown keys, keys in another case and nulls. Empty,
  // truncated, malformed, mistyped, non-object and out-of-range texts are reported as damaged;
  // 9223372036854775808 is one past the largest int64.
  const Case cases[] = {
      {"missing", std::nullopt, {}, false},
      {"the golden file", g, full, false},
      {"an unknown key", R"({"code":"ABCD","futureKey":{"a":[1,2]},"settings":{"later":true}})", only_code, false},
      {"keys in another case", R"({"CODE":"ABCD"})", only_code, false},
      {"nulls", R"({"code":"ABCD","folders":null,"clipPeers":null,"settings":null})", only_code, false},
      {"null", "null", {}, false},
      {"empty", "", {}, true},
      {"truncated", g.substr(0, g.size() / 2), {}, true},
      {"a syntax error near the start", "{\"version\": 1,, " + g.substr(16), {}, true},
      {"a syntax error at the end", g + "}", {}, true},
      {"a wrong type deep inside", R"({"code":"ABCD","settings":{"ttlHours":"48"}})", {}, true},
      {"a folder that is no object", R"({"code":"ABCD","folders":["/home"]})", {}, true},
      {"a list at the top", "[]", {}, true},
      {"a number out of range", R"({"bytesIn":9223372036854775808})", {}, true},
  };
  for (const auto& c : cases) {
    TempDir d;
    if (c.text) {
      ASSERT_FALSE(base::write_private_in_place(d.path / "win-state.json", base::as_bytes(*c.text)));
    }
    // An older copy is replaced.
    ASSERT_FALSE(base::write_private_in_place(d.path / "win-state.json.damaged", base::as_bytes("older")));
    LoadedState l = load_state(d.path);
    EXPECT_EQ(l.state, c.want) << c.what;
    EXPECT_EQ(bool(l.damaged), c.damaged) << c.what << ": " << l.damaged.message();
    if (c.damaged) {
      EXPECT_TRUE(base::is(l.damaged, errStateDamaged)) << c.what;
      // The report names where the damaged file was kept.
      EXPECT_NE(l.damaged.message().find("win-state.json.damaged"), std::string::npos) << l.damaged.message();
      EXPECT_EQ(slurp(d.path / "win-state.json.damaged"), *c.text) << c.what;
      // The damaged file was moved, not copied, so no state file is left.
      EXPECT_FALSE(fs::exists(d.path / "win-state.json")) << c.what;
      // The first save leaves the kept copy alone.
      ASSERT_FALSE(AppState{}.save(state_path(d.path)));
      EXPECT_EQ(slurp(d.path / "win-state.json.damaged"), *c.text) << c.what;
    } else {
      // A file that loads, or no file at all, leaves the older kept copy untouched.
      EXPECT_EQ(slurp(d.path / "win-state.json.damaged"), "older") << c.what;
    }
  }
}

}  // namespace
}  // namespace tarnel::app
