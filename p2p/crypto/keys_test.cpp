/*
 * Tests Ed25519 key handling in PrivateKey and PublicKey. It checks deriving a key from a fixed
 * seed and matching fixed public key and signature values, and rejecting altered messages and
 * signatures. It checks reading keys marshaled elsewhere, including an older 96-byte private form,
 * and round-tripping generated keys. It also checks rejecting other key types and malformed
 * records. Fixed vectors are hex text turned into bytes by H, or base64 text turned into bytes by
 * B64.
 */
#include "p2p/crypto/keys.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "p2p/peer/test_util.h"

namespace p2p {
namespace {

using test_util::H;
// Decodes standard base64 and unwraps the result with value(), so each literal passed here is
// expected to be valid base64.
base::Bytes B64(std::string_view s) { return base::base64_std_decode(s).value(); }

// RFC 8032, section 7.1, test 1.
constexpr std::string_view kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kSig =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b";

// Ed25519 signing is deterministic, so the empty message signed with the fixed seed must give
// exactly the fixed signature. The marshaled forms must match byte for byte as well.
TEST(Keys, Rfc8032Vector) {
  auto k = PrivateKey::from_seed(H(kSeed));
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(base::hex_encode(k->public_key().raw()), kPub);
  const base::Bytes sig = k->sign({});
  EXPECT_EQ(base::hex_encode(sig), kSig);
  EXPECT_TRUE(k->public_key().verify({}, sig));

  const base::Bytes priv = k->marshal();
  // The private form is a four-byte prefix, then the 32-byte seed, then the 32-byte public key.
  // The public form has its own prefix followed only by the public key.
  EXPECT_EQ(base::hex_encode(priv), "08011240" + std::string(kSeed) + std::string(kPub));
  EXPECT_EQ(base::hex_encode(k->public_key().marshal()), "08011220" + std::string(kPub));
}

// Covers a changed message, a truncated signature, a single flipped bit and a signature made by a
// different key.
TEST(Keys, VerifyRejectsWrongSignatures) {
  auto k = PrivateKey::from_seed(H(kSeed)).value();
  const base::Bytes msg = base::to_bytes("hello");
  base::Bytes sig = k.sign(msg);
  ASSERT_TRUE(k.public_key().verify(msg, sig));
  EXPECT_FALSE(k.public_key().verify(base::to_bytes("hellp"), sig));
  // A signature one byte short (63 of 64) must be refused on its length alone.
  EXPECT_FALSE(k.public_key().verify(msg, base::BytesView(sig).first(63)));
  // Flips the lowest bit of one byte inside the signature; every bit must matter.
  sig[10] ^= 1;
  EXPECT_FALSE(k.public_key().verify(msg, sig));
  // A freshly generated, unrelated key must not accept a signature that k made.
  auto other = PrivateKey::generate().value();
  EXPECT_FALSE(other.public_key().verify(msg, k.sign(msg)));
}

// The Ed25519 vector published in libp2p/specs (peer-ids/peer-ids.md).
TEST(Keys, UnmarshalsTheLibp2pVector) {
  const base::Bytes priv = H(
      "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be"
      "8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
  const base::Bytes pub = H("080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
  auto k = PrivateKey::unmarshal(priv);
  ASSERT_TRUE(k) << k.error().message();
  // Checks both directions: the derived public key marshals to the published bytes, and the
  // private key marshals back unchanged.
  EXPECT_EQ(k->public_key().marshal(), pub);
  EXPECT_EQ(k->marshal(), priv);
  auto p = PublicKey::unmarshal(pub);
  ASSERT_TRUE(p) << p.error().message();
  // The separately unmarshaled public key must compare equal to the one derived from the private
  // key.
  EXPECT_EQ(*p, k->public_key());
}

// A key that js-libp2p stores in the older 96-byte form (js-libp2p-noise fixtures).
TEST(Keys, AcceptsTheLegacy96ByteForm) {
  const base::Bytes priv = B64(
      "CAESYBtKXrMwawAARmLScynQUuSwi/gGSkwqDPxi15N3dqDHa4T4iWupkMe5oYGwGH3Hyfvd/QcgSTqg71oYZJadJ6prh"
      "PiJa6mQx7mhgbAYfcfJ+939ByBJOqDvWhhklp0nqg==");
  auto k = PrivateKey::unmarshal(priv);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->public_key().marshal(), B64("CAESIGuE+IlrqZDHuaGBsBh9x8n73f0HIEk6oO9aGGSWnSeq"));
  // Written back in the current 64-byte form.
  EXPECT_EQ(k->marshal().size(), 68u);
  // The 68 bytes are the four-byte prefix plus 64 bytes of key, and the prefix is the same one the
  // 64-byte form in the first test uses.
  EXPECT_EQ(base::hex_encode(base::BytesView(k->marshal()).first(4)), "08011240");

  base::Bytes bad = priv;
  bad.back() ^= 1;  // the repeated public key differs
  // The seed part is untouched, so unmarshal must compare the stored copy of the public key
  // against the derived one and reject the record for that mismatch alone.
  EXPECT_FALSE(PrivateKey::unmarshal(bad));
}

// A random key must survive marshal then unmarshal, and the result must be equal in its public
// half and in its marshaled bytes.
TEST(Keys, GeneratedKeysRoundTrip) {
  auto k = PrivateKey::generate();
  ASSERT_TRUE(k);
  auto back = PrivateKey::unmarshal(k->marshal());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->public_key(), k->public_key());
  EXPECT_EQ(back->marshal(), k->marshal());
  EXPECT_EQ(PublicKey::unmarshal(k->public_key().marshal()).value(), k->public_key());
}

TEST(Keys, RejectsOtherTypesAndBadRecords) {
  const std::string seed(kSeed), pub(kPub);
  // Replaces the first byte of the public key with zero, so it no longer matches what the seed
  // derives.
  const std::string wrong_pub = "00" + pub.substr(2);
  // Other key types from the vectors of libp2p/specs peer-ids/peer-ids.md.
  const base::Bytes secp_priv = H("0802122053DADF1D5A164D6B4ACDB15E24AA4C5B1D3461BDBD42ABEDB0A4404D56CED8FB");
  const base::Bytes secp_pub = H("08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99");
  const base::Bytes rsa_like = H("0800120401020304");
  // Each input is a record of another key type, so both parsers must fail with
  // errUnsupportedKeyType and a message naming it, not with a generic parse error.
  for (const auto& b : {secp_priv, secp_pub, rsa_like}) {
    auto a = PrivateKey::unmarshal(b);
    auto p = PublicKey::unmarshal(b);
    ASSERT_FALSE(a);
    ASSERT_FALSE(p);
    EXPECT_TRUE(is(a.error(), errUnsupportedKeyType)) << a.error().message();
    EXPECT_TRUE(is(p.error(), errUnsupportedKeyType)) << p.error().message();
    EXPECT_NE(a.error().message().find("unsupported key type"), std::string::npos);
  }

  // These inputs must all be rejected for their structure or content, whatever their key type.
  const std::string priv_cases[] = {
      "",                                       // nothing
      "0801",                                   // no data
      "1240" + seed + pub,                      // no type
      "08011240" + seed + pub.substr(0, 60),    // cut short
      "08011220" + seed,                        // 32 bytes
      "08011240" + seed + wrong_pub,            // public half does not match the seed
      "0a011240" + seed + pub,                  // type with the wrong wire type
  };
  for (const auto& c : priv_cases) EXPECT_FALSE(PrivateKey::unmarshal(H(c))) << c;

  // These mirror the private cases: nothing, no data, no type, then a 31-byte key with a matching
  // length, a 33-byte key, and a 31-byte key under a 32-byte length.
  const std::string pub_cases[] = {"", "0801", "1220" + pub, "0801121f" + pub.substr(2),
                                   "08011221" + pub + "00", "08011220" + pub.substr(2)};
  for (const auto& c : pub_cases) EXPECT_FALSE(PublicKey::unmarshal(H(c))) << c;
  // A 31-byte raw public key and a 31-byte seed must also be refused by the direct constructors.
  EXPECT_FALSE(PublicKey::from_raw(H(pub.substr(2))));
  EXPECT_FALSE(PrivateKey::from_seed(H(pub.substr(2))));
}

}  // namespace
}  // namespace p2p
