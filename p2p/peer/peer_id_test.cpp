#include "p2p/peer/peer_id.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "p2p/peer/test_util.h"

namespace p2p {
namespace {

using test_util::H;

// A js-libp2p key and its peer id (js-libp2p-noise fixtures).
TEST(PeerId, MatchesJsLibp2p) {
  auto pub = PublicKey::unmarshal(
      base::base64_std_decode("CAESIGuE+IlrqZDHuaGBsBh9x8n73f0HIEk6oO9aGGSWnSeq").value());
  ASSERT_TRUE(pub) << pub.error().message();
  const PeerId id = PeerId::from_public_key(*pub);
  EXPECT_EQ(id.to_string(), "12D3KooWH45PiqBjfnEfDfCD6TqJrpqTBJvQDwGHvjGpaWwms46D");
  EXPECT_EQ(fmt::format("{}", id), id.to_string());
  auto parsed = PeerId::parse("12D3KooWH45PiqBjfnEfDfCD6TqJrpqTBJvQDwGHvjGpaWwms46D");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, id);
  EXPECT_TRUE(id.matches(*pub));
  ASSERT_TRUE(id.extract_public_key());
  EXPECT_EQ(*id.extract_public_key(), *pub);
}

TEST(PeerId, Ed25519KeysAreInlined) {
  auto k = PrivateKey::from_seed(
      H("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")).value();
  const PeerId id = PeerId::from_public_key(k.public_key());
  EXPECT_EQ(base::hex_encode(base::BytesView(id.bytes()).first(6)), "002408011220");
  EXPECT_TRUE(id.to_string().starts_with("12D3KooW")) << id.to_string();
  EXPECT_EQ(PeerId::parse(id.to_string()).value(), id);
  EXPECT_EQ(PeerId::from_bytes(id.bytes()).value(), id);
  EXPECT_FALSE(id.matches(PrivateKey::generate()->public_key()));
}

// One id in several text forms; the pairs come from libp2p/specs peer-ids/peer-ids.md
// and go-multiaddr's tests.
TEST(PeerId, ParsesEveryTextForm) {
  const struct {
    std::string_view base58, cid;
  } cases[] = {
      {"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
       "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe"},
      {"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
       "zdvgqC3jczfCwLUoSyWT8GLc5UZ9aG4RkAg7XAfidRbX9qVj6"},
      {"QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC",
       "bafzbeigvf25ytwc3akrijfecaotc74udrhcxzh2cx3we5qqnw5vgrei4bm"},
      {"12D3KooWCryG7Mon9orvQxcS1rYZjotPgpwoJNHHKcLLfE4Hf5mV",
       "bafzaajaiaejcalj543iwv2d7pkjt7ykvefrkfu7qjfi6sduakhso4lay6abn2d5u"},
      {"12D3KooWCryG7Mon9orvQxcS1rYZjotPgpwoJNHHKcLLfE4Hf5mV",
       "z5AanNVJCxnHszLz6HVCpZKQVXm3Xzi77cb5jXLSrxfgC9Qu3d93my5"},
  };
  for (const auto& c : cases) {
    auto a = PeerId::parse(c.base58);
    auto b = PeerId::parse(c.cid);
    ASSERT_TRUE(a) << c.base58 << ": " << a.error().message();
    ASSERT_TRUE(b) << c.cid << ": " << b.error().message();
    EXPECT_EQ(*a, *b) << c.cid;
    EXPECT_EQ(b->to_string(), c.base58);
  }
  auto sha = PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N").value();
  EXPECT_EQ(base::hex_encode(base::BytesView(sha.bytes()).first(2)), "1220");
  EXPECT_FALSE(sha.extract_public_key());  // hashed: the key is not in the id
  EXPECT_TRUE(PeerId::parse("12D3KooWCryG7Mon9orvQxcS1rYZjotPgpwoJNHHKcLLfE4Hf5mV")
                  ->extract_public_key());
}

TEST(PeerId, RejectsMalformedText) {
  const std::string_view cases[] = {
      "",
      "Qm",
      "Qm0OIl",                                               // not base58
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",        // digest cut short
      "12D3KooWCryG7Mon9orvQxcS1rYZjotPgpwoJNHHKcLLfE4Hf5m",  // identity cut short
      "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi",  // a dag-pb CID
      "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xq",    // cut short
      "bAFZBEIE5745RPV2M6TJYUUGYWY4D5EWRQGQQHFNF445HE3OMZPJBX5XQXE",  // wrong case for 'b'
      "?unknownmultibase",
      "k51qzi5uqu5dhb6l8spkdx7yxafegfkee5by8h7lmjh2ehc2sgg34z7c15vzqs",  // base36: not supported
  };
  for (auto c : cases) EXPECT_FALSE(PeerId::parse(c)) << c;
}

TEST(PeerId, RejectsMalformedMultihashes) {
  const std::string sha_digest(64, 'a');
  const std::string cases[] = {
      "",
      "00",                         // no length
      "0000",                       // empty identity digest
      "002b" + std::string(86, '0'),  // identity digest over 42 bytes
      "0003aabb",                   // shorter than its length
      "1220" + sha_digest + "00",   // longer than its length
      "1210" + sha_digest.substr(32),  // sha2-256 of the wrong size
      "1320" + sha_digest,          // sha2-512 code: not a peer id hash
      "8000" ,                      // overlong code varint
  };
  for (const auto& c : cases) EXPECT_FALSE(PeerId::from_bytes(H(c))) << c;
  EXPECT_TRUE(PeerId::from_bytes(H("1220" + sha_digest)));
  EXPECT_TRUE(PeerId().empty());
}

}  // namespace
}  // namespace p2p
