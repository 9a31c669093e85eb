/*
 * Converts AppState to and from the state file's JSON text. encode_state builds the object key by
 * key, so the file keeps a fixed key order. decode_state reads each field through case-insensitive
 * lookups and returns the first error in a fixed order. AppState::save writes an encoded copy, and
 * load_state either decodes the file, gives defaults when it is absent, or renames a file it
 * cannot read or decode to the damaged name and reports it.
 */
#include "app/model/state_file.h"

#include <fmt/format.h>

#include "base/jsonx.h"
#include "base/statefile.h"
#include "os/os.h"

namespace tarnel::app {

namespace fs = std::filesystem;
using base::json;

namespace {

json settings_json(const AppSettings& s) {
  // The order of these assignments is the order of the keys in the written file.
  json j = json::object();
  j["captureOff"] = s.capture_off;
  j["shareOff"] = s.share_off;
  j["imagesOff"] = s.images_off;
  j["ttlHours"] = s.ttl_hours;
  j["appearance"] = s.appearance;
  j["hotkey"] = s.hotkey;
  j["openOnLaunch"] = s.open_on_launch;
  j["onTopOff"] = s.on_top_off;
  j["keepConnectedMin"] = s.keep_connected_min;
  j["localOnly"] = s.local_only;
  j["autoDetectOff"] = s.auto_detect_off;
  return j;
}

// A member that must be an object (or missing or null, which read as empty).
base::Result<json> object_ci(const json& obj, std::string_view key) {
  const json* v = base::find_ci(obj, key);
  // A missing or null member gives an empty object, so the settings are then decoded from an empty
  // object.
  if (!v || v->is_null()) return json::object();
  if (!v->is_object()) return base::Error::make(fmt::format("json: field {} is not an object", key));
  return *v;
}

base::Result<AppSettings> decode_settings(const json& j) {
  AppSettings s;
  auto flag = [&](std::string_view key, bool& out) -> base::Error {
    auto v = base::get_bool_ci(j, key);
    if (!v) return v.error();
    out = *v;
    return {};
  };
  auto number = [&](std::string_view key, int64_t& out) -> base::Error {
    auto v = base::get_int_ci(j, key);
    if (!v) return v.error();
    out = *v;
    return {};
  };
  auto text = [&](std::string_view key, std::string& out) -> base::Error {
    auto v = base::get_string_ci(j, key);
    if (!v) return v.error();
    out = std::move(*v);
    return {};
  };
  // All eleven reads run while this list is built, so the loop only picks the first failure in
  // this order.
  for (auto err : {flag("captureOff", s.capture_off), flag("shareOff", s.share_off),
                   flag("imagesOff", s.images_off), number("ttlHours", s.ttl_hours),
                   text("appearance", s.appearance), text("hotkey", s.hotkey),
                   flag("openOnLaunch", s.open_on_launch), flag("onTopOff", s.on_top_off),
                   number("keepConnectedMin", s.keep_connected_min), flag("localOnly", s.local_only),
                   flag("autoDetectOff", s.auto_detect_off)})
    if (err) return err;
  return s;
}

base::Result<std::vector<PersistedFolder>> decode_folders(const json& obj) {
  std::vector<PersistedFolder> out;
  const json* v = base::find_ci(obj, "folders");
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return base::Error::make("json: field folders is not a list");
  for (const auto& e : *v) {
    PersistedFolder f;
    // A null entry keeps a default folder: empty name and path, rw false.
    if (!e.is_null()) {
      if (!e.is_object()) return base::Error::make("json: a folder is not an object");
      auto name = base::get_string_ci(e, "name");
      auto path = base::get_string_ci(e, "path");
      auto rw = base::get_bool_ci(e, "rw");
      if (!name) return name.error();
      if (!path) return path.error();
      if (!rw) return rw.error();
      f = PersistedFolder{std::move(*name), std::move(*path), *rw};
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

fs::path state_path(const fs::path& state_dir) { return state_dir / std::string(kStateFile); }

std::string encode_state(const AppState& st) {
  json j = json::object();
  j["version"] = st.version;
  j["code"] = st.code;
  j["paused"] = st.paused;
  // Pushing onto null turns it into a list only when there is a folder, so an empty list is
  // written as null, like clipPeers.
  json folders = nullptr;
  for (const auto& f : st.folders) {
    json o = json::object();
    o["name"] = f.name;
    o["path"] = f.path;
    o["rw"] = f.rw;
    folders.push_back(std::move(o));
  }
  j["folders"] = std::move(folders);
  j["bytesIn"] = st.bytes_in;
  j["bytesOut"] = st.bytes_out;
  j["clipPeers"] = base::json_list_or_null(st.clip_peers);
  j["settings"] = settings_json(st.settings);
  if (st.clip_paused) j["clipPaused"] = true;
  return base::dump_json(j, 2);
}

base::Result<AppState> decode_state(std::string_view text) {
  auto doc = base::parse_json(text);
  if (!doc) return doc.error();
  AppState st;
  if (doc->is_null()) return st;  // "null" holds nothing, as an empty object
  if (!doc->is_object()) return base::Error::make("json: the state is not an object");
  const json& j = *doc;
  // Every field is fetched before any is checked. The error returned is therefore the first
  // failing field in the order below, not the first one in the text.
  auto version = base::get_int_ci(j, "version");
  auto code = base::get_string_ci(j, "code");
  auto paused = base::get_bool_ci(j, "paused");
  auto folders = decode_folders(j);
  auto in = base::get_int_ci(j, "bytesIn");
  auto out = base::get_int_ci(j, "bytesOut");
  auto peers = base::get_strings_ci(j, "clipPeers");
  auto settings_obj = object_ci(j, "settings");
  auto clip_paused = base::get_bool_ci(j, "clipPaused");
  if (!version) return version.error();
  if (!code) return code.error();
  if (!paused) return paused.error();
  if (!folders) return folders.error();
  if (!in) return in.error();
  if (!out) return out.error();
  if (!peers) return peers.error();
  if (!settings_obj) return settings_obj.error();
  if (!clip_paused) return clip_paused.error();
  // The settings are decoded only once the member has been found to be an object, missing or null.
  auto settings = decode_settings(*settings_obj);
  if (!settings) return settings.error();
  st.version = *version;
  st.code = std::move(*code);
  st.paused = *paused;
  st.folders = std::move(*folders);
  st.bytes_in = *in;
  st.bytes_out = *out;
  st.clip_peers = std::move(*peers);
  st.settings = std::move(*settings);
  st.clip_paused = *clip_paused;
  return st;
}

base::Error AppState::save(const fs::path& path) const {
  // The copy carries version 1, so this object itself stays as it was.
  AppState copy = *this;
  copy.version = 1;
  return base::write_private_atomic(path, base::as_bytes(encode_state(copy)), base::TempStyle::kSibling);
}

LoadedState load_state(const fs::path& state_dir) {
  const fs::path file = state_path(state_dir);
  auto data = base::read_file(file);
  // Only a file that does not exist gives plain defaults with no report. Any other read error goes
  // the damaged way below.
  if (!data && base::is(data.error(), base::errNotExist)) return {};
  LoadedState out;
  base::Error why = data.error();
  if (data) {
    auto st = decode_state(base::as_text(*data));
    if (st) {
      out.state = std::move(*st);
      return out;
    }
    why = st.error();
  }
  // Kept beside it before anything overwrites it; the program goes on from
  // the defaults either way.
  const fs::path kept = state_dir / std::string(kDamagedStateFile);
  // On a failed rename, the report carries both the read or decode error and the rename error.
  if (auto err = os::rename_replace(file, kept))
    out.damaged = base::Error::wrapped(
        fmt::format("{} is damaged ({}) and could not be kept as {} ({}); starting from defaults", kStateFile,
                    why.message(), kDamagedStateFile, err.message()),
        errStateDamaged);
  else
    out.damaged = base::Error::wrapped(
        fmt::format("{} is damaged ({}); kept it as {} and started from defaults", kStateFile, why.message(),
                    kDamagedStateFile),
        errStateDamaged);
  // When the file was damaged, state is still the default AppState.
  return out;
}

}  // namespace tarnel::app
