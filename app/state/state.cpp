/*
 * Builds the page's state object, uiState, from the model, the node, the activity history and the
 * junk store, together with the smaller live, status and transfer objects and the scripts that
 * hand each of them to a page function. devices_of feeds both status_json and the device rows, so
 * the full snapshot and the once-a-second live status share one computation. snapshot_parts leaves
 * the junk and events lists empty and returns their rows beside the state. snapshot encodes those
 * rows plainly, while StateScriptCache::build writes the same script text by splicing in
 * thumbnails directly and reusing event text kept from its previous build.
 */
#include "app/state/state.h"

#include "app/clip/capture.h"
#include "app/platform/page_script.h"
#include "base/version.h"
#include "core/demo/demo.h"
#include "core/discovery/sightings.h"
#include "core/log/status.h"
#include "core/pairing/connect.h"
#include "core/pairing/service.h"

namespace tarnel::app {

using base::json;

namespace {

// The name the status uses when no connected device has a non-empty name.
constexpr const char* kYourMac = "your Mac";

// Carries the same keys as device_json, so the page treats demo rows and paired rows alike; only
// lastBeat comes from a differently named field.
json demo_device_json(const DemoDevice& d, bool clip_share) {
  return {{"id", d.id},
          {"name", d.name},
          {"connected", d.connected},
          {"overLAN", d.over_lan},
          {"relayed", d.relayed},
          {"ip", d.ip},
          {"transport", d.transport},
          {"confirm", d.confirm},
          {"clipShare", clip_share},
          {"paused", d.paused},
          {"version", d.version},
          {"lastBeat", d.last_beat},
          {"rateIn", d.rate_in},
          {"rateOut", d.rate_out},
          {"totalIn", d.total_in},
          {"totalOut", d.total_out}};
}

// The device rows and what the status takes from them: whether any is
// connected, and the name of the last connected one that has a name.
struct Devices {
  // Filled only when rows are wanted; the other three fields are computed either way.
  json rows = json::array();
  bool connected = false;
  std::string name = kYourMac;
  // Every device, paired and demo, connected or not.
  size_t count = 0;
};

// With want_rows false, only the rows are skipped, so connected, name and count match a full
// snapshot exactly. Demo devices are noted after the paired ones, so a named connected demo device
// wins the name: paired "Pad" and demo "Box", both connected, give "Box".
Devices devices_of(const StateSources& src, const std::vector<PairedDevice>& paired, bool want_rows) {
  Devices out;
  // The clip switches, copied once; an id with no entry counts as off.
  const auto switches = src.model->clip_peers();
  auto switch_of = [&](const std::string& id) {
    auto it = switches.find(id);
    return it != switches.end() && it->second;
  };
  auto note = [&](bool connected, const std::string& name) {
    ++out.count;
    if (!connected) return;
    out.connected = true;
    if (!name.empty()) out.name = name;
  };
  for (const auto& d : paired) {
    const std::string id = d.id.to_string();
    const bool on = switch_of(id);
    if (want_rows) out.rows.push_back(device_json(d, on));
    note(d.connected, d.name);
  }
  // The demo devices are derived from the current time, taken from the given clock when there is
  // one.
  const auto clock = src.clock ? src.clock : base::system_clock();
  for (const auto& d : demo_devices(std::chrono::system_clock::to_time_t(clock->now()))) {
    if (want_rows) out.rows.push_back(demo_device_json(d, switch_of(d.id)));
    note(d.connected, d.name);
  }
  return out;
}

json status_json(const StateSources& src, const Devices& devs, size_t n_folders) {
  // Both flags are read fresh on each call, so live_status and the snapshot differ only when the
  // node changed between them.
  const bool pairing_open = src.node->pairing().pairing_open();
  const bool paused = src.node->state().paused();
  const Status st = compute_status(devs.connected, devs.name, pairing_open, paused, static_cast<int>(n_folders),
                                   static_cast<int>(devs.count));
  return {{"connected", devs.connected}, {"pairingOpen", pairing_open}, {"paused", paused},
          {"tone", st.tone},           {"word", st.word},              {"line", st.line},
          {"summary", st.summary}};
}

// The totals add the earlier runs' base while the rates are this run's alone; for example, base_in
// 1000 and total_in 200 show totalIn 1200.
json activity_json(const StateSources& src, const BandwidthFigures& bw) {
  return {{"totalIn", bw.total_in + src.base_in},
          {"totalOut", bw.total_out + src.base_out},
          {"rateIn", bw.rate_in},
          {"rateOut", bw.rate_out}};
}

std::shared_ptr<base::Clock> clock_of(const StateSources& src) {
  return src.clock ? src.clock : base::system_clock();
}

// The head ends with "(" and the closing ")" is added here. If js_value throws, the result is
// nullopt and the caller drops the push.
std::optional<std::string> script(std::string_view head, const json& v) {
  try {
    std::string s(head);
    s += platform::js_value(v);
    s += ")";
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

json device_json(const PairedDevice& d, bool clip_share) {
  return {{"id", d.id.to_string()},
          {"name", d.name},
          {"connected", d.connected},
          {"overLAN", d.over_lan},
          {"relayed", d.relayed},
          {"ip", d.ip},
          {"transport", d.transport},
          {"confirm", d.confirm},
          {"clipShare", clip_share},
          {"paused", d.paused},
          {"version", d.version},
          {"lastBeat", d.last_beat_unix},
          {"rateIn", d.rate_in},
          {"rateOut", d.rate_out},
          {"totalIn", d.total_in},
          {"totalOut", d.total_out}};
}

// A ttl_hours below 1 (zero or negative) is shown as 24, and an empty appearance is shown as
// "auto".
json settings_json(const AppSettings& s) {
  return {{"captureOff", s.capture_off},
          {"shareOff", s.share_off},
          {"imagesOff", s.images_off},
          {"ttlHours", s.ttl_hours < 1 ? int64_t{24} : s.ttl_hours},
          {"appearance", s.appearance.empty() ? std::string("auto") : s.appearance},
          {"hotkey", s.hotkey},
          {"openOnLaunch", s.open_on_launch},
          {"onTopOff", s.on_top_off},
          {"keepConnectedMin", s.keep_connected_min},
          {"localOnly", s.local_only},
          {"autoDetectOff", s.auto_detect_off}};
}

json transfer_json(const TransferProgress& p) {
  return {{"dir", p.dir},   {"done", p.done}, {"name", p.name},  {"ok", p.ok},
          {"peer", p.peer.to_string()}, {"sent", p.sent}, {"total", p.total}};
}

std::string beat_line(const StateSources& src) {
  const auto clock = clock_of(src);
  const auto now = clock->now();
  const size_t seen = src.node->discovery().discovered().size();
  return beat_text(std::chrono::system_clock::to_time_t(now), now - src.model->started_at(), seen);
}

// The folders are counted from this same copy, so the folder rows and the status's folder count
// always agree.
SnapshotParts snapshot_parts(const StateSources& src) {
  SnapshotParts parts;
  // 1. The folders, copied under the model lock.
  const std::vector<Folder> folders = src.model->folders();
  json folder_rows = json::array();
  for (const auto& f : folders)
    folder_rows.push_back({{"id", f.id}, {"name", f.name}, {"path", demo_mask_path(f.path)}, {"rw", f.rw}});

  // 2. The devices, then 3. the status from them.
  const std::vector<PairedDevice> paired = paired_devices(src);
  Devices devs = devices_of(src, paired, true);
  json status = status_json(src, devs, folders.size());

  // 4. The traffic.
  const BandwidthFigures bw = src.node->bandwidth();

  // 5. The rest.
  auto& job = src.node->connect_job();
  json connect = {{"busy", job.busy()}};
  // The error key is present only when the job holds a non-empty error.
  if (std::string err = job.err(); !err.empty()) connect["error"] = std::move(err);

  // Over the paired devices alone, connected or not.
  const bool clip_paused = src.node->state().clipboard_paused();
  // Counts over the paired devices only, so demo devices never change clipState.
  const std::string clip_state =
      clip_effective_state(clip_paused, clip_sharing_count(clip_devices_of(paired), src.model->clip_peers()));

  int64_t history_start = 0;
  if (src.activity) {
    parts.events = src.activity->recent_events();
    history_start = src.activity->history_start();
  }
  // The scripted list replaces the node's whenever it is set.
  const std::vector<PendingConfirm> waiting =
      src.pending ? src.pending() : src.node->pairing().pending_confirmations();

  json& st = parts.state;
  st = json::object();
  st["connect"] = std::move(connect);
  st["code"] = src.model->code();
  st["version"] = std::string(base::kVersion);
  st["status"] = std::move(status);
  st["folders"] = std::move(folder_rows);
  st["devices"] = std::move(devs.rows);
  st["activity"] = activity_json(src, bw);
  // The junk rows travel in parts.junk while the state's list stays [], to be filled by snapshot
  // or spliced in by StateScriptCache::build.
  if (src.junk) parts.junk = src.junk->snapshot();
  st["junk"] = json::array();
  st["startup"] = src.platform ? src.platform->autostart().enabled() : false;
  st["settings"] = settings_json(src.model->settings());
  st["autoDisconnect"] = src.model->auto_deadline_unix();
  // The beat key is left out when the line is empty.
  if (std::string beat = beat_line(src); !beat.empty()) st["beat"] = std::move(beat);
  st["update"] = update_json(src.model->update());
  st["events"] = json::array();
  st["historyStart"] = history_start;
  if (!waiting.empty()) {
    json rows = json::array();
    for (const auto& p : waiting) {
      json row = {{"id", p.id.to_string()}, {"name", p.name}, {"confirm", p.confirm}};
      if (!p.version.empty()) row["version"] = p.version;
      rows.push_back(std::move(row));
    }
    st["pending"] = std::move(rows);
  }
  // The demo key is present only in demo mode.
  if (demo_mode()) st["demo"] = true;
  st["clipPaused"] = clip_paused;
  st["clipState"] = clip_state;
  return parts;
}

// Both snapshot and build encode rows through this function, so their row text is identical.
json junk_row_json(const UiJunk& r) {
  json o = json::object();
  o["id"] = r.id;
  o["kind"] = r.kind;
  o["origin"] = r.origin;
  o["preview"] = r.preview;
  if (!r.thumb.empty()) o["thumb"] = r.thumb;
  o["expires"] = r.expires;
  if (!r.xfer.empty()) o["xfer"] = r.xfer;
  return o;
}

// Fills the two lists that snapshot_parts left empty, giving the same uiState the cached script
// encodes.
json snapshot(const StateSources& src) {
  SnapshotParts parts = snapshot_parts(src);
  json& junk = parts.state["junk"];
  for (const auto& r : parts.junk) junk.push_back(junk_row_json(r));
  json& events = parts.state["events"];
  for (const auto& e : parts.events) events.push_back(event_json(e));
  return std::move(parts.state);
}

std::vector<PairedDevice> paired_devices(const StateSources& src) {
  return src.list_paired ? src.list_paired() : src.node->list_paired();
}

json update_json(const UpdateBanner& b) {
  json o = json::object();
  o["available"] = b.available;
  if (!b.latest.empty()) o["latest"] = b.latest;
  if (!b.notes.empty()) o["notes"] = b.notes;
  if (!b.url.empty()) o["url"] = b.url;
  if (!b.source.empty()) o["source"] = b.source;
  if (b.can_install) o["canInstall"] = true;
  return o;
}

json live_status(const StateSources& src) { return live_status(src, paired_devices(src)); }

// Passes want_rows false, so no device rows are built for a status that needs none.
json live_status(const StateSources& src, const std::vector<PairedDevice>& paired) {
  const size_t n_folders = src.model->folders().size();
  return status_json(src, devices_of(src, paired, false), n_folders);
}

// Only connected paired devices contribute rates; demo devices never appear in devRates.
json live_object(const StateSources& src, const std::vector<PairedDevice>& paired, const BandwidthFigures& bw) {
  json rates = json::array();
  for (const auto& d : paired)
    if (d.connected)
      rates.push_back({{"id", d.id.to_string()},
                       {"rateIn", d.rate_in},
                       {"rateOut", d.rate_out},
                       {"totalIn", d.total_in},
                       {"totalOut", d.total_out}});
  json live = json::object();
  live["activity"] = activity_json(src, bw);
  live["beat"] = beat_line(src);
  // The value is null rather than [] when no device is connected, unlike the state's lists.
  live["devRates"] = rates.empty() ? json(nullptr) : std::move(rates);
  live["status"] = live_status(src, paired);
  return live;
}

// Each script checks for the page function before calling it, so a page that has not defined it
// yet ignores the call.
std::optional<std::string> state_script(const json& state) {
  return script("window.qxOnState && window.qxOnState(", state);
}
std::optional<std::string> live_script(const json& live) { return script("window.qxLive && window.qxLive(", live); }
std::optional<std::string> transfer_script(const json& progress) {
  return script("window.qxTransfer && window.qxTransfer(", progress);
}

namespace {

// Whether a text stands in JSON as it is: printable ASCII but '"' and '\\'.
// No early end, so that the loop runs many bytes at a time.
bool plain_json_text(std::string_view s) {
  // The bits are OR-ed with no branch; an empty string counts as plain. Any byte at or above 0x7f,
  // including every UTF-8 multibyte sequence, fails the check and is left to js_value.
  unsigned bad = 0;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    bad |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c >= 0x7f) | static_cast<unsigned>(c == '"') |
           static_cast<unsigned>(c == '\\');
  }
  return bad == 0;
}

// Equal events give equal hashes; unequal events can still collide, which is why build compares
// whole events before reusing any text.
size_t event_hash(const ActivityEvent& e) {
  size_t h = std::hash<int64_t>()(e.time);
  for (const std::string* f : {&e.kind, &e.peer, &e.name, &e.text, &e.category})
    h = h * 1'000'003 ^ std::hash<std::string>()(*f);
  return h * 1'000'003 ^ std::hash<int64_t>()(e.file_count);
}

}  // namespace

// Writes the uiState object key by key, reusing text where possible, and returns nullopt on any
// encoding exception. Each build runs on the window thread through run_state_push.
std::optional<StateScriptCache::Built> StateScriptCache::build(const StateSources& src) {
  SnapshotParts parts = snapshot_parts(src);
  Built out;
  try {
    // The junk rows, each encoded without its thumbnail, which goes into the
    // script straight from the row when it needs no escape (a data URI).
    struct RowText {
      std::string before, after;
      const std::string* thumb = nullptr;
    };
    std::vector<RowText> rows(parts.junk.size());
    size_t size = 0;
    for (size_t i = 0; i < parts.junk.size(); ++i) {
      UiJunk& r = parts.junk[i];
      RowText& t = rows[i];
      // The thumbnail is swapped for "~" so the encoded row contains a known marker; a plain
      // thumbnail would encode to itself, so splicing it in raw gives the same text.
      if (!r.thumb.empty() && plain_json_text(r.thumb)) {
        std::string thumb = std::move(r.thumb);
        r.thumb = "~";  // a stand-in for the value; in any other string it would be escaped
        std::string text = platform::js_value(junk_row_json(r));
        r.thumb = std::move(thumb);
        static constexpr std::string_view kThumb = "\"thumb\":\"~\"";
        const size_t key = text.find(kThumb);
        if (key != std::string::npos) {
          // kThumb is 11 characters, so key+9 is the position of '~'. before keeps the text
          // through the opening quote, and after starts at the closing quote.
          const size_t at = key + kThumb.size() - 2;
          t.before = text.substr(0, at);
          t.after = text.substr(at + 1);
          t.thumb = &r.thumb;
        }
      }
      // When the thumbnail is not plain, or the marker is not found, the whole row is encoded
      // normally.
      if (!t.thumb) t.before = platform::js_value(junk_row_json(r));
      // The sizes only feed the reserve below, so they never change the output; the extra 1 allows
      // for a separating comma.
      size += t.before.size() + t.after.size() + (t.thumb ? t.thumb->size() : 0) + 1;
    }
    // The events: the kept text of an equal event, else a new one.
    std::unordered_multimap<size_t, EventText> events;
    std::vector<const std::string*> event_texts;
    event_texts.reserve(parts.events.size());
    for (auto& e : parts.events) {
      const size_t h = event_hash(e);
      const std::string* text = nullptr;
      auto [nb, ne] = events.equal_range(h);
      // An event repeated within this build first reuses the text it already produced in this
      // build.
      for (auto it = nb; it != ne && !text; ++it)
        if (it->second.event == e) text = &it->second.text;
      if (!text) {
        auto [ob, oe] = events_.equal_range(h);
        for (auto it = ob; it != oe; ++it)
          if (it->second.event == e) {
            // The kept text is moved into this build's map and erased from the old one; the loop
            // breaks because the iterator is now invalid.
            text = &events.emplace(h, std::move(it->second))->second.text;
            events_.erase(it);
            break;
          }
      }
      // An event found in neither map is encoded afresh.
      if (!text) text = &events.emplace(h, EventText{e, platform::js_value(event_json(e))})->second.text;
      event_texts.push_back(text);
      size += text->size() + 1;
    }

    // The object, key by key in its order, the lists from their texts.
    static constexpr std::string_view kHead = "window.qxOnState && window.qxOnState(";
    // Keys are kept in the state's own iteration order, so the output follows the order snapshot
    // would produce.
    std::vector<std::pair<std::string, int>> keys;  // a key's text; 1: the junk list follows, 2: the events
    for (auto it = parts.state.begin(); it != parts.state.end(); ++it) {
      // The key is encoded with js_value as well, so any escaping matches state_script.
      std::string head = platform::js_value(json(it.key())) + ":";
      if (it.key() == "junk" || it.key() == "events") {
        keys.emplace_back(std::move(head), it.key() == "junk" ? 1 : 2);
      } else {
        head += platform::js_value(it.value());
        keys.emplace_back(std::move(head), 0);
      }
      size += keys.back().first.size() + 2;
    }
    std::string& s = out.script;
    s.reserve(kHead.size() + size + 4);
    s += kHead;
    s += '{';
    bool first_key = true;
    for (const auto& [head, list] : keys) {
      if (!first_key) s += ',';
      first_key = false;
      s += head;
      if (list == 0) continue;
      s += '[';
      if (list == 1) {
        for (size_t i = 0; i < rows.size(); ++i) {
          if (i) s += ',';
          s += rows[i].before;
          if (rows[i].thumb) s += *rows[i].thumb;
          s += rows[i].after;
        }
      } else {
        for (size_t i = 0; i < event_texts.size(); ++i) {
          if (i) s += ',';
          s += *event_texts[i];
        }
      }
      s += ']';
    }
    // Closes both the object and the function call.
    s += "})";
    // Texts the last build held but this build did not use are dropped here, and only after a
    // build that succeeds.
    events_ = std::move(events);
  } catch (const std::exception&) {
    // After a failed build nothing is kept, so the next build encodes every event afresh.
    events_.clear();
    return std::nullopt;
  }
  // These are moved out only after the script is finished, because the loop above still reads
  // them.
  out.status = std::move(parts.state["status"]);
  out.activity = std::move(parts.state["activity"]);
  return out;
}

// The first line is a fixed title. Missing rates count as 0, and the limit is strict: a connected
// state with rateIn 2048 gets " · transferring", while one with exactly 1024 does not.
std::string tray_tooltip(const json& status, const json& activity) {
  std::string tip = "QX Tarnel\n" + status.value("line", std::string());
  const bool busy = activity.value("rateIn", 0.0) > 1024 || activity.value("rateOut", 0.0) > 1024;
  if (status.value("connected", false) && busy) tip += " · transferring";
  return tip;
}

}  // namespace tarnel::app
