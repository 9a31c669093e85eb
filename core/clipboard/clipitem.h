// One clipboard exchange and the files inside it, and their JSON form, which
// is what the clipboard stream carries:
//
//   {"kind":"files","files":[{"name":"a.txt","isDir":false,"data":"aGk="},
//    {"name":"big.iso","isDir":false,"id":"3f2a…","size":734003200}],
//    "from":"Studio Mac","cid":"0a1b2c3d4e5f","unix":1765890000}
//
// Keys are written in that order, "kind", "name" and "isDir" always, the
// others only when not empty (or 0); byte strings are padded standard
// base64. On reading, keys match without regard to case and unknown keys are
// ignored. The sender's peer id is set on receipt and never written.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/jsonx.h"
#include "base/result.h"

namespace tarnel {

// An item whose encoded size bound is above this goes as a shadow, its bytes
// offered for fetching instead of carried inline (63 MiB).
inline constexpr int64_t kInlineLimit = 66'060'288;

// One file or folder of a "files" item: its bytes inline (a folder's as a zip
// archive), or an offer id and a size for a shadow reference fetched on
// demand.
struct ClipFile {
  std::string name;      // "name", without a path
  bool is_dir = false;   // "isDir"
  base::Bytes data;      // "data"
  std::string offer_id;  // "id"
  int64_t size = 0;      // "size": of the offered file
  bool operator==(const ClipFile&) const = default;
};

struct ClipboardItem {
  std::string kind;  // "text", "image" or "files"
  std::string text;
  base::Bytes data;  // image bytes
  std::vector<ClipFile> files;
  std::string from;     // the sender's device name
  std::string corr_id;  // "cid"
  int64_t unix_time = 0;  // "unix": the sender's time stamp, passed on unread
  std::string from_peer;  // base58 id of the sending peer, set on receipt

  // The raw payload: text, data, and each file's name and data.
  int64_t size() const;
  // An upper estimate of the encoded frame.
  int64_t encoded_size_bound() const;
  bool fits_inline() const { return encoded_size_bound() <= kInlineLimit; }
  // Gives the item a new correlation id when it has none.
  void ensure_corr_id();
  bool operator==(const ClipboardItem&) const = default;
};

// Each entry of a files list becomes a ClipFile of about a hundred bytes
// when it is read: a frame may hold no more entries than one per this many
// of its bytes, the length of the shortest entry a sender that writes "name"
// and "isDir" makes ({"name":"","isDir":true}), so that no item read outgrows
// its frame more than a few times; a short frame may always hold a few.
inline constexpr size_t kClipFileEntryMin = 24;
inline constexpr size_t kClipFilesAlways = 1024;
inline size_t max_clip_files(size_t frame_len) { return std::max(frame_len / kClipFileEntryMin, kClipFilesAlways); }
inline const base::Error errClipTooManyFiles =
    base::Error::sentinel("clipboard frame holds more files than its length allows");

base::json to_json(const ClipFile& f);
base::json to_json(const ClipboardItem& item);
// The frame's body, byte for byte as the JSON above.
std::string encode_clip_item(const ClipboardItem& item);

// Takes the document apart: its byte strings are decoded straight into the
// item and its texts moved, so a 64 MiB item is not copied on the way. null
// reads as an empty item; anything else but an object fails, as does a key of
// the wrong type or bad base64.
base::Result<ClipboardItem> clip_item_from(base::json&& j);
// The body as decode_clip_item reads it, without building the document:
// the frame as this node writes it is read straight (decode_plain_clip_item),
// any other from the parser's events, passing over unknown members unbuilt;
// the JSON depth bound applies, and a files list longer than the frame's
// length allows fails with errClipTooManyFiles.
base::Result<ClipboardItem> decode_clip_item(std::string_view body);
// The same for a body the caller gives up: it is let go once read, before the
// byte strings are decoded, so a large item is held at most about twice.
base::Result<ClipboardItem> decode_clip_body(std::string&& body);
// The frame as this node writes it (no white space, keys as written, each
// once, plain ASCII strings, integers that fit), read straight from the body
// as decode_clip_item would read it; nullopt for anything else.
std::optional<base::Result<ClipboardItem>> decode_plain_clip_item(std::string_view body);

// What the item is called in progress and on screen: a single file's name,
// "files" or "3 items", "an image", else "text".
std::string clip_label(const ClipboardItem& item);
// The item in log lines, never its content: "kind=files count=2 size=<16K
// id=…" or "kind=text size=<1K id=…".
std::string clip_key(const ClipboardItem& item);

}  // namespace tarnel
