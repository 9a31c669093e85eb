// A table-driven coder of padded standard base64 (RFC 4648, section 4) for
// bulk data: clipboard items of tens of MiB are encoded while they are sent
// and decoded while they arrive (32 characters at a time with AVX2 where the
// processor has it, chosen at run time). Over ASCII it takes exactly what the
// libsodium coder of encoding.h takes (canonical text only: the alphabet,
// then one or two "=" as the length asks, the unused bits zero, nothing
// else) and gives the same bytes; a byte above 0x7f it refuses, where
// libsodium reads some as letters. It is not constant-time: keys and other
// secrets stay with encoding.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace base {

// The length of the text of n bytes.
constexpr size_t base64_len(size_t n) { return (n + 2) / 3 * 4; }

// Writes the text of b to out, which has room for base64_len(b.size()).
void base64_encode_to(char* out, BytesView b);
// Writes count characters of the text of b, from character `from` on.
void base64_encode_part(char* out, BytesView b, size_t from, size_t count);
std::string base64_encode(BytesView b);

// Decodes a text given in pieces of any length, appending the bytes to out.
// feed() returns how many characters of s it took: fewer than s.size() at
// the first character that no canonical text can hold there, after which
// the decoder has failed. finish() appends the last group's bytes and says
// whether what was fed is one whole canonical text. Until then pending() is
// what was taken and not yet decoded (at most three characters and their
// padding): the text taken is base64_encode(what was appended) + pending().
class Base64Decoder {
 public:
  size_t feed(std::string_view s, Bytes& out);
  bool finish(Bytes& out);
  bool failed() const { return failed_; }
  std::string_view pending() const { return std::string_view(held_, held_n_ + pad_); }

 private:

  char held_[6] = {};
  uint8_t held_n_ = 0;  // alphabet characters held, 0..3
  uint8_t pad_ = 0;     // "=" seen after them
  bool failed_ = false;
};

// The whole text at once; out holds exactly the bytes, or nothing on failure
// ("illegal base64 data").
Error base64_decode_into(std::string_view s, Bytes& out);

}  // namespace base
