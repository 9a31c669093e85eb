// The pairing service between two peers on fake hosts: admission, the
// responder and the initiator, lock-outs and held internet pairings.
#include "core/pairing/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/demo/demo.h"
#include "core/wire/frame.h"

#include "core/env/admission.h"
#include "core/env/test_env.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;

struct PairPeer : TestPeer {
  PairingService pairing;
  explicit PairPeer(const std::string& name, bool lan = true, bool demo = false)
      : TestPeer(name), pairing(env, links, options(lan, demo)) {
    register_handler(env, std::string(kPairProtocol), PairingService::pair_admission(),
                     [this](const base::Context& ctx, Stream& s) { pairing.handle_pair(ctx, s); });
  }
  static PairingOptions options(bool lan, bool demo) {
    PairingOptions o;
    o.demo = demo;
    o.read_timeout = 500ms;
    o.lan_ipv6_nets = [] { return std::vector<IPNet>{}; };
    o.sighted = [lan](const p2p::PeerId&) { return lan; };
    return o;
  }
};

// mac pairs with pc, which responds; over the local network both sides trust
// at once, over the internet pc holds the pairing for its user.
TEST(PairingService, PairsOverTheLocalNetworkAndHoldsInternetPairings) {
  for (bool lan : {true, false}) {
    PairPeer pc("pc", lan), mac("mac");
    FakeHost::link(*mac.host, *pc.host, false, "/ip4/203.0.113.7/tcp/4001");
    pc.state.set_product("tarnel");
    mac.state.set_product("orvane");
    pc.pairing.set_code("ABCD-EFGH-JKMN");
    pc.pairing.open_for_pairing();
    p2p::PeerId held;
    pc.pairing.set_on_pending_pair([&](const p2p::PeerId& p) { held = p; });

    auto r = mac.pairing.pair(base::Context::background(), pc.id, "abcd-efgh-jkmn");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, "pc");
    EXPECT_TRUE(mac.trust.is_pinned(pc.id));
    EXPECT_EQ(mac.trust.peer_product(pc.id), "tarnel");
    pc.host->close();  // joins the responder
    if (lan) {
      EXPECT_TRUE(pc.trust.is_pinned(mac.id));
      EXPECT_EQ(pc.trust.name_of(mac.id), "mac");
      EXPECT_FALSE(pc.pairing.pairing_open()) << "a pairing closes the window";
      continue;
    }
    EXPECT_FALSE(pc.trust.is_pinned(mac.id)) << "held for the user";
    EXPECT_EQ(held, mac.id);
    ASSERT_EQ(pc.pairing.pending_confirmations().size(), 1u);
    EXPECT_EQ(pc.pairing.pending_confirmations()[0].confirm, confirm_code(pc.id, mac.id));
    EXPECT_TRUE(pc.pairing.confirm_pairing(mac.id));
    EXPECT_TRUE(pc.trust.is_pinned(mac.id));
    EXPECT_FALSE(pc.pairing.confirm_pairing(mac.id)) << "nothing left to confirm";
  }
}

// In demo mode a held pairing is listed under a made-up name, never the one
// the device sent.
TEST(PairingService, DemoModeHidesTheHeldDevicesName) {
  PairPeer pc("pc", false, true), mac("Al's MacBook");
  FakeHost::link(*mac.host, *pc.host, false, "/ip4/203.0.113.7/tcp/4001");
  pc.pairing.set_code("ABCD-EFGH-JKMN");
  pc.pairing.open_for_pairing();
  auto r = mac.pairing.pair(base::Context::background(), pc.id, "abcd-efgh-jkmn");
  ASSERT_TRUE(r.ok()) << r.error().message();
  pc.host->close();
  auto held = pc.pairing.pending_confirmations();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].name, demo_name_for(mac.id.to_string()));
  EXPECT_NE(held[0].name, "Al's MacBook");
}

