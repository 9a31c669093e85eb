// Every JSON document this node reads from a peer or a file goes through one
// depth bound: just under and at the bound each protocol and file reads as
// usual, one level more is a decode error answered as that protocol answers
// one, and a document nested a hundred thousand deep (a frame of 200,022
// bytes) costs no more than the bound's worth.
#include <gtest/gtest.h>

#include <fstream>

#include "base/encoding.h"
#include "base/jsonx.h"
#include "core/clipboard/service.h"
#include "core/env/test_env.h"
#include "core/offers/offers.h"
#include "core/pairing/exchange.h"
#include "core/pairing/pairingcode.h"
#include "core/sync/service.h"
#include "core/trust/trustlist.h"
#include "core/wire/frame.h"
#include "p2p/core/errors.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using base::kMaxJsonDepth;

// head, then arrays opened and closed so that the document is depth deep
// (head opens the first level), then tail.
std::string nested(std::string_view head, size_t depth, std::string_view tail) {
  std::string s(head);
  s.append(depth - 1, '[');
  s.append(depth - 1, ']');
  s += tail;
  return s;
}

std::string framed(std::string_view body) {
  std::string out(4, '\0');
  const auto n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (24 - 8 * i));
  return out + std::string(body);
}

void put(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary | std::ios::trunc) << data; }

// What one reader made of a document depth deep: "read" when it went as usual,
// else what the protocol answered.
using Reader = std::function<std::string(size_t depth)>;

std::string sync_bye(size_t depth) {
  TestPeer pc("nest-sync-pc"), mac("nest-sync-mac");
  TransferEvents events;
  SyncService sync(pc.env, pc.links, events, SyncOptions{"host"});
  register_handler(pc.env, std::string(kSyncProtocol), SyncService::sync_admission(),
                   [&](const base::Context& ctx, Stream& s) { sync.handle_collab_sync(ctx, s); });
  FakeHost::link(*pc.host, *mac.host);
  pc.trust.pin(mac.id, "Mac");
  std::string out;
  {
    auto s = mac.host->open_stream(base::Context::background(), pc.id, {std::string(kSyncProtocol)});
    if (!s) return "open: " + s.error().message();
    (*s)->set_deadline(std::chrono::steady_clock::now() + 30s);
    (void)(*s)->write(base::as_bytes(framed(nested(R"({"t":"bye","payload":)", depth, "}"))));
    base::json j;
    auto e = read_json(**s, j);
    out = !e ? (j.value("t", "") == "done" ? "read" : j.dump()) : base::is(e, p2p::errEOF) ? "closed" : e.message();
  }
  pc.host->close();
  return out;
}

std::string clipboard_item(size_t depth) {
  TestPeer pc("nest-clip-pc"), mac("nest-clip-mac");
  TransferEvents events;
  ClipboardService svc(pc.env, events);
  std::vector<ClipboardItem> got;
  svc.set_on_clipboard([&](ClipboardItem item) { got.push_back(std::move(item)); });
  register_handler(pc.env, std::string(kClipboardProtocol), ClipboardService::admission(),
                   [&](const base::Context& ctx, Stream& s) { svc.handle_clipboard(ctx, s); });
  FakeHost::link(*pc.host, *mac.host);
  pc.trust.pin(mac.id, "Mac");
  LogLines lines(LogLines::kInfo);
  std::string out;
  {
    auto s = mac.host->open_stream(base::Context::background(), pc.id, {std::string(kClipboardProtocol)});
    if (!s) return "open: " + s.error().message();
    (void)(*s)->write(base::as_bytes(framed(nested(R"({"kind":"text","text":"hi","extra":)", depth, "}"))));
    (void)(*s)->close_write();
    uint8_t b = 0;
    auto r = (*s)->read(base::MutBytesView(&b, 1));
    out = r ? "receipt" : base::is(r.error(), p2p::errStreamReset) ? "reset" : r.error().message();
  }
  pc.host->close();
  if (out == "receipt" && got.size() == 1 && got[0].text == "hi") return "read";
  if (out == "reset" && lines.count("clip: recv FAILED from=") == 1 && lines.count("nested deeper than 128 levels") == 1)
    return "reset with its line";
  return out + "\n" + lines.all();
}

