// Demo mode at the program's level: the start (flag, demo state folder, new
// session or not), the canned content the demo state folder is seeded with
// (the state file, the activity history, the Junk Yard and its picture) and
// the switch that writes or deletes the marker and restarts. The flag and the
// masks live in the core (core/demo/demo.h).
//
// Times: every seeded time is counted from local midnight of today in the
// system's time zone. Calendar days are stepped back through the local
// calendar, so each day's midnight and each event's time of day are wall-clock
// times. A day's 48 history slots are 1,800 s steps from its midnight, so
// within a day they always move on: on a 25-hour day the last hour has no
// slot, on a 23-hour day the last two slots lie in the first hour of the next
// day (before that day's own). Every slot draws, in the same order, either way.
//
// Threads: the start and the seeding run on the main thread during start-up;
// the switch on the window thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/platform/image.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace tarnel::app {

inline constexpr std::string_view kDemoImageFile = "demo-image.png";
inline constexpr int kDemoImageWidth = 240, kDemoImageHeight = 160;
inline constexpr int64_t kDemoJunkTTLHours = 720;

// The demo picture: opaque, red 40 + x·120/240, green 90 + y·90/160, blue
// 200 − x·60/240.
platform::Image demo_image();

// The three seeds' texts for a start at now (Unix seconds); thumb is the
// picture's data address, empty when the picture wasn't written (the image
// scrap is then left out), image_path its file.
std::string demo_state_seed();
std::string demo_activity_seed(std::time_t now);
std::string demo_junk_seed(std::time_t now, const std::string& image_path, const std::string& thumb);

// Seeds the demo state folder: "win-state.json", "activity.json" and
// "junk.json", each only when missing (0600), and the picture "demo-image.png"
// in "junk" every time (folder 0755, file 0644). Stops at the first failure.
base::Error seed_demo_state(const std::filesystem::path& demo_dir, base::SysTime now);

// Start-up: whether demo mode is on for the real state folder and, if so, the
// flag set, the demo folder seeded (a failure ignored) and whether this start
// begins a new demo session.
struct DemoStart {
  bool on = false;
  std::filesystem::path state_dir;  // the real one, or the demo folder inside it
  bool new_session = false;
};
DemoStart start_demo(const std::filesystem::path& real_state_dir, base::SysTime now);

// What the switch works with: the node's code and pairing window, the saved
// state, the error dialog and the restart.
struct DemoSwitch {
  std::filesystem::path real_state_dir;
  std::function<base::SysTime()> now;
  std::function<base::Result<std::string>()> rotate_code;
  std::function<void(std::string)> adopt_code;
  std::function<void()> close_pairing;
  std::function<void()> save_state;
  std::function<void(const std::string& instruction, const std::string& text)> error;
  std::function<void()> restart;
};
inline constexpr std::string_view kDemoSwitchFailed = "Couldn't change demo mode";
// Turns demo mode on or off: nothing when it already is so; turning it off
// first retires the demo code (a new one adopted, pairing closed, the state
// saved); then the marker, and a restart, or the error dialog and no restart.
void switch_demo_mode(bool on, const DemoSwitch& sw);

}  // namespace tarnel::app
