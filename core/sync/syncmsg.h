// The frames of folder sync, share grants, partner locks and update notices.
// All travel as the length-prefixed JSON frame (core/wire/frame.h). A sync
// stream carries sync frames; a "push" frame is followed by exactly "size"
// bytes of file content, written raw:
//
//   {"t":"manifest-req","root":"/Users/me/Docs","excl":["*.tmp"],"clock":1700000000}
//   {"t":"manifest","entries":[{"rel":"a/b.txt","size":3,"mtime":1699999000}],"more":true,"clock":1700000000}
//   {"t":"push","root":"/Users/me/Docs","rel":"a/b.txt","size":3,"mtime":1699999000}  then 3 bytes
//   {"t":"delete","root":"/Users/me/Docs","rel":"old.txt"}
//   {"t":"bye"}  answered  {"t":"done"}
//   {"t":"lock-acquire","payload":{"pairId":"p1","rel":"a/b.txt","by":"Anna"}}  answered  {"t":"share-ack"}
//
// An update stream carries one frame and no answer:
//
//   {"latest":"1.4.0","current":"1.3.2","notes":"…","url":"https://…"}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonx.h"
#include "base/result.h"

namespace tarnel {

inline constexpr std::string_view kSyncManifestReq = "manifest-req";
inline constexpr std::string_view kSyncManifest = "manifest";
inline constexpr std::string_view kSyncPush = "push";
inline constexpr std::string_view kSyncDelete = "delete";
inline constexpr std::string_view kSyncBye = "bye";
inline constexpr std::string_view kSyncDone = "done";
inline constexpr std::string_view kLockAcquire = "lock-acquire";
inline constexpr std::string_view kLockRelease = "lock-release";
inline constexpr std::string_view kShareRequest = "share-request";
inline constexpr std::string_view kShareResult = "share-result";
inline constexpr std::string_view kShareAck = "share-ack";

struct SyncManifestEntry {
  std::string rel;  // "/"-separated, relative to the root
  int64_t size = 0;
  int64_t mtime = 0;  // Unix seconds
  std::string hash;   // left out when empty
  bool operator==(const SyncManifestEntry&) const = default;
};

// One sync frame. Every key but "t" is left out when empty, zero or false.
struct SyncCtl {
  std::string type;
  std::string root;
  std::vector<std::string> excludes;
  std::vector<SyncManifestEntry> entries;
  bool more = false;
  std::string rel;
  int64_t size = 0;
  int64_t mtime = 0;
  int64_t clock = 0;
  base::json payload;  // raw JSON; null when absent
};

// A frame of the kind, every other field empty.
SyncCtl sync_ctl(std::string_view type);
base::json sync_ctl_json(const SyncCtl& c);
base::Result<SyncCtl> sync_ctl_from(const base::json& j);

struct UpdateNotice {
  std::string latest;   // always written
  std::string current;  // the rest left out when empty
  std::string notes;
  std::string url;
  bool operator==(const UpdateNotice&) const = default;
};

base::json update_notice_json(const UpdateNotice& n);
base::Result<UpdateNotice> update_notice_from(const base::json& j);

// Asks the other device to accept a folder-sync share; every key written.
struct ShareRequest {
  std::string pair_id;
  std::string from_name;
  std::string source_root;
  std::string name;
  int64_t size_bytes = 0;
  int file_count = 0;
  std::string direction;
  std::vector<std::string> excludes;  // null when none
  bool propagate_deletes = false;
  int64_t created_unix = 0;
  bool operator==(const ShareRequest&) const = default;
};

base::json share_request_json(const ShareRequest& r);
base::Result<ShareRequest> share_request_from(const base::json& j);

struct ShareResult {
  std::string pair_id;  // always written
  bool granted = false;  // always written
  std::string bound_root;  // the rest left out when empty
  std::string direction;
  std::string by_name;
  bool operator==(const ShareResult&) const = default;
};

base::json share_result_json(const ShareResult& r);
base::Result<ShareResult> share_result_from(const base::json& j);

// A partner lock on one file of a pair; every key written.
struct LockMsg {
  std::string pair_id;
  std::string rel;
  std::string by;
  bool operator==(const LockMsg&) const = default;
};

base::json lock_msg_json(const LockMsg& m);
base::Result<LockMsg> lock_msg_from(const base::json& j);

}  // namespace tarnel
