// The activity history: the event log the window's Activity screen lists
// (connections, clipboard items, pauses), the throughput samples it draws
// (for all devices together, "all", and one series per paired device keyed by
// its base58 id), their limits (5,000 events; one sample per 30 s per series;
// 30 days), and their file "activity.json" in the state folder.
//
// The file is one compact JSON object {"events": [...] or null, "hist": {key:
// [{"t","i","o"}, ...]}}, oldest first, owner-only. It is replaced whole,
// through a temporary file beside it and a rename, and saves are written one
// after the other, the newest last: the live loop's periodic save and the one
// forced at shutdown, restart or a signal may come at once, and neither may
// leave half a file or an older copy over a newer one. A file that is there
// but does not decode is moved aside to "activity.json.damaged" (replacing an
// older copy) and the history starts empty.
//
// Threads: any. The activity lock (mu_) guards the events, the series, the
// set of devices seen connected, the last sample's time and the dirty flag; it
// is never held while the device list is read, a file is written or the
// state-push hook runs. Events found in note_connection_changes are recorded
// after the lock is released, because recording pushes the state and the state
// reads the events under the same lock. The node calls note_connection_changes
// from several threads at once: a lock of its own (changes_mu_) makes each
// call's list, comparison and events one step, taken in turn, so an older
// list is never written over a newer one. Only that function takes it, and
// it is taken before any other lock (the node's, the activity lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/jsonx.h"
#include "base/result.h"
#include "core/clipboard/clipitem.h"
#include "core/trust/trustlist.h"

namespace tarnel::app {

inline constexpr std::string_view kActivityFile = "activity.json";
inline constexpr std::string_view kDamagedActivityFile = "activity.json.damaged";
inline constexpr size_t kMaxActivityEvents = 5000;
inline constexpr int64_t kActivityKeepSeconds = 2'592'000;  // 30 days
inline constexpr std::chrono::seconds kSampleEvery{30};
inline constexpr std::string_view kAllSeries = "all";

// What Activity::load's report matches with is().
inline const base::Error errActivityDamaged = base::Error::sentinel("activity file damaged");

// One entry of the event log; as JSON (the page's and the file's) the keys
// "time", "kind", "peer", "name", "text", then "category" (left out when
// empty) and "fileCount" (left out when 0).
struct ActivityEvent {
  int64_t time = 0;  // Unix seconds
  std::string kind, peer, name, text, category;
  int64_t file_count = 0;
  bool operator==(const ActivityEvent&) const = default;
};

// One throughput sample: Unix seconds, bytes per second received and sent.
struct HistSample {
  int64_t t = 0;
  double i = 0, o = 0;
  bool operator==(const HistSample&) const = default;
};

using HistSeries = std::map<std::string, std::vector<HistSample>>;

base::json event_json(const ActivityEvent& e);
base::json sample_json(const HistSample& s);

// The file's exact text (compact; events null when none) and its reading.
// Reading checks every type; keys match without regard to case, missing and
// null values are zero.
std::string encode_activity(const std::vector<ActivityEvent>& events, const HistSeries& hist);
struct ActivityFile {
  std::vector<ActivityEvent> events;
  HistSeries hist;
};
base::Result<ActivityFile> decode_activity(std::string_view text);

struct ActivityOptions {
  std::filesystem::path state_dir;
  std::shared_ptr<base::Clock> clock;  // none: the system clock
  // The paired devices, read by note_connection_changes (the node's list).
  std::function<std::vector<PairedDevice>()> list_paired;
};

class Activity {
 public:
  explicit Activity(ActivityOptions options);
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  // Called after every recorded event, with no lock held (the state push).
  void set_push_state(std::function<void()> fn);

  // Reads the file, once at start-up: events and samples older than 30 days
  // are dropped, then all but the last 5,000 events, and a series left empty.
  // A missing file leaves the history empty and reports nothing; one that
  // can't be read or decoded is kept aside (see above) and reported (is
  // errActivityDamaged), for the log.
  base::Error load();
  // Writes the file when something changed since the last save, or always
  // when forced (shutdown, restart). The dirty flag is cleared before the
  // write: a failed write is retried by the next change. The failure is
  // returned for tests; callers ignore it.
  base::Error persist(bool force = false);
  std::filesystem::path store_path() const;

  // Records one event stamped now (at most 5,000 kept, the oldest dropped)
  // and pushes the state.
  void log_transfer(std::string kind, std::string peer, std::string name, std::string text,
                    std::string category, int64_t file_count);
  void log_event(std::string kind, std::string peer, std::string name, std::string text);
  // "connected" / "disconnected" events for the devices whose link changed
  // since the last call; the first call records every device connected then.
  void note_connection_changes();
  // At most one round of samples per 30 s: the host's rates into "all", each
  // connected device's into its own series; samples older than 30 days go.
  void sample_throughput(const std::vector<PairedDevice>& devices, double rate_in, double rate_out);

  // The events, newest first.
  std::vector<ActivityEvent> recent_events() const;
  // The oldest time of an event or a sample; 0 when there is none.
  int64_t history_start() const;
  // The samples of a series with from <= t <= to, oldest first.
  std::vector<HistSample> activity_history(const std::string& key, int64_t from, int64_t to) const;

 private:
  int64_t now_unix() const;
  void record(ActivityEvent e);

  const std::filesystem::path state_dir_;
  const std::shared_ptr<base::Clock> clock_;
  const std::function<std::vector<PairedDevice>()> list_paired_;

  std::mutex changes_mu_;  // held through one note_connection_changes; nothing takes it but that
  mutable std::mutex hook_mu_;  // guards push_
  std::function<void()> push_;

  mutable std::mutex mu_;  // the activity lock: guards the fields below
  std::vector<ActivityEvent> events_;  // oldest first
  HistSeries hist_;
  std::set<std::string> connected_;
  std::optional<base::SteadyTime> last_sample_;
  bool dirty_ = false;
  uint64_t save_seq_ = 0;

  // Held only while the file is written, so that two saves never write the
  // temporary file at once; guards written_seq_. Nothing else is taken under it.
  std::mutex save_mu_;
  uint64_t written_seq_ = 0;
};

// The short description of a clipboard item for the event texts: the files'
// names ("files" for none; up to three joined by ", "; else "%s and %d more"),
// "an image", or the text trimmed inside typographic quotes, cut at 48 bytes on
// a character boundary and followed by "…" ("text" when blank). In demo mode
// the demo mask's description.
std::string describe_clip(const ClipboardItem& item);
// A duration rounded to whole seconds: "%dh %dm", "%dm %ds" or "%ds".
std::string uptime_text(std::chrono::nanoseconds d);
// "Last checked 3:07:09 PM · up 1h 2m", the local time of now; with
// " · %d device(s) seen on your network" when seen is above 0.
std::string beat_text(std::time_t now, std::chrono::nanoseconds up, size_t seen);

}  // namespace tarnel::app
