// Decoders of untrusted bytes: multiaddrs (binary and text), peer ids, protobuf
// messages and key records. Besides not crashing, every accepted multiaddr and
// peer id must come back unchanged through its other form.
#include <cstdlib>

#include "p2p/crypto/keys.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/peer/peer_id.h"
#include "p2p/util/protobuf.h"

using namespace p2p;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void classes(const Multiaddr& a) {
  (void)is_private_addr(a);
  (void)is_public_addr(a);
  (void)is_loopback_addr(a);
  (void)is_unspecified_addr(a);
  (void)a.peer_id();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::BytesView in(data, size);
  const std::string_view text = base::as_text(in);

  if (auto a = Multiaddr::from_bytes(in)) {
    check(a->to_bytes() == base::Bytes(in.begin(), in.end()));
    auto b = Multiaddr::parse(a->to_string());
    check(b && *b == *a);
    classes(*a);
  }
  if (auto a = Multiaddr::parse(text)) {
    auto b = Multiaddr::from_bytes(a->to_bytes());
    check(b && *b == *a);
    auto c = Multiaddr::parse(a->to_string());
    check(c && *c == *a);
    classes(*a);
  }

  if (auto id = PeerId::from_bytes(in)) {
    auto back = PeerId::parse(id->to_string());
    check(back && *back == *id);
    (void)id->extract_public_key();
  }
  if (auto id = PeerId::parse(text)) check(PeerId::from_bytes(id->bytes()).ok());

  (void)pb::for_each_field(in, [](const pb::Field& f) {
    if (f.type == pb::WireType::len) (void)pb::for_each_field(f.bytes, [](const pb::Field&) {
      return base::Error();
    });
    return base::Error();
  });
  if (auto k = PublicKey::unmarshal(in)) check(k->marshal().size() == 36);
  (void)PrivateKey::unmarshal(in);
  return 0;
}
