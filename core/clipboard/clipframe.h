// The clipboard frame's body made while it is written and read while it
// arrives, so that encoding, the transfer and decoding overlap and no second
// whole copy of a large item is held on either side.
//
// ClipBody is the body of an item as a list of pieces of the item itself:
// the JSON around the fields, the texts as they are (or escaped by the JSON
// library when they need it) and the byte strings, base64-encoded only when
// their part of the body is asked for. Its length is known before a byte of
// it is made, and its bytes are those of encode_clip_item.
//
// ClipFrameReader takes the body in pieces of any length. A body in the
// plain form (as this node and the usual senders write it; see
// decode_plain_clip_item) is read as it comes, its byte strings decoded
// straight into the item (an image's bytes of 8 MiB or more with their
// pages faulted in a few MiB ahead on a thread of its own, PageAhead); a
// body that leaves that form at any point is given, rebuilt byte for byte,
// to the whole-body reader (decode_clip_body) once its last piece is in.
// Either way the result is the item, or the first error, that
// decode_clip_item gives for the whole body.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "core/clipboard/clipitem.h"

namespace tarnel {

class ClipBody {
 public:
  // The item must outlive the body and not change while it is used.
  explicit ClipBody(const ClipboardItem& item);
  size_t size() const { return size_; }
  // Copies the n bytes from offset at; quickest when asked in order.
  void copy(size_t at, char* out, size_t n) const;
  std::string str() const;

 private:
  enum class Kind { literal, view, base64 };
  struct Seg {
    size_t start = 0, len = 0;
    Kind kind = Kind::literal;
    size_t lit = 0;  // offset in lits_
    std::string_view text;
    base::BytesView bytes;
  };
  void literal(std::string_view s);
  void string(std::string_view s);
  void bytes(base::BytesView b);
  void add(Seg s);

  std::string lits_;
  std::vector<Seg> segs_;
  size_t size_ = 0;
  mutable size_t hint_ = 0;  // the segment the last copy ended in
};

// Faults in a large new buffer's pages a few MiB ahead of where it is being
// filled, on a thread of its own (os::prefault_pages), so that the kernel's
// zeroing of fresh pages, most of what filling new memory costs, runs beside
// the filling instead of inside it; never more than that far ahead, so pages
// the filling does not reach stay untouched. Stopped and joined by stop()
// or its end.
class PageAhead {
 public:
  PageAhead() = default;
  PageAhead(const PageAhead&) = delete;
  PageAhead& operator=(const PageAhead&) = delete;
  ~PageAhead() { stop(); }
  // [p, p + n): the buffer's part still to be filled, which stays where it is
  // until stop().
  void start(uint8_t* p, size_t n);
  // Filled up to p + filled.
  void filled(size_t filled);
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  static constexpr size_t kStep = 2 << 20;
  static constexpr size_t kLead = 8 << 20;  // how far ahead of the filling
  static constexpr size_t kStop = SIZE_MAX;
  std::thread thread_;
  std::atomic<size_t> until_{0};  // fault up to p + until_; kStop: end
  size_t told_ = 0;               // the last until_ given
  size_t n_ = 0;
};

class ClipFrameReader {
 public:
  // frame_len: the whole body's length, which the pieces add up to.
  explicit ClipFrameReader(size_t frame_len);
  void feed(std::string_view piece);
  // After the last piece.
  base::Result<ClipboardItem> finish();

 private:
  // Where the reader is in the plain form.
  enum class At {
    start,        // before the item's "{"
    key_or_end,   // after "{": a key or "}"
    key,          // after ",": a key
    in_key,       // inside a key's quotes
    colon,        // after a key
    value,        // after the colon
    in_string,    // inside a value's quotes
    in_number,
    in_bool,
    after_value,  // "," or the close of the object or list
    entry_or_end, // after the files list's "[": an entry or "]"
    entry,        // after "," in the files list: an entry
    done,         // after the item's "}": nothing may follow
  };
  // The fields of the item (root) and of an entry.
  enum Field { kind, text, data, files, from, cid, unix_time, name, is_dir, file_data, id, size, none };

  // A string value in the body: where its text goes in the rebuilt body and
  // which field holds it; a byte string that failed to decode keeps its text.
  struct Hole {
    size_t at = 0;
    Field field = none;
    size_t entry = 0;
    bool failed = false;
    std::string raw;
  };

  size_t step(std::string_view s);  // the plain reading of s; what it took
  void give_up(std::string_view rest);
  bool key_done();
  bool value_start(char c);
  bool value_done();
  size_t string_piece(std::string_view s);
  void fail_bytes(Hole& h);
  std::string* text_of(Field f, size_t entry);
  base::Bytes* bytes_of(Field f, size_t entry);

  const size_t frame_len_, max_files_;
  size_t got_ = 0;  // bytes fed
  enum class Mode { plain, whole, decided } mode_ = Mode::plain;
  At at_ = At::start;
  bool in_list_ = false;     // in the files list
  bool in_entry_ = false;    // in one of its entries
  Field field_ = none;       // the value being read
  unsigned seen_ = 0;        // fields of the item met
  unsigned entry_seen_ = 0;  // fields of the entry met
  std::string tok_;          // a key, number or literal being read
  std::string kept_;         // the body read so far, but for the string values
  std::vector<Hole> holes_;
  base::Base64Decoder dec_;  // of the byte string being read
  bool bad_bytes_ = false;   // a byte string failed to decode
  ClipboardItem item_;
  std::string body_;     // Mode::whole: the body
  base::Error decided_;  // Mode::decided: the answer
  // Ahead of a large byte string's decoding; last, so that it stops before
  // the item goes.
  PageAhead ahead_;
  const uint8_t* ahead_base_ = nullptr;  // where ahead_ started
};

}  // namespace tarnel
