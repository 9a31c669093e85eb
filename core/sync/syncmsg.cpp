/*
 * Turns each sync-stream message type into a JSON object and parses it back, one encoder and one
 * parser per type. Every encoder always writes a fixed set of keys and leaves the rest out when
 * empty, zero or false. Every parser first requires an object, then reads each field through the
 * base getters, returning the first error it meets. SyncCtl is the general frame whose "t" value
 * names its kind; the share, lock and update types are flat records.
 */
#include "core/sync/syncmsg.h"

namespace tarnel {

using base::Error;
using base::json;
using base::Result;

namespace {

// A default Error means success, so callers test `if (auto e = need_object(j))` and return only
// when a message was set.
Error need_object(const json& j) {
  if (!j.is_object()) return Error::make("expected a JSON object");
  return Error();
}

}  // namespace

// Only the type is set; every other field keeps its default, so sync_ctl_json writes just {"t":
// type} until fields are filled.
SyncCtl sync_ctl(std::string_view type) {
  SyncCtl c;
  c.type = std::string(type);
  return c;
}

json sync_ctl_json(const SyncCtl& c) {
  // "t" is the only key written unconditionally.
  json j{{"t", c.type}};
  if (!c.root.empty()) j["root"] = c.root;
  if (!c.excludes.empty()) j["excl"] = c.excludes;
  // Each entry becomes an object with rel, size and mtime always present and hash only when
  // non-empty.
  if (!c.entries.empty()) {
    json a = json::array();
    for (const auto& e : c.entries) {
      json o{{"rel", e.rel}, {"size", e.size}, {"mtime", e.mtime}};
      if (!e.hash.empty()) o["hash"] = e.hash;
      a.push_back(std::move(o));
    }
    j["entries"] = std::move(a);
  }
  if (c.more) j["more"] = true;
  if (!c.rel.empty()) j["rel"] = c.rel;
  // Zero counts as absent, so a push of an empty file carries no "size" key; a parser reading size
  // back as 0 gives the same frame.
  if (c.size != 0) j["size"] = c.size;
  if (c.mtime != 0) j["mtime"] = c.mtime;
  if (c.clock != 0) j["clock"] = c.clock;
  // Any non-null payload is copied as raw JSON, whatever its shape.
  if (!c.payload.is_null()) j["payload"] = c.payload;
  return j;
}

Result<SyncCtl> sync_ctl_from(const json& j) {
  if (auto e = need_object(j)) return e;
  SyncCtl c;
  // Each getter returns a Result; the first failing one ends the parse with its error, and later
  // fields are not read.
  auto t = base::get_string_ci(j, "t");
  if (!t) return t.error();
  c.type = std::move(*t);
  auto root = base::get_string_ci(j, "root");
  if (!root) return root.error();
  c.root = std::move(*root);
  auto excl = base::get_strings_ci(j, "excl");
  if (!excl) return excl.error();
  c.excludes = std::move(*excl);
  // An absent or null "entries" leaves the list empty; a present non-array, or any non-object
  // element, rejects the whole frame.
  if (const json* es = base::find_ci(j, "entries"); es && !es->is_null()) {
    if (!es->is_array()) return Error::make("entries: expected an array");
    for (const auto& x : *es) {
      if (!x.is_object()) return Error::make("entries: expected objects");
      SyncManifestEntry e;
      auto rel = base::get_string_ci(x, "rel");
      // All four fields are fetched before any check, and errors are reported in the order rel,
      // size, mtime, hash.
      auto size = base::get_int_ci(x, "size");
      auto mtime = base::get_int_ci(x, "mtime");
      auto hash = base::get_string_ci(x, "hash");
      if (!rel) return rel.error();
      if (!size) return size.error();
      if (!mtime) return mtime.error();
      if (!hash) return hash.error();
      // The braced initializer follows the member order of SyncManifestEntry: rel, size, mtime,
      // hash.
      c.entries.push_back({std::move(*rel), *size, *mtime, std::move(*hash)});
    }
  }
  auto more = base::get_bool_ci(j, "more");
  if (!more) return more.error();
  c.more = *more;
  auto rel = base::get_string_ci(j, "rel");
  if (!rel) return rel.error();
  c.rel = std::move(*rel);
  auto size = base::get_int_ci(j, "size");
  auto mtime = base::get_int_ci(j, "mtime");
  auto clock = base::get_int_ci(j, "clock");
  if (!size) return size.error();
  if (!mtime) return mtime.error();
  if (!clock) return clock.error();
  c.size = *size;
  c.mtime = *mtime;
  c.clock = *clock;
  // A "payload" key that is present is copied even when it holds null.
  if (const json* p = base::find_ci(j, "payload")) c.payload = *p;
  return c;
}

json update_notice_json(const UpdateNotice& n) {
  json j{{"latest", n.latest}};
  if (!n.current.empty()) j["current"] = n.current;
  if (!n.notes.empty()) j["notes"] = n.notes;
  if (!n.url.empty()) j["url"] = n.url;
  return j;
}

Result<UpdateNotice> update_notice_from(const json& j) {
  if (auto e = need_object(j)) return e;
  UpdateNotice n;
  // Each pair maps a key to a pointer into n, so one loop fills all four string fields; the first
  // key whose read fails ends the parse.
  for (auto [key, out] : {std::pair{"latest", &n.latest}, std::pair{"current", &n.current},
                          std::pair{"notes", &n.notes}, std::pair{"url", &n.url}}) {
    auto v = base::get_string_ci(j, key);
    if (!v) return v.error();
    *out = std::move(*v);
  }
  return n;
}

json share_request_json(const ShareRequest& r) {
  // Every key is written, and excludes goes through json_list_or_null rather than being written as
  // a plain list.
  return json{{"pairId", r.pair_id},
              {"fromName", r.from_name},
              {"sourceRoot", r.source_root},
              {"name", r.name},
              {"sizeBytes", r.size_bytes},
              {"fileCount", r.file_count},
              {"direction", r.direction},
              {"excludes", base::json_list_or_null(r.excludes)},
              {"propagateDeletes", r.propagate_deletes},
              {"createdUnix", r.created_unix}};
}

Result<ShareRequest> share_request_from(const json& j) {
  if (auto e = need_object(j)) return e;
  ShareRequest r;
  for (auto [key, out] : {std::pair{"pairId", &r.pair_id}, std::pair{"fromName", &r.from_name},
                          std::pair{"sourceRoot", &r.source_root}, std::pair{"name", &r.name},
                          std::pair{"direction", &r.direction}}) {
    auto v = base::get_string_ci(j, key);
    if (!v) return v.error();
    *out = std::move(*v);
  }
  auto size = base::get_int_ci(j, "sizeBytes");
  auto count = base::get_int_ci(j, "fileCount");
  auto created = base::get_int_ci(j, "createdUnix");
  auto excl = base::get_strings_ci(j, "excludes");
  auto del = base::get_bool_ci(j, "propagateDeletes");
  if (!size) return size.error();
  if (!count) return count.error();
  if (!created) return created.error();
  if (!excl) return excl.error();
  if (!del) return del.error();
  // file_count is an int, so the 64-bit value is range-checked before narrowing; for example
  // fileCount 3000000000 exceeds INT32_MAX and is rejected instead of wrapping.
  if (*count < INT32_MIN || *count > INT32_MAX) return Error::make("fileCount: out of range");
  r.size_bytes = *size;
  r.file_count = static_cast<int>(*count);
  r.created_unix = *created;
  r.excludes = std::move(*excl);
  r.propagate_deletes = *del;
  return r;
}

json share_result_json(const ShareResult& r) {
  json j{{"pairId", r.pair_id}, {"granted", r.granted}};
  if (!r.bound_root.empty()) j["boundRoot"] = r.bound_root;
  if (!r.direction.empty()) j["direction"] = r.direction;
  if (!r.by_name.empty()) j["byName"] = r.by_name;
  return j;
}

Result<ShareResult> share_result_from(const json& j) {
  if (auto e = need_object(j)) return e;
  ShareResult r;
  // The string fields are read before "granted", so a bad string field is reported ahead of a bad
  // "granted".
  for (auto [key, out] : {std::pair{"pairId", &r.pair_id}, std::pair{"boundRoot", &r.bound_root},
                          std::pair{"direction", &r.direction}, std::pair{"byName", &r.by_name}}) {
    auto v = base::get_string_ci(j, key);
    if (!v) return v.error();
    *out = std::move(*v);
  }
  auto g = base::get_bool_ci(j, "granted");
  if (!g) return g.error();
  r.granted = *g;
  return r;
}

json lock_msg_json(const LockMsg& m) { return json{{"pairId", m.pair_id}, {"rel", m.rel}, {"by", m.by}}; }

Result<LockMsg> lock_msg_from(const json& j) {
  if (auto e = need_object(j)) return e;
  LockMsg m;
  // All three keys are read as strings, matching the encoder above, which writes each of them
  // every time.
  for (auto [key, out] : {std::pair{"pairId", &m.pair_id}, std::pair{"rel", &m.rel}, std::pair{"by", &m.by}}) {
    auto v = base::get_string_ci(j, key);
    if (!v) return v.error();
    *out = std::move(*v);
  }
  return m;
}

}  // namespace tarnel
