#include "core/pairing/pairing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/statefile.h"
#include "core/node/node.h"
#include "core/pairing/service.h"
#include "core/shares/service.h"
#include "core/trust/store.h"
#include "core/wire/frame.h"
#include "p2p/core/errors.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;

// A reader over fixed bytes that counts what was consumed.
struct Bytes {
  std::string data;
  size_t pos = 0;
  std::vector<std::string> writes;
  base::Result<size_t> read(base::MutBytesView b) {
    if (pos >= data.size()) return p2p::errEOF;
    size_t n = std::min(b.size(), data.size() - pos);
    std::memcpy(b.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
  base::Error write(base::BytesView b) {
    writes.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    return base::Error();
  }
};

std::string be32(uint32_t n) {
  return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

TEST(Frame, LengthsTruncationsAndTheBar) {
  // A JSON string of exactly the largest body.
  std::string big = "\"" + std::string(kMaxFrame - 2, 'x') + "\"";
  struct Case {
    std::string name, input;
    base::Error want;  // empty: a document is read
    size_t consumed;
  };
  std::vector<Case> cases{
      {"largest body", be32(kMaxFrame) + big, {}, 4 + kMaxFrame},
      {"one byte over the bar", be32(kMaxFrame + 1) + big + "x", errFrameTooLarge, 4},
      {"empty stream", "", p2p::errEOF, 0},
      {"cut inside the length", std::string("\0\0", 2), errUnexpectedEOF, 2},
      {"cut inside the body", be32(10) + "{\"a\":", errUnexpectedEOF, 9},
      {"a length and no body", be32(5), errUnexpectedEOF, 4},
      {"length 0", be32(0), base::Error::make("invalid JSON"), 4},
  };
  for (auto& c : cases) {
    Bytes in{c.input, 0, {}};
    base::json j;
    base::Error e = read_json(in, j);
    if (!c.want) {
      EXPECT_FALSE(e) << c.name << ": " << e.message();
      EXPECT_EQ(j.get<std::string>().size(), kMaxFrame - 2) << c.name;
    } else if (c.want.message() == "invalid JSON") {
      EXPECT_NE(e.message().find("invalid JSON"), std::string::npos) << c.name << ": " << e.message();
    } else {
      EXPECT_TRUE(base::is(e, c.want)) << c.name << ": " << e.message();
    }
    EXPECT_EQ(in.pos, c.consumed) << c.name;
  }
  EXPECT_EQ(errFrameTooLarge.message(), "frame too large");

  Bytes out;
  ASSERT_FALSE(write_json(out, base::json{{"OK", true}}));
  ASSERT_EQ(out.writes.size(), 2u) << "length and body are two writes";
  EXPECT_EQ(out.writes[0], be32(11));
  EXPECT_EQ(out.writes[1], R"({"OK":true})");
}

TEST(Pairing, CodesMessagesAndAddresses) {
  for (std::string_view c : {"abcd-efgh-jkmn", "ABCDEFGHJKMN", "  abcd efgh\tjkmn \n"})
    EXPECT_EQ(base::to_string(normalize_code(c)), "ABCDEFGHJKMN") << c;

  // Keys match without regard to case; unknown keys are ignored; the result
  // leaves out empty fields.
  auto h = pair_hello_from(*base::parse_json(R"({"nonce":"AAEC","NAME":"Mac","x":1,"caps":["a"]})"));
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->nonce.size(), 3u);
  EXPECT_EQ(h->name, "Mac");
  EXPECT_EQ(h->caps, std::vector<std::string>{"a"});
  EXPECT_EQ(base::dump_json(to_json(PairResult{})), R"({"OK":false})");
  EXPECT_EQ(base::dump_json(to_json(PairHello{})),
            R"({"Nonce":null,"Name":"","Version":"","Product":"","AppID":"","Caps":null})");

  EXPECT_TRUE(proofs_equal(base::as_bytes("abc"), base::as_bytes("abc")));
  EXPECT_FALSE(proofs_equal(base::as_bytes("abc"), base::as_bytes("abd")));
  EXPECT_FALSE(proofs_equal(base::as_bytes("abc"), base::as_bytes("ab")));

  for (auto [e, want] : std::vector<std::pair<base::Error, bool>>{
           {p2p::errEOF, true},
           {base::wrap("read", errUnexpectedEOF), true},
           {p2p::errStreamReset, true},
           {base::wrap("write", p2p::errConnReset), true},
           {base::wrap("read", p2p::errClosed), true},
           {errWrongCode, false},
           // Judged by identity, never by text: a share named "Geoffrey" is no EOF.
           {base::Error::make("open \"/Geoffrey/notes.txt\": permission denied"), false},
           {base::Error::make("stream reset by the user"), false},
           {p2p::errDeadline, false}})
    EXPECT_EQ(is_dropped_connection(e), want) << e.message();

  std::vector<IPNet> nets{{"2001:db8:1:2::10", 64}, {"2001:db8:9::1", 48}, {"10.0.0.1", 64}};
  for (auto [ip, want] : std::vector<std::pair<std::string, bool>>{{"2001:db8:1:2::99", true},
                                                                   {"2001:db8:1:3::1", false},
                                                                   {"2001:db8:9::5", false},  // a /48 is too wide
                                                                   {"fe80::1", false},
                                                                   {"::ffff:10.0.0.2", false},
                                                                   {"10.0.0.2", false}})
    EXPECT_EQ(same_ipv6_subnet(ip, nets), want) << ip;

  os::IfaceAddr eth;
  eth.name = "eth0";
  eth.is_up = eth.is_broadcast = true;
  EXPECT_TRUE(physical_lan(eth));
  auto tun = eth;
  tun.name = "UTUN3";
  EXPECT_FALSE(physical_lan(tun));
  auto ptp = eth;
  ptp.is_point_to_point = true;
  EXPECT_FALSE(physical_lan(ptp));
}

// ---- two nodes on loopback

struct PairDir {
  fs::path path = fs::temp_directory_path() / ("pair-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  PairDir() { fs::remove_all(path); }
  ~PairDir() { fs::remove_all(path); }
  static inline int n = 0;
};

struct PairFixture : ::testing::Test {
  PairDir da, db;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<Node> a, b;  // a responds, b initiates
  void SetUp() override {
    NodeOptions o;
    o.listen = {"/ip4/127.0.0.1/tcp/0"};
    o.mdns = false;
    o.host_name = "desk-pc";
    o.clock = clock;
    // Long enough for a loaded machine (the initiators here answer at once),
    // short enough for the deadline case to wait it out.
    o.pair_read_timeout = 2s;
    a = *new_node_with_options(da.path, true, o);
    o.host_name = "mac";
    o.clock = nullptr;
    b = *new_node_with_options(db.path, true, o);
    a->state().set_product("tarnel");
    a->state().set_version("1.2.3");
    b->state().set_product("orvane");
    ASSERT_TRUE(a->start_sharing_with_code({}, "ABCD-EFGH-JKMN").ok());
    a->pairing().open_for_pairing();
  }
  void TearDown() override {
    (void)b->close();
    (void)a->close();
  }
  base::Error dial(const base::Context&) {
    auto [ctx, cancel] = base::with_timeout(base::Context::background(), 5s);
    auto e = b->host()->run_blocking(b->host()->connect(ctx, p2p::PeerInfo{a->peer_id(), a->host()->listen_addrs()}));
    cancel();
    return e;
  }
  base::Result<std::string> pair(const std::string& code) {
    auto [ctx, cancel] = base::with_timeout(base::Context::background(), 10s);
    auto r = b->pairing().connect_and_pair(ctx, a->peer_id(), code, [this](const base::Context& c) { return dial(c); });
    cancel();
    return r;
  }
  // A raw initiator that sends a finish whatever the reply's proof: what a
  // guesser does. Returns the result, or the error where the stream ended.
  base::Result<PairResult> guess() {
    if (auto e = dial(base::Context::background())) return e;
    auto [ctx, cancel] = base::with_timeout(base::Context::background(), 5s);
    auto s = p2p::open_blocking_stream(b->host(), ctx, a->peer_id(), {std::string(kPairProtocol)});
    cancel();
    if (!s) return s.error();
    PairHello h;
    h.nonce = base::Bytes(24, 7);
    base::json j;
    if (auto e = write_json(**s, to_json(h))) return e;
    if (auto e = read_json(**s, j)) return e;
    if (auto e = write_json(**s, to_json(PairFinish{base::Bytes(32, 1)}))) return e;
    if (auto e = read_json(**s, j)) return e;
    return pair_result_from(j);
  }
};

TEST_F(PairFixture, TheRightCodePairsBothSides) {
  auto r = pair("abcd efgh jkmn");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "desk-pc");
  EXPECT_TRUE(b->trust().is_pinned(a->peer_id()));
  EXPECT_EQ(b->trust().peer_version(a->peer_id()), "1.2.3");
  // The responder stores the pairing just after its answer.
  for (int i = 0; i < 200 && (!a->trust().is_pinned(b->peer_id()) || a->pairing().pairing_open()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(a->trust().is_pinned(b->peer_id())) << "loopback is the local network: trusted at once";
  EXPECT_EQ(a->trust().name_of(b->peer_id()), "mac");
  EXPECT_EQ(a->trust().peer_product(b->peer_id()), "orvane");
  EXPECT_FALSE(a->pairing().pairing_open()) << "a local pairing closes the window";
  EXPECT_TRUE(a->pairing().pending_confirmations().empty());
}

TEST_F(PairFixture, RefusalsWrongCodesAndTwoTarnels) {
  auto r = pair("ZZZZ-ZZZZ-ZZZZ");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kWrongCode) << "the responder's proof fails first";
  EXPECT_FALSE(a->trust().is_pinned(b->peer_id()));

  b->state().set_product("tarnel");
  r = pair("ABCD-EFGH-JKMN");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kTwoTarnels);
  b->state().set_product("orvane");

  a->state().pause();
  EXPECT_TRUE(is_dropped_connection(guess().error())) << "paused: closed without a reply";
  a->state().resume();

  // Guesses: each gets the negative result; the sixth is refused unanswered
  // until the lock ends.
  for (int i = 0; i < kPairPeerFailLimit; ++i) {
    auto g = guess();
    ASSERT_TRUE(g.ok()) << i << ": " << g.error().message();
    EXPECT_FALSE(g->ok);
  }
  EXPECT_FALSE(guess().ok()) << "locked out";
  clock->advance(kPairPeerLock + 1s);
  auto g = guess();
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_FALSE(g->ok);
  EXPECT_TRUE(pair("ABCD-EFGH-JKMN").ok()) << "the right code after the lock";
}

TEST_F(PairFixture, DeadlinesOnBothSides) {
  // The responder drops an initiator that never sends its hello.
  ASSERT_FALSE(dial(base::Context::background()));
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), 5s);
  auto s = p2p::open_blocking_stream(b->host(), ctx, a->peer_id(), {std::string(kPairProtocol)});
  cancel();
  ASSERT_TRUE(s.ok());
  uint8_t buf[4];
  (*s)->set_read_deadline(std::chrono::steady_clock::now() + 5s);
  auto rd = (*s)->read(buf);
  ASSERT_FALSE(rd.ok());
  EXPECT_TRUE(base::is(rd.error(), p2p::errEOF)) << rd.error().message();

