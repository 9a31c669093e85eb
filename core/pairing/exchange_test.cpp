// The pairing exchange on its own, over the in-memory stream pair: no host,
// no node.
#include "core/pairing/exchange.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/wire/frame.h"
#include "p2p/core/errors.h"
#include "p2p/peer/test_util.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;

using p2p::test_util::new_peer;

// Two identities joined by an in-memory pair: ini (the initiator, the Mac)
// on end a, resp (the responder) on end b.
struct Sides {
  PairIdentity ini{new_peer(), "Mac", "2.0", "orvane", "mac-app", {"clip_receipt", "collab_sync"}};
  PairIdentity resp{new_peer(), "desk-pc", "1.2.3", "tarnel", "pc-app", {"clip_receipt"}};
  std::unique_ptr<Stream> a, b;
  Sides() {
    MemPairOptions o;
    o.a_sees = resp.self;
    o.b_sees = ini.self;
    auto [x, y] = mem_stream_pair(o);
    a = std::move(x);
    b = std::move(y);
  }
};

// The responder as the service runs it: OK with its identity once proven.
PairResponse respond_and_answer(Stream& s, const std::string& code, const PairIdentity& me,
                                std::chrono::milliseconds timeout = 1s) {
  PairResponse r = respond_pair(s, normalize_code(code), me, timeout);
  if (r.step == PairStep::proven) {
    PairResult ok{true, me.name, me.version, me.product, me.app_id, me.caps};
    EXPECT_FALSE(write_pair_result(s, ok));
  } else if (r.step == PairStep::wrong_code) {
    EXPECT_FALSE(write_pair_result(s, PairResult{}));
  }
  s.close();
  return r;
}

TEST(PairExchange, OutcomesOfBothSides) {
  struct Case {
    const char* name;
    std::string ini_code, resp_code;
    std::string ini_product;
    PairStep resp_step;
    base::Error ini_err;  // empty: paired
  } cases[] = {
      {"same code, other spelling", "abcd efgh-jkmn", "ABCD-EFGH-JKMN", "orvane", PairStep::proven, {}},
      // The responder's proof fails first, so the initiator never sends its
      // finish and the responder sees the stream end.
      {"wrong code", "ABCD-EFGH-JKMP", "ABCD-EFGH-JKMN", "orvane", PairStep::abandoned, errWrongCode},
      {"two Tarnels", "ABCD-EFGH-JKMN", "ABCD-EFGH-JKMN", "tarnel", PairStep::two_tarnels, errTwoTarnels},
  };
  for (const auto& c : cases) {
    Sides s;
    s.ini.product = c.ini_product;
    PairResponse resp;
    std::thread t([&] { resp = respond_and_answer(*s.b, c.resp_code, s.resp); });
    auto r = initiate_pair(*s.a, normalize_code(c.ini_code), s.ini, s.resp.self);
    s.a->close();
    t.join();
    EXPECT_EQ(resp.step, c.resp_step) << c.name;
    if (c.ini_err) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(base::is(r.error(), c.ini_err)) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->name, "desk-pc");
    EXPECT_EQ(r->version, "1.2.3");
    EXPECT_EQ(r->product, "tarnel");
    EXPECT_EQ(r->app_id, "pc-app");
    EXPECT_EQ(resp.hello.name, "Mac");
    EXPECT_EQ(resp.hello.caps, s.ini.caps);
  }
}

// A guesser: a hello, then a finish with a proof it could not make. The
// responder tells the wrong code; an initiator told {"OK":false} reports the
// rejection.
TEST(PairExchange, AGuessedFinishIsAWrongCodeAndARefusalIsARejection) {
  Sides s;
  PairResponse resp;
  std::thread t([&] { resp = respond_and_answer(*s.b, "ABCD-EFGH-JKMN", s.resp); });
  PairHello h;
  h.nonce = base::Bytes(24, 7);
  base::json j;
  ASSERT_FALSE(write_json(*s.a, to_json(h)));
  ASSERT_FALSE(read_json(*s.a, j));
  ASSERT_FALSE(write_json(*s.a, to_json(PairFinish{base::Bytes(32, 1)})));
  ASSERT_FALSE(read_json(*s.a, j));
  t.join();
  EXPECT_EQ(resp.step, PairStep::wrong_code);
  auto res = pair_result_from(j);
  ASSERT_TRUE(res.ok());
  EXPECT_FALSE(res->ok);

  // A responder that knows the code but refuses ours.
  Sides r;
  std::thread t2([&] {
    PairResponse p = respond_pair(*r.b, normalize_code("ABCD-EFGH-JKMN"), r.resp, 1s);
    EXPECT_EQ(p.step, PairStep::proven);
    EXPECT_FALSE(write_pair_result(*r.b, PairResult{}));
    r.b->close();
  });
  auto got = initiate_pair(*r.a, normalize_code("ABCD-EFGH-JKMN"), r.ini, r.resp.self);
  t2.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::is(got.error(), errCodeRejected)) << got.error().message();
}

TEST(PairExchange, TheResponderBoundsEachMessageAndRefusesShortNonces) {
  {
    // A hello whose nonce is too short.
    Sides s;
    PairHello h;
    h.nonce = base::Bytes(kPairMinHelloNonce - 1, 1);
    ASSERT_FALSE(write_json(*s.a, to_json(h)));
    EXPECT_EQ(respond_pair(*s.b, normalize_code("ABCD-EFGH-JKMN"), s.resp, 1s).step, PairStep::malformed_hello);
  }
  {
    // An initiator that says nothing: the responder gives up after its wait.
    Sides s;
    auto r = respond_pair(*s.b, normalize_code("ABCD-EFGH-JKMN"), s.resp, 50ms);
    EXPECT_EQ(r.step, PairStep::malformed_hello);
    EXPECT_TRUE(base::is(r.err, p2p::errDeadline)) << r.err.message();
  }
  {
    // One that stops after its hello: the finish has its own wait.
    Sides s;
    PairHello h;
    h.nonce = base::Bytes(24, 3);
    ASSERT_FALSE(write_json(*s.a, to_json(h)));
    auto r = respond_pair(*s.b, normalize_code("ABCD-EFGH-JKMN"), s.resp, 50ms);
    EXPECT_EQ(r.step, PairStep::abandoned);
    EXPECT_TRUE(base::is(r.err, p2p::errDeadline)) << r.err.message();
  }
}

}  // namespace
}  // namespace tarnel