std::string pairing_hello(size_t depth) {
  MemPairOptions o;
  PairIdentity me{p2p::PeerId::from_public_key(p2p::PrivateKey::generate()->public_key()), "pc", "1", "tarnel", "a", {}};
  o.b_sees = p2p::PeerId::from_public_key(p2p::PrivateKey::generate()->public_key());
  auto [a, b] = mem_stream_pair(o);
  const std::string nonce = base::base64_std_encode(base::Bytes(24, 7));
  (void)a->write(base::as_bytes(framed(nested(R"({"Nonce":")" + nonce + R"(","Extra":)", depth, "}"))));
  auto r = respond_pair(*b, normalize_code("ABCD-EFGH-JKMN"), me, 50ms);
  if (r.step == PairStep::abandoned) return "read";  // answered, then no finish came
  if (r.step == PairStep::malformed_hello && base::is(r.err, base::errJsonTooDeep)) return "malformed hello";
  return "step " + std::to_string(static_cast<int>(r.step)) + ": " + r.err.message();
}

std::string offers_file(size_t depth) {
  TestPeer t("nest-offers", std::make_shared<base::FakeClock>());
  put(t.dir / "here", "x");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(t.clock->now().time_since_epoch()).count();
  const std::string rec = base::json{{"id", "o1"}, {"path", (t.dir / "here").string()}, {"name", "here"},
                                     {"size", 1}, {"isDir", false}, {"at", now}}
                              .dump();
  // [ {record ..., "extra": [[…]]} ]: the record opens level 2.
  put(t.dir / "offers.json", "[" + rec.substr(0, rec.size() - 1) + ",\"extra\":" + nested("[", depth - 2, "]") + "}]");
  TransferEvents ev;
  OfferService svc(t.env, t.links, ev);
  svc.load_offers();
  return svc.offers().size() == 1 ? "read" : "nothing loaded";
}

std::string trust_file(size_t depth) {
  TestPeer t("nest-trust");
  const auto mac = p2p::PeerId::from_public_key(p2p::PrivateKey::generate()->public_key());
  // {"<id>": {"version": "9", "extra": [[…]]}}: the device's record opens level 2.
  put(t.dir / std::string(kPairedMetaFile),
      "{\"" + mac.to_string() + "\":{\"version\":\"9\",\"extra\":" + nested("[", depth - 2, "]") + "}}");
  const auto versions = load_trust_list(t.dir, t.id).list.versions;
  return versions.count(mac) && versions.at(mac) == "9" ? "read" : "nothing loaded";
}

TEST(JsonNesting, EveryReaderRefusesPastTheBound) {
  struct Case {
    const char* what;
    Reader read;
    std::string refused;
  };
  const std::vector<Case> cases = {
      {"sync frame", sync_bye, "closed"},
      {"clipboard frame", clipboard_item, "reset with its line"},
      {"pairing hello", pairing_hello, "malformed hello"},
      {"offers.json", offers_file, "nothing loaded"},
      {"paired-meta.json", trust_file, "nothing loaded"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(kMaxJsonDepth - 1), "read") << c.what;
    EXPECT_EQ(c.read(kMaxJsonDepth), "read") << c.what;
    EXPECT_EQ(c.read(kMaxJsonDepth + 1), c.refused) << c.what;
    EXPECT_EQ(c.read(100'000), c.refused) << c.what;
  }
}

TEST(JsonNesting, TheBoundHoldsInTheParserItself) {
  for (size_t depth : {size_t(1), kMaxJsonDepth - 1, kMaxJsonDepth, kMaxJsonDepth + 1, size_t(30'000'000)}) {
    auto j = base::parse_json(nested("[", depth, "]"));
    EXPECT_EQ(j.ok(), depth <= kMaxJsonDepth) << depth;
    if (!j) {
      EXPECT_TRUE(base::is(j.error(), base::errJsonTooDeep));
      EXPECT_EQ(j.error().message(), "invalid JSON: nested deeper than 128 levels");
    }
  }
  // Objects count as arrays do; a malformed document past the bound says it is too deep.
  std::string objects;
  for (size_t i = 0; i < kMaxJsonDepth; ++i) objects += "{\"a\":";
  EXPECT_TRUE(base::parse_json(objects + "1" + std::string(kMaxJsonDepth, '}')).ok());
  EXPECT_TRUE(base::is(base::parse_json(objects + "[1]" + std::string(kMaxJsonDepth, '}')).error(), base::errJsonTooDeep));
  EXPECT_TRUE(base::is(base::parse_json(objects + "[x").error(), base::errJsonTooDeep));
  EXPECT_FALSE(base::is(base::parse_json(objects + "x").error(), base::errJsonTooDeep));
}

}  // namespace
}  // namespace tarnel
