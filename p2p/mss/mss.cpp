/*
 * Implements multistream-select over a ByteStream. Each message is framed as a varint length, the
 * text and a newline, and read_message takes exactly one such frame. select drives the dialer side
 * and handle the listener side. Both first exchange the protocol header through read_header, then
 * trade proposals and answers until one protocol is echoed back. No state is kept between calls;
 * everything passes through the stream.
 */
#include "p2p/mss/mss.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "p2p/core/errors.h"
#include "p2p/util/varint.h"

namespace p2p::mss {
namespace {

void append_message(base::Bytes& out, std::string_view text) {
  // The length counts the newline too: "na" becomes 03 'n' 'a' '\n'.
  uvarint_append(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

Task<base::Error> read_header(ByteStream& s) {
  auto h = co_await read_message(s);
  if (!h) co_return h.error();
  if (*h != kProtocolId)
    co_return protocol_error(fmt::format("multistream: unexpected header {:?}", *h));
  co_return base::Error();
}

// "ls": a message whose body is the supported protocols, each as a message
// of its own, followed by the closing newline.
base::Bytes list_message(const std::vector<std::string>& supported) {
  base::Bytes body;
  for (const auto& p : supported) append_message(body, p);
  base::Bytes out;
  // The outer frame wraps the whole body: for "/a" and "/bc" the body is 4 + 5 = 9 bytes, so its
  // length byte is 0x0a.
  uvarint_append(out, body.size() + 1);
  out.insert(out.end(), body.begin(), body.end());
  out.push_back('\n');
  return out;
}

}  // namespace

base::Bytes encode_message(std::string_view text) {
  base::Bytes out;
  append_message(out, text);
  return out;
}

Task<base::Result<std::string>> read_message(ByteStream& s) {
  // The length one byte at a time, so nothing past this message is consumed.
  auto n = co_await read_uvarint(s);
  if (!n) {
    const base::Error& e = n.error();
    // Malformed varints become protocol errors; any other failure, such as the stream ending, is
    // passed on unchanged.
    if (is(e, errVarintTruncated) || is(e, errVarintOverflow) || is(e, errVarintNotMinimal))
      co_return protocol_error("multistream: bad message length: " + e.message());
    co_return e;
  }
  uint64_t len = *n;
  // This is checked before msg is allocated, so a large declared length never sizes the buffer.
  if (len > kMaxMessage)
    co_return base::Error::wrapped(fmt::format("multistream: message of {} bytes is too large", len),
                                   errMessageTooLarge);
  std::string msg(len, '\0');
  if (len > 0) {
    auto buf = base::MutBytesView(reinterpret_cast<uint8_t*>(msg.data()), msg.size());
    if (auto err = co_await read_full(s, buf)) co_return err;
  }
  // A zero length leaves msg empty, so it fails here as well.
  if (msg.empty() || msg.back() != '\n') co_return protocol_error("multistream: message without trailing newline");
  msg.pop_back();
  co_return msg;
}

Task<base::Result<std::string>> select(ByteStream& s, const std::vector<std::string>& protos) {
  if (protos.empty()) co_return base::Error::wrapped("protocols not supported: []", errProtocolsNotSupported);
  base::Bytes out;
  // The header and the first proposal go out in one write, so the listener can answer both without
  // the dialer waiting in between.
  append_message(out, kProtocolId);
  append_message(out, protos[0]);
  if (auto err = co_await s.write(out)) co_return err;
  if (auto err = co_await read_header(s)) co_return err;
  for (size_t i = 0; i < protos.size(); ++i) {
    if (i > 0) {
      // Later proposals are sent only after the previous one was refused with "na".
      if (auto err = co_await s.write(encode_message(protos[i]))) co_return err;
    }
    auto answer = co_await read_message(s);
    if (!answer) co_return answer.error();
    if (*answer == protos[i]) co_return protos[i];
    if (*answer != kNotAvailable)
      co_return protocol_error(fmt::format("multistream: unexpected answer {:?} to {:?}", *answer, protos[i]));
  }
  co_return base::Error::wrapped(fmt::format("protocols not supported: [{}]", fmt::join(protos, " ")),
                                 errProtocolsNotSupported);
}

Task<base::Result<std::string>> handle(ByteStream& s, const std::vector<std::string>& supported) {
  // Our header is written before the peer's is read, so two sides that both wait for a header
  // cannot block each other.
  if (auto err = co_await s.write(encode_message(kProtocolId))) co_return err;
  if (auto err = co_await read_header(s)) co_return err;
  // Every message, "ls" included, uses up one of the kMaxProposals rounds.
  for (int i = 0; i < kMaxProposals; ++i) {
    auto proposal = co_await read_message(s);
    if (!proposal) co_return proposal.error();
    if (*proposal == kList) {
      if (auto err = co_await s.write(list_message(supported))) co_return err;
      continue;
    }
    if (std::find(supported.begin(), supported.end(), *proposal) != supported.end()) {
      if (auto err = co_await s.write(encode_message(*proposal))) co_return err;
      co_return std::move(*proposal);
    }
    if (auto err = co_await s.write(encode_message(kNotAvailable))) co_return err;
  }
  co_return protocol_error("multistream: too many proposals");
}

}  // namespace p2p::mss