// A guesser's attempt: a hello, then a finish with a proof it could not make.
// True when the responder answered it (with a refusal).
bool guess(PairPeer& from, PairPeer& to) {
  auto s = from.host->open_stream(base::Context::background(), to.id, {std::string(kPairProtocol)});
  if (!s) return false;
  PairHello h;
  h.nonce = base::Bytes(24, 7);
  base::json j;
  if (write_json(**s, to_json(h)) || read_json(**s, j)) return false;
  if (write_json(**s, to_json(PairFinish{base::Bytes(32, 1)})) || read_json(**s, j)) return false;
  auto r = pair_result_from(j);
  return r && !r->ok;
}

// What the responder refuses, and what that tells the initiator.
TEST(PairingService, RefusalsAndLockOuts) {
  PairPeer pc("pc"), mac("mac");
  FakeHost::link(*mac.host, *pc.host);
  pc.pairing.set_code("ABCD-EFGH-JKMN");
  auto pair = [&](const std::string& code) { return mac.pairing.pair(base::Context::background(), pc.id, code); };
  // Attempts count from their start: while the limit is in flight, the next
  // one is refused; those that end without a wrong proof give their place back.
  for (int i = 0; i < kPairPeerFailLimit; ++i) EXPECT_TRUE(pc.pairing.begin_pair_attempt(mac.id)) << i;
  EXPECT_FALSE(pc.pairing.begin_pair_attempt(mac.id));
  for (int i = 0; i < kPairPeerFailLimit; ++i)
    pc.pairing.end_pair_attempt(mac.id, PairingService::PairAttemptEnd::other);
  EXPECT_TRUE(pc.pairing.begin_pair_attempt(mac.id));
  pc.pairing.end_pair_attempt(mac.id, PairingService::PairAttemptEnd::other);

  // The window is closed: the stream is closed unread.
  auto closed = pair("ABCD-EFGH-JKMN");
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(is_dropped_connection(closed.error())) << closed.error().message();

  pc.pairing.open_for_pairing();
  for (int i = 0; i < kPairPeerFailLimit; ++i) {
    auto r = pair("ABCD-EFGH-JKMP");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::is(r.error(), errWrongCode)) << r.error().message();
    EXPECT_FALSE(is_dropped_connection(r.error()));
  }
  // The initiator gives up before its finish, so the responder counts no
  // failure: the lock-out follows wrong proofs, which only a guesser sends.
  // Wrong proofs, which only a guesser sends, count until the lock-out.
  for (int i = 0; i < kPairPeerFailLimit; ++i) EXPECT_TRUE(guess(mac, pc)) << i;
  auto locked = pair("ABCD-EFGH-JKMN");
  ASSERT_FALSE(locked.ok());
  EXPECT_TRUE(is_dropped_connection(locked.error())) << "refused unread: " << locked.error().message();
  EXPECT_FALSE(pc.trust.is_pinned(mac.id));
}

// The responder stores the pairing before it answers: when the trust list
// can't be written the initiator is told the refusal, and nothing is trusted.
TEST(PairingService, TheTrustListIsWrittenBeforeTheAnswer) {
  PairPeer pc("pc"), mac("mac");
  FakeHost::link(*mac.host, *pc.host);
  pc.pairing.set_code("ABCD-EFGH-JKMN");
  pc.pairing.open_for_pairing();
  std::filesystem::create_directories(pc.dir / "pinned.json" / "in-the-way");
  auto r = mac.pairing.pair(base::Context::background(), pc.id, "ABCD-EFGH-JKMN");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::is(r.error(), errCodeRejected)) << r.error().message();
  EXPECT_FALSE(mac.trust.is_pinned(pc.id));
  pc.host->close();
  EXPECT_FALSE(pc.trust.is_pinned(mac.id));

}

// Guessers in parallel from one identity: no more of them are answered than
// the lock-out allows, however many are in flight at once.
TEST(PairingService, ParallelGuessesStopAtTheLimit) {
  PairPeer pc("pc"), mac("mac");
  FakeHost::link(*mac.host, *pc.host);
  pc.pairing.set_code("ABCD-EFGH-JKMN");
  pc.pairing.open_for_pairing();
  std::atomic<int> answered{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 40; ++i)
    guessers.emplace_back([&] {
      if (guess(mac, pc)) ++answered;
    });
  for (auto& t : guessers) t.join();
  EXPECT_EQ(answered.load(), kPairPeerFailLimit);
}

}  // namespace
}  // namespace tarnel
