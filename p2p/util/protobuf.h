// Just enough protobuf for the libp2p messages (keys, identify, Noise handshake
// payloads, relay, DCUtR, AutoNAT, Kademlia): a writer of varint, fixed and
// length-delimited fields, and a reader that walks the fields of a message.
// Unknown fields are the caller's to skip: the reader hands every field over.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"

namespace p2p::pb {

enum class WireType : uint8_t { varint = 0, i64 = 1, len = 2, i32 = 5 };

class Writer {
 public:
  Writer& varint(uint32_t field, uint64_t v);
  Writer& boolean(uint32_t field, bool v) { return varint(field, v ? 1 : 0); }
  Writer& fixed64(uint32_t field, uint64_t v);
  Writer& fixed32(uint32_t field, uint32_t v);
  Writer& bytes(uint32_t field, base::BytesView v);
  Writer& string(uint32_t field, std::string_view v) { return bytes(field, base::as_bytes(v)); }
  // A nested message is a length-delimited field holding the message's bytes.
  Writer& message(uint32_t field, const Writer& m) { return bytes(field, m.data()); }

  const base::Bytes& data() const& { return buf_; }
  base::Bytes take() {  // leaves the writer empty
    base::Bytes out;
    out.swap(buf_);
    return out;
  }
  bool empty() const { return buf_.empty(); }

 private:
  void tag(uint32_t field, WireType t);
  base::Bytes buf_;
};

struct Field {
  uint32_t number = 0;
  WireType type = WireType::varint;
  uint64_t value = 0;     // varint, i64 and i32 fields (fixed ones little-endian decoded)
  base::BytesView bytes;  // len fields: a view into the message being read

  std::string_view text() const { return base::as_text(bytes); }
};

class Reader {
 public:
  explicit Reader(base::BytesView msg) : rest_(msg) {}
  // The next field into f: true, or false at the end of the message. Malformed
  // input (truncated, bad tag or wire type, a length past the end) is an error,
  // and the reader stays failed.
  base::Result<bool> next(Field& f);

 private:
  base::BytesView rest_;
  bool failed_ = false;
};

// Calls fn(const Field&) -> base::Error for each field in order; stops at the
// first malformed field or the first error fn returns.
template <class F>
base::Error for_each_field(base::BytesView msg, F&& fn) {
  Reader r(msg);
  Field f;
  for (;;) {
    auto more = r.next(f);
    if (!more) return more.error();
    if (!*more) return {};
    if (auto err = fn(f)) return err;
  }
}

// The error for a known field that arrived with another wire type.
base::Error wrong_type(const Field& f);

}  // namespace p2p::pb
