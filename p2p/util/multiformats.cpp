/*
 * Parses multihash byte layouts and decodes or encodes multibase text, leaving the base
 * conversions themselves to base/encoding. Multihash parsing uses the minimal uvarint decoder, so
 * a non-minimal code or length is rejected.
 */
#include "p2p/util/multiformats.h"

#include "base/encoding.h"
#include "p2p/util/varint.h"

namespace p2p {

base::Result<MultihashView> multihash_decode(base::BytesView mh) {
  auto code = uvarint_decode(mh);
  if (!code) return base::wrap("multihash code", code.error());
  auto rest = mh.subspan(code->second);
  auto len = uvarint_decode(rest);
  if (!len) return base::wrap("multihash length", len.error());
  rest = rest.subspan(len->second);
  // The digest must fill the rest exactly. 0x12 0x20 followed by 32 bytes passes, while 31 or 33
  // bytes fail.
  if (len->first != rest.size())
    return base::errorf("multihash length {} does not match its {} digest bytes", len->first,
                        rest.size());
  // The digest views mh, so it lives only as long as the input buffer.
  return MultihashView{code->first, rest};
}

base::Result<base::Bytes> multibase_decode(std::string_view text) {
  if (text.empty()) return base::Error::make("multibase: empty text");
  const std::string_view data = text.substr(1);
  auto strip_pad = [](std::string_view s) {
    while (!s.empty() && s.back() == '=') s.remove_suffix(1);
    return s;
  };
  base::Result<base::Bytes> out;
  switch (text[0]) {
    case 'b': out = base::base32_lower_decode(data); break;
    case 'B': out = base::base32_std_decode(data); break;
    case 'z': out = base::base58_decode(data); break;
    case 'f':
    case 'F': out = base::hex_decode(data); break;
    case 'u': out = base::base64_url_decode(data); break;
    // Padding is stripped before decoding, so the decoder gets the same unpadded form as for 'u'.
    case 'U': out = base::base64_url_decode(strip_pad(data)); break;
    case 'm': {
      std::string padded(data);
      // Pads up to a multiple of four: 6 characters get (4 - 2) % 4 = 2 '=' signs, and 8 get none.
      padded.append((4 - padded.size() % 4) % 4, '=');
      out = base::base64_std_decode(padded);
      break;
    }
    case 'M': out = base::base64_std_decode(data); break;
    default: return base::errorf("multibase: unsupported prefix {:?}", text[0]);
  }
  if (!out) return base::wrap("multibase", out.error());
  return out;
}

std::string multibase_encode(Multibase base, base::BytesView data) {
  std::string out(1, static_cast<char>(base));
  switch (base) {
    case Multibase::base32: out += base::base32_lower_encode(data); break;
    case Multibase::base58btc: out += base::base58_encode(data); break;
    case Multibase::base64url: out += base::base64_url_encode(data); break;
  }
  return out;
}

}  // namespace p2p
