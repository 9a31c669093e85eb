// The program's state file, "win-state.json" in the state folder: the code,
// the pause, the shared folders, the traffic totals, the clipboard switches
// and the settings, one JSON object indented by two blanks.
//
// Writing goes through a temporary file beside it (".tmp") and a rename, so a
// crash never leaves half a file. Reading is forgiving: a missing file gives
// the defaults; a file that is there but does not decode gives the defaults
// too, but is first moved aside to "win-state.json.damaged" (replacing an
// older copy) and reported, so the first save can't destroy it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tarnel::app {

inline constexpr std::string_view kStateFile = "win-state.json";
inline constexpr std::string_view kDamagedStateFile = "win-state.json.damaged";

// What load_state's report matches with is().
inline const base::Error errStateDamaged = base::Error::sentinel("state file damaged");

// The JSON object "settings"; the page's settings record has the same keys.
struct AppSettings {
  bool capture_off = false;        // "captureOff"
  bool share_off = false;          // "shareOff"
  bool images_off = false;         // "imagesOff"
  int64_t ttl_hours = 0;           // "ttlHours": less than 1 means 24
  std::string appearance;          // "appearance": "auto", "light", "dark"; empty is "auto"
  std::string hotkey;              // "hotkey": empty is none
  bool open_on_launch = false;     // "openOnLaunch"
  bool on_top_off = false;         // "onTopOff": kept and given back, nothing acts on it
  int64_t keep_connected_min = 0;  // "keepConnectedMin": 0 or less is never
  bool local_only = false;         // "localOnly": takes effect at the next start
  bool auto_detect_off = false;    // "autoDetectOff"
  bool operator==(const AppSettings&) const = default;
};

struct PersistedFolder {
  std::string name, path;  // path: UTF-8
  bool rw = false;
  bool operator==(const PersistedFolder&) const = default;
};

struct AppState {
  int64_t version = 0;  // written as 1, not checked on reading
  std::string code;
  bool paused = false;
  std::vector<PersistedFolder> folders;
  int64_t bytes_in = 0, bytes_out = 0;
  std::vector<std::string> clip_peers;
  AppSettings settings;
  bool clip_paused = false;  // left out of the file when false
  bool operator==(const AppState&) const = default;

  // Writes the file (version 1) to path + ".tmp", then renames it over path.
  // On failure the old file is untouched.
  base::Error save(const std::filesystem::path& path) const;
};

// state_dir / "win-state.json".
std::filesystem::path state_path(const std::filesystem::path& state_dir);

// The file's exact bytes: the keys in the order above, two blanks of indent,
// an empty list as null, no line feed at the end.
std::string encode_state(const AppState& st);
// The state a file's text holds; an error when it is not JSON or a value has
// the wrong type. Keys match without regard to case, unknown ones are ignored,
// missing and null ones are zero.
base::Result<AppState> decode_state(std::string_view text);

struct LoadedState {
  AppState state;       // the defaults when the file is missing or damaged
  base::Error damaged;  // none, unless the file was there and did not read or
                        // decode: then it says so, and where the file was kept
                        // (is errStateDamaged); the caller logs it
};
LoadedState load_state(const std::filesystem::path& state_dir);

}  // namespace tarnel::app
