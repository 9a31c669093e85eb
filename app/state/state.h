// The window's state object, uiState: everything the page shows, built afresh
// from the model, the node's views and the activity history, and the smaller
// objects the page gets beside it (the live figures once a second, transfer
// progress). The page keeps no state of its own.
//
// uiState's keys, in this order: connect, code, version, status, folders,
// devices, activity, junk, startup, settings, autoDisconnect, beat (left out
// when empty), update, events (newest first), historyStart, pending (left out
// when none), demo (left out when false), clipPaused, clipState. Empty lists
// are [] (never null).
//
// Threads: any. A snapshot takes the model lock only to copy the folders and
// the activity lock only for the events and the history start; the node is
// asked for devices, pending pairings and rates with no lock of ours held.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/activity/activity.h"
#include "app/junk/junk.h"
#include "app/model/model.h"
#include "app/platform/platform.h"
#include "base/clock.h"
#include "base/jsonx.h"
#include "core/env/progress.h"
#include "core/node/node.h"
#include "core/pairing/service.h"

namespace tarnel::app {

// What the state is built from.
struct StateSources {
  Model* model = nullptr;
  std::shared_ptr<Node> node;
  Activity* activity = nullptr;
  JunkStore* junk = nullptr;  // none: no rows
  platform::Platform* platform = nullptr;  // its autostart
  std::shared_ptr<base::Clock> clock;      // none: the system clock
  // The traffic totals of earlier runs, under this run's.
  int64_t base_in = 0, base_out = 0;
  // The paired devices and the pairings waiting for confirmation; empty: the
  // node's (tests script them).
  std::function<std::vector<PairedDevice>()> list_paired;
  std::function<std::vector<PendingConfirm>()> pending;
};

// The whole uiState.
base::json snapshot(const StateSources& src);
// A snapshot with its "junk" and "events" lists left empty, and their rows.
struct SnapshotParts {
  base::json state;
  std::vector<UiJunk> junk;           // newest first
  std::vector<ActivityEvent> events;  // newest first
};
SnapshotParts snapshot_parts(const StateSources& src);
// One row of the "junk" list: id, kind, origin, preview, thumb (left out when
// empty), expires, xfer (left out when empty).
base::json junk_row_json(const UiJunk& r);
// uiStatus alone, computed exactly as the snapshot computes it from the same
// inputs (the devices with the demo devices, the folder count, pairing open,
// paused), so that the page's header never alternates between the two.
base::json live_status(const StateSources& src);
base::json live_status(const StateSources& src, const std::vector<PairedDevice>& paired);
// The live object from the paired devices and the host's figures: activity,
// beat, devRates (null when no device is connected), status; keys in
// alphabetical order.
base::json live_object(const StateSources& src, const std::vector<PairedDevice>& paired,
                       const BandwidthFigures& bw);
// The paired devices as the state lists them (the node's, or the scripted ones).
std::vector<PairedDevice> paired_devices(const StateSources& src);
// The beat line: the local time now, the uptime, the devices seen nearby.
std::string beat_line(const StateSources& src);

// The parts, for the page functions and tests.
base::json device_json(const PairedDevice& d, bool clip_share);
base::json settings_json(const AppSettings& s);
base::json transfer_json(const TransferProgress& p);  // keys alphabetical
// available, latest, notes, url, source, canInstall (all but the first left
// out when empty or false).
base::json update_json(const UpdateBanner& b);

// The three scripts the page is told through; none when the value can't be
// encoded (the push is then dropped).
std::optional<std::string> state_script(const base::json& state);
std::optional<std::string> live_script(const base::json& live);
std::optional<std::string> transfer_script(const base::json& progress);

// The state script of a snapshot, text for text what
// state_script(snapshot(src)) gives, built without encoding what needs no
// encoding again: the text of each event is kept from one build to the next
// and used again for an equal event (the events the last build did not have
// are let go), and a Junk Yard row's thumbnail (a data URI, which JSON takes
// as it is) goes into the script straight from the row. Beside the script,
// the state's status and activity (the tray's).
// Threads: one build at a time (the pushes run on the window thread).
class StateScriptCache {
 public:
  struct Built {
    std::string script;
    base::json status, activity;
  };
  std::optional<Built> build(const StateSources& src);

 private:
  struct EventText {
    ActivityEvent event;
    std::string text;
  };
  std::unordered_multimap<size_t, EventText> events_;
};

// The tray's tooltip for a state's status and activity: "QX Tarnel\n" and the
// status line, with " · transferring" while connected above 1,024 B/s either
// way.
std::string tray_tooltip(const base::json& status, const base::json& activity);

}  // namespace tarnel::app