  // The initiator gives up on a responder that never answers, by its context.
  auto held = std::make_shared<std::vector<std::shared_ptr<p2p::Stream>>>();
  a->host()->set_stream_handler(std::string(kPairProtocol), [held](std::shared_ptr<p2p::Stream> st) {
    held->push_back(std::move(st));  // accepted, never answered
  });
  auto [pctx, pcancel] = base::with_timeout(base::Context::background(), 500ms);
  auto r = b->pairing().pair(pctx, a->peer_id(), "ABCD-EFGH-JKMN");
  pcancel();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(b->trust().is_pinned(a->peer_id()));
}

}  // namespace
}  // namespace tarnel

namespace tarnel {
namespace {

// After pairing, the initiator's SFTP client reads and writes the responder's shares.
TEST_F(PairFixture, PairedDevicesReachEachOthersShares) {
  fs::path dir = da.path.parent_path() / (da.path.filename().string() + "-share");
  fs::create_directories(dir);
  {
    std::ofstream(dir / "x.txt") << "shared text";
  }
  SharedFolder f;
  f.name = "Docs";
  f.path = dir.string();
  f.read_write = true;
  a->shares().set_shares({f});
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), 10s);
  auto before = b->shares().open_sftp(ctx, a->peer_id());
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().message(), "device is not paired");
  ASSERT_TRUE(pair("ABCD-EFGH-JKMN").ok());
  for (int i = 0; i < 200 && !a->trust().is_pinned(b->peer_id()); ++i) std::this_thread::sleep_for(10ms);

  auto c = b->shares().open_sftp(ctx, a->peer_id());
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto root = (*c)->list("/");
  ASSERT_TRUE(root.ok()) << root.error().message();
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].name, "Docs");
  auto data = (*c)->read_file("/Docs/x.txt");
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_EQ(base::to_string(*data), "shared text");
  auto missing = (*c)->read_file("/Docs/none.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("code 2"), std::string::npos) << missing.error().message();
  // A file of more than a window of requests, there and back.
  std::string big(5 * 1024 * 1024 + 1, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  std::ofstream(dir / "big.bin", std::ios::binary) << big;
  auto got = (*c)->download("/Docs/big.bin", dir / "got.bin");
  ASSERT_TRUE(got.ok()) << got.error().message();
  auto sent = (*c)->upload(dir / "got.bin", "/Docs/sent.bin");
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  auto back = base::read_file(dir / "sent.bin");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(base::to_string(*back) == big);
  c->reset();
  cancel();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnel
