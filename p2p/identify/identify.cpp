#include "p2p/identify/identify.h"

#include "p2p/util/protobuf.h"

namespace p2p::identify {

base::Bytes encode(const Message& m) {
  pb::Writer w;
  if (!m.public_key.empty()) w.bytes(1, m.public_key);
  for (const auto& a : m.listen_addrs) w.bytes(2, a.to_bytes());
  for (const auto& p : m.protocols) w.string(3, p);
  if (!m.observed_addr.empty()) w.bytes(4, m.observed_addr.to_bytes());
  w.string(5, m.protocol_version);
  w.string(6, m.agent_version);
  return std::move(w).take();
}

base::Result<Message> decode(base::BytesView b) {
  Message m;
  auto err = pb::for_each_field(b, [&](const pb::Field& f) -> base::Error {
    if (f.number >= 1 && f.number <= 6 && f.type != pb::WireType::len) return pb::wrong_type(f);
    switch (f.number) {
      case 1: m.public_key.assign(f.bytes.begin(), f.bytes.end()); break;
      case 2:
        if (auto a = Multiaddr::from_bytes(f.bytes)) m.listen_addrs.push_back(*a);
        break;
      case 3: m.protocols.emplace_back(f.text()); break;
      case 4:
        if (auto a = Multiaddr::from_bytes(f.bytes)) m.observed_addr = *a;
        break;
      case 5: m.protocol_version = f.text(); break;
      case 6: m.agent_version = f.text(); break;
      default: break;  // signed peer record and anything newer
    }
    return {};
  });
  if (err) return base::wrap("identify message", err);
  return m;
}

Task<base::Result<Message>> read_message(ByteStream& s) {
  auto b = co_await read_delimited(s, kMaxMessageSize);
  if (!b) co_return base::wrap("identify", b.error());
  co_return decode(*b);
}

Task<base::Error> write_message(ByteStream& s, const Message& m) {
  co_return co_await write_delimited(s, encode(m));
}

}  // namespace p2p::identify
