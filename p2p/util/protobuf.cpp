/*
 * Encodes and parses the protobuf wire format. Writer appends tagged fields to its buffer, and
 * Reader::next takes one field at a time off the remaining input, leaving len fields as views into
 * it. These varints carry the full 64 bits in up to ten bytes. Unlike uvarint_decode, they accept
 * non-minimal forms.
 */
#include "p2p/util/protobuf.h"

namespace p2p::pb {

namespace {

void put_varint(base::Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Least significant byte first: 0x01020304 with n = 4 gives 04 03 02 01.
void put_le(base::Bytes& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A protobuf varint: up to 10 bytes, the last holding only the top bit.
bool get_varint(base::BytesView& in, uint64_t& v) {
  v = 0;
  for (size_t i = 0; i < in.size() && i < 10; ++i) {
    const uint8_t c = in[i];
    // Nine bytes fill 63 bits, so a tenth byte may only hold bit 63. Any value above 1 would
    // overflow.
    if (i == 9 && c > 1) return false;
    v |= uint64_t{c & 0x7fu} << (7 * i);
    if (c < 0x80) {
      in = in.subspan(i + 1);
      return true;
    }
  }
  return false;
}

uint64_t get_le(base::BytesView in, int n) {
  uint64_t v = 0;
  // Reads n bytes without checking, so callers check the length first.
  for (int i = 0; i < n; ++i) v |= uint64_t{in[i]} << (8 * i);
  return v;
}

const base::Error errTruncated = base::Error::make("protobuf: truncated message");

}  // namespace

void Writer::tag(uint32_t field, WireType t) {
  // Field 16 with len gives (16 << 3) | 2 = 130, written as 0x82 0x01.
  put_varint(buf_, uint64_t{field} << 3 | static_cast<uint8_t>(t));
}

Writer& Writer::varint(uint32_t field, uint64_t v) {
  tag(field, WireType::varint);
  put_varint(buf_, v);
  return *this;
}

Writer& Writer::fixed64(uint32_t field, uint64_t v) {
  tag(field, WireType::i64);
  put_le(buf_, v, 8);
  return *this;
}

Writer& Writer::fixed32(uint32_t field, uint32_t v) {
  tag(field, WireType::i32);
  put_le(buf_, v, 4);
  return *this;
}

Writer& Writer::bytes(uint32_t field, base::BytesView v) {
  tag(field, WireType::len);
  put_varint(buf_, v.size());
  buf_.insert(buf_.end(), v.begin(), v.end());
  return *this;
}

base::Result<bool> Reader::next(Field& f) {
  if (failed_) return base::Error::make("protobuf: read after an error");
  if (rest_.empty()) return false;
  // Cleared only at the end, so every early return below leaves the reader failed.
  failed_ = true;
  uint64_t key = 0;
  if (!get_varint(rest_, key)) return errTruncated;
  const uint64_t number = key >> 3;
  // Field 0 is reserved, and 2^29 - 1 is the largest valid number.
  if (number == 0 || number > (uint64_t{1} << 29) - 1)
    return base::errorf("protobuf: invalid field number {}", number);
  f.number = static_cast<uint32_t>(number);
  f.value = 0;
  // Reset so that a field never keeps values from the previous call.
  f.bytes = {};
  switch (key & 7) {
    case 0:
      f.type = WireType::varint;
      if (!get_varint(rest_, f.value)) return errTruncated;
      break;
    case 1:
    case 5: {
      const int n = (key & 7) == 1 ? 8 : 4;
      f.type = n == 8 ? WireType::i64 : WireType::i32;
      if (rest_.size() < static_cast<size_t>(n)) return errTruncated;
      f.value = get_le(rest_, n);
      rest_ = rest_.subspan(n);
      break;
    }
    case 2: {
      f.type = WireType::len;
      uint64_t n = 0;
      if (!get_varint(rest_, n)) return errTruncated;
      // A huge declared length fails here instead of reaching past the input.
      if (n > rest_.size()) return errTruncated;
      f.bytes = rest_.first(n);
      rest_ = rest_.subspan(n);
      break;
    }
    default:
      return base::errorf("protobuf: unsupported wire type {} for field {}", key & 7, number);
  }
  failed_ = false;
  return true;
}

base::Error wrong_type(const Field& f) {
  return base::errorf("protobuf: field {} has the wrong wire type {}", f.number,
                      static_cast<int>(f.type));
}

}  // namespace p2p::pb
