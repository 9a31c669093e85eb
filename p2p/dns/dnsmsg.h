// DNS messages (RFC 1035) as unicast DNS and multicast DNS (RFC 6762) use them:
// the header, the question section and the three record sections.
//
//   id:16 | flags:16 | qdcount:16 | ancount:16 | nscount:16 | arcount:16
//   question: name | type:16 | class:16
//   record:   name | type:16 | class:16 | ttl:32 | rdlength:16 | rdata
//
// A, AAAA, PTR (and CNAME, NS), TXT and SRV data are decoded; every other type
// keeps its data as raw bytes. Names are read with compression pointers, which
// must point strictly backwards, so a crafted packet cannot loop; they are
// written compressed where RFC 1035 allows it (owner names and PTR, CNAME and
// NS targets), matching suffixes without regard to case, so a name may come
// back in the spelling of an earlier one. Decoding is strict: a packet that is
// too large, truncated, has inconsistent lengths or bytes after the last
// record is an error.
//
// Names are text: labels joined by '.', without a trailing dot ("" is the
// root). Inside a label '.' and '\' are written "\." and "\\", and bytes that
// are not printable ASCII as "\DDD" (three decimal digits), as zone files do.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace p2p::dns {

inline const base::Error errMalformed = base::Error::sentinel("malformed DNS message");
inline const base::Error errTooLarge = base::Error::sentinel("DNS message too large");

// Largest message over UDP and TCP, and the largest multicast DNS packet
// (RFC 6762 section 17).
inline constexpr size_t kMaxMessage = 65535;
inline constexpr size_t kMaxMdnsMessage = 9000;
inline constexpr size_t kHeaderSize = 12;

enum class RRType : uint16_t {
  A = 1, NS = 2, CNAME = 5, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, OPT = 41, ANY = 255,
};

inline constexpr uint16_t kClassIN = 1;
// The top bit of the class: in an mDNS question "unicast response wanted"
// (QU), in an mDNS record "cache flush".
inline constexpr uint16_t kClassTopBit = 0x8000;

namespace flag {
inline constexpr uint16_t kResponse = 0x8000;       // QR
inline constexpr uint16_t kAuthoritative = 0x0400;  // AA
inline constexpr uint16_t kTruncated = 0x0200;      // TC
inline constexpr uint16_t kRecursionDesired = 0x0100;
inline constexpr uint16_t kRecursionAvailable = 0x0080;
inline constexpr uint16_t kRcodeMask = 0x000f;
}  // namespace flag

struct Question {
  std::string name;
  RRType type = RRType::A;
  uint16_t klass = kClassIN;  // all 16 bits, with the QU bit
  bool operator==(const Question&) const = default;
};

struct AData {
  std::array<uint8_t, 4> addr{};
  bool operator==(const AData&) const = default;
};
struct AaaaData {
  std::array<uint8_t, 16> addr{};
  bool operator==(const AaaaData&) const = default;
};
// PTR, CNAME and NS: one domain name.
struct NameData {
  std::string name;
  bool operator==(const NameData&) const = default;
};
// One or more character strings of up to 255 bytes each.
struct TxtData {
  std::vector<std::string> strings;
  bool operator==(const TxtData&) const = default;
};
struct SrvData {
  uint16_t priority = 0, weight = 0, port = 0;
  std::string target;
  bool operator==(const SrvData&) const = default;
};
struct RawData {
  base::Bytes bytes;
  bool operator==(const RawData&) const = default;
};
using RData = std::variant<RawData, AData, AaaaData, NameData, TxtData, SrvData>;

struct Record {
  std::string name;
  RRType type = RRType::A;
  uint16_t klass = kClassIN;  // all 16 bits, with the cache-flush bit
  uint32_t ttl = 0;
  // Written as given; decoding picks the alternative that matches the type.
  RData data;

  static Record a(std::string name, uint32_t ttl, std::array<uint8_t, 4> addr);
  static Record aaaa(std::string name, uint32_t ttl, std::array<uint8_t, 16> addr);
  static Record ptr(std::string name, uint32_t ttl, std::string target);
  static Record txt(std::string name, uint32_t ttl, std::vector<std::string> strings);
  static Record srv(std::string name, uint32_t ttl, SrvData srv);

  // The typed data, or nullptr when the record holds another alternative.
  template <class T>
  const T* as() const { return std::get_if<T>(&data); }

  bool operator==(const Record&) const = default;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & flag::kResponse) != 0; }
  uint8_t opcode() const { return static_cast<uint8_t>((flags >> 11) & 0xf); }
  uint8_t rcode() const { return static_cast<uint8_t>(flags & flag::kRcodeMask); }
  bool operator==(const Message&) const = default;
};

// Parses a whole packet of at most max_size bytes (errTooLarge above it;
// errMalformed for anything else that is wrong).
base::Result<Message> decode(base::BytesView packet, size_t max_size = kMaxMessage);

// The wire form. Fails (errMalformed) on an invalid name, a label over 63 or a
// name over 255 bytes, a character string over 255 bytes, record data over
// 65535 bytes or a message over kMaxMessage.
base::Result<base::Bytes> encode(const Message& m);

// Names compare without regard to ASCII case or a trailing dot.
bool name_equal(std::string_view a, std::string_view b);
// True when name is suffix itself or ends in "." + suffix (compared as above).
bool name_has_suffix(std::string_view name, std::string_view suffix);

}  // namespace p2p::dns
