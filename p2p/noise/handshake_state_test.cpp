/*
 * Tests HandshakeState and CipherState against a known-answer vector and against damaged input.
 * Fixed static and ephemeral keys make both sides deterministic, so each of the three handshake
 * messages can be compared byte for byte. The tests then check the final hash and the learned
 * static keys, and run the split ciphers over three transport messages. Further cases check the
 * failure paths: corrupted or truncated messages, messages out of turn, a low-order ephemeral key,
 * the nonce ceiling, and a failed decrypt that leaves the counter unchanged.
 */
#include "p2p/noise/handshake_state.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/encoding.h"
#include "p2p/core/errors.h"

namespace p2p::noise {
namespace {

base::Bytes hex(std::string_view s) { return base::hex_decode(s).value(); }
Key32 key(std::string_view s) {
  Key32 k;
  auto b = hex(s);
  // Each key constant has 64 hex characters, i.e. 32 bytes, filling k exactly.
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// The Noise_XX_25519_ChaChaPoly_SHA256 vector from the cacophony test suite:
// three handshake messages, then three transport messages alternating between
// responder and initiator.
struct Vector {
  std::string_view payload, ciphertext;
};
constexpr std::string_view kPrologue = "4a6f686e2047616c74";
constexpr std::string_view kInitStatic = "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1";
constexpr std::string_view kInitEphemeral = "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
constexpr std::string_view kRespStatic = "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893";
constexpr std::string_view kRespEphemeral = "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";
constexpr std::string_view kHandshakeHash = "c8e5f64e846193be2a834104c2a009868d6c9f3bd3c186299888b488b2f1f58e";
constexpr Vector kMessages[] = {
    {"4c756477696720766f6e204d69736573",
     "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d69736573"},
    {"4d757272617920526f746862617264",
     "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce2b65285e08d6b6"
     "8aaa3629a5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f8982ffe09be9b5c412f8a0db50f8814c7194e83f2"
     "3dbd8d162c9326ad"},
    {"462e20412e20486179656b",
     "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a89be0865b57f58c9fea"
     "0d4ec82a286427402f113e4b6ae769a1d95941d49b25030"},
    {"4361726c204d656e676572", "96763ed773f8e47bb3712f0e29b3060ffc956ffc146cee53d5e1df"},
    {"4a65616e2d426170746973746520536179", "3e40f15f6f3a46ae446b253bf8b1d9ffb6ed9b174d272328ff91a7e2e5c79c07f5"},
    {"457567656e2042f6686d20766f6e2042617765726b",
     "eb3f3515110702e047a6c9da4478b6ead94873c11c0f2d710ddb3f09fce024b3a58502ae3f"},
};

using Role = HandshakeState::Role;

// Each Pair starts both sides fresh, so every case can replay the vector from message 1.
struct Pair {
  HandshakeState init{Role::initiator, KeyPair::from_private(key(kInitStatic)), hex(kPrologue),
                      KeyPair::from_private(key(kInitEphemeral))};
  HandshakeState resp{Role::responder, KeyPair::from_private(key(kRespStatic)), hex(kPrologue),
                      KeyPair::from_private(key(kRespEphemeral))};
};

TEST(HandshakeState, MatchesCacophonyVector) {
  Pair p;
  for (int i = 0; i < 3; ++i) {
    // Even i is an initiator write (messages 1 and 3), odd is the responder's.
    HandshakeState& w = i % 2 == 0 ? p.init : p.resp;
    HandshakeState& r = i % 2 == 0 ? p.resp : p.init;
    ASSERT_TRUE(w.my_turn()) << i;
    auto msg = w.write_message(hex(kMessages[i].payload));
    ASSERT_TRUE(msg.ok()) << msg.error().message();
    EXPECT_EQ(base::hex_encode(*msg), kMessages[i].ciphertext) << "message " << i;
    auto got = r.read_message(*msg);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(base::hex_encode(*got), kMessages[i].payload);
  }
  ASSERT_TRUE(p.init.finished() && p.resp.finished());
  EXPECT_EQ(base::hex_encode(p.init.handshake_hash()), kHandshakeHash);
  EXPECT_EQ(base::hex_encode(p.resp.handshake_hash()), kHandshakeHash);
  EXPECT_EQ(*p.init.remote_static(), KeyPair::from_private(key(kRespStatic)).pub);
  EXPECT_EQ(*p.resp.remote_static(), KeyPair::from_private(key(kInitStatic)).pub);

  // split only succeeds because both sides reached finished().
  auto ci = p.init.split(), cr = p.resp.split();
  ASSERT_TRUE(ci.ok() && cr.ok());
  for (int i = 3; i < 6; ++i) {
    // Transport messages alternate, starting from the responder: i = 3 and 5 come from the
    // responder, i = 4 from the initiator.
    bool from_resp = i % 2 == 1;
    CipherState& enc = from_resp ? cr->send : ci->send;
    CipherState& dec = from_resp ? ci->recv : cr->recv;
    auto pt = hex(kMessages[i].payload);
    // Ciphertext is the plaintext plus a 16-byte tag.
    base::Bytes ct(pt.size() + kTagLen);
    ASSERT_TRUE(enc.encrypt({}, pt, ct.data()).ok());
    EXPECT_EQ(base::hex_encode(ct), kMessages[i].ciphertext) << "message " << i;
    // Decrypt in place.
    ASSERT_TRUE(dec.decrypt({}, ct, ct.data()).ok());
    EXPECT_TRUE(std::equal(pt.begin(), pt.end(), ct.begin()));
  }
}

TEST(HandshakeState, RejectsBadMessagesAndStaysFailed) {
  struct Case {
    const char* name;
    int index;  // message to damage
    void (*damage)(base::Bytes&);
  };
  const Case cases[] = {
      {"empty first message", 0, [](base::Bytes& m) { m.clear(); }},
      {"short ephemeral key", 0, [](base::Bytes& m) { m.resize(31); }},
      {"flipped static key ciphertext", 1, [](base::Bytes& m) { m[40] ^= 1; }},
      {"flipped payload tag", 1, [](base::Bytes& m) { m.back() ^= 0x80; }},
      {"truncated static key", 1, [](base::Bytes& m) { m.resize(32 + 40); }},
      {"payload tag cut off", 2, [](base::Bytes& m) { m.resize(m.size() - 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    base::Error err;
    for (int i = 0; i <= c.index; ++i) {
      HandshakeState& w = i % 2 == 0 ? p.init : p.resp;
      HandshakeState& r = i % 2 == 0 ? p.resp : p.init;
      auto msg = w.write_message(hex(kMessages[i].payload));
      ASSERT_TRUE(msg.ok());
      if (i == c.index) c.damage(*msg);
      auto got = r.read_message(*msg);
      if (i == c.index) {
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(is(got.error(), errProtocol)) << got.error().message();
        // After any read failure the reader cannot write, take a turn or split.
        EXPECT_FALSE(r.my_turn());
        EXPECT_FALSE(r.write_message({}).ok());
        EXPECT_FALSE(r.split().ok());
      } else {
        ASSERT_TRUE(got.ok());
      }
    }
  }
}

TEST(HandshakeState, EnforcesTurnsAndFinish) {
  Pair p;
  EXPECT_FALSE(p.resp.my_turn());
  EXPECT_FALSE(p.resp.write_message({}).ok());  // a responder never speaks first
  EXPECT_FALSE(p.resp.split().ok());
  Pair q;
  auto m1 = q.init.write_message({});
  ASSERT_TRUE(m1.ok());
  EXPECT_EQ(m1->size(), 32u);                    // -> e with an empty payload
  EXPECT_FALSE(q.init.read_message(*m1).ok());   // the initiator reads only message 2
}

TEST(HandshakeState, RejectsLowOrderKey) {
  Pair p;
  // Reading only stores the zero ephemeral key; the rejection comes later, when ee uses it.
  ASSERT_TRUE(p.resp.read_message(base::Bytes(32, 0)).ok());
  auto m2 = p.resp.write_message({});  // ee with the zero point
  ASSERT_FALSE(m2.ok());
  EXPECT_TRUE(is(m2.error(), errProtocol));
}

TEST(CipherState, NonceLimit) {
  // The key value does not matter here, only that a and b share it.
  CipherState a(Key32{1}), b(Key32{1});
  const uint64_t last = std::numeric_limits<uint64_t>::max() - 1;
  a.set_nonce(last);
  b.set_nonce(last);
  uint8_t pt[3] = {1, 2, 3}, ct[3 + kTagLen];
  // Starting at 2^64-2: the first encrypt uses it, and the second would need the reserved 2^64-1.
  ASSERT_TRUE(a.encrypt({}, pt, ct).ok());  // 2^64-2 is the last nonce used
  EXPECT_FALSE(a.encrypt({}, pt, ct).ok());
  uint8_t out[3];
  ASSERT_TRUE(b.decrypt({}, ct, out).ok());
  EXPECT_FALSE(b.decrypt({}, ct, out).ok());
}

TEST(CipherState, FailedDecryptKeepsNonce) {
  CipherState a(Key32{7}), b(Key32{7});
  uint8_t pt[4] = {9, 9, 9, 9}, ct[4 + kTagLen], out[4];
  ASSERT_TRUE(a.encrypt({}, pt, ct).ok());
  ct[0] ^= 1;
  auto err = b.decrypt({}, ct, out);
  EXPECT_TRUE(is(err, errProtocol)) << err.message();
  // The failed decrypt left the counter at 0, so the repaired ciphertext below still decrypts.
  EXPECT_EQ(b.nonce(), 0u);
  ct[0] ^= 1;
  EXPECT_TRUE(b.decrypt({}, ct, out).ok());
  // 15 bytes cannot hold a 16-byte tag and are rejected before any decryption.
  EXPECT_FALSE(b.decrypt({}, base::BytesView(ct).first(kTagLen - 1), out).ok());
}

}  // namespace
}  // namespace p2p::noise
