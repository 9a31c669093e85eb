/*
 * Tests drive RendezvousService through fakes: FakeRouting stands in for the DHT and records what
 * it is asked, FakeHttps keeps every request and gives back one scripted answer, and Rig wires
 * both into a service built on a TestPeer, with code, address and relay callbacks the tests can
 * change under a lock. Free functions are tested directly: namespace derivation, reply parsing,
 * entry grouping and the advertisement's backoff. The advertisement, the report loop and the
 * search forwarders run on the service's own tasks, so tests wait on condition variables or poll
 * in 10 ms steps for up to about 10 s. A last test runs a whole node, whose pairing window starts
 * and stops the code's record.
 */
#include "core/discovery/rendezvous.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "core/env/test_env.h"
#include "core/node/node.h"
#include "core/pairing/service.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using base::Result;
using p2p::Multiaddr;
using p2p::PeerId;
using p2p::PeerInfo;

// Each call generates a new key pair, so every id is distinct from the others and from the rig's
// own.
PeerId new_id() { return PeerId::from_public_key(p2p::PrivateKey::generate()->public_key()); }

// Debug lines, from whichever thread writes them.
class DebugLines {
 public:
  // Installs a process-wide sink; lines may come from the service's tasks, hence the lock. The
  // destructor removes the sink, so a DebugLines must outlive every thread that can still log.
  DebugLines() {
    enable_debug_logging([this](std::string_view m) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(m);
    });
  }
  ~DebugLines() { enable_debug_logging(nullptr); }
  // Hands over the lines gathered so far and empties the buffer, so each check sees only what was
  // logged since the previous take.
  std::vector<std::string> take() {
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The DHT: what it was asked, and look-ups that can be held until their
// context ends.
class FakeRouting final : public CodeRouting {
 public:
  // Never fails and always claims a 3 h lifetime; the service tests that care about lifetimes
  // supply their own advertiser instead.
  Result<std::chrono::nanoseconds> advertise(const base::Context& ctx, const std::string& ns) override {
    advertised.push_back(ns);
    return std::chrono::nanoseconds(3h);
  }
  // Three modes, checked in this order: a scripted search; a search held until its context ends,
  // with held counting the ones in flight so a test can see one start and then see close end it;
  // or every provider handed on synchronously, followed by success.
  base::Error find_peers(const base::Context& ctx, const std::string& ns, const FoundFn& on_found) override {
    searched = ns;
    if (search) return search(ctx, on_found);
    if (hold_searches) {
      ++held;
      ctx.wait();
      --held;
      return ctx.err();
    }
    for (const auto& p : providers) on_found(p);
    return {};
  }
  // Always succeeds with the asked id and no addresses, so find_peer_on_dht here exercises only
  // the warming and no-DHT paths.
  Result<PeerInfo> find_peer(const base::Context& ctx, const PeerId& p) override { return PeerInfo{p, {}}; }
  void refresh() override { ++refreshes; }

  std::vector<std::string> advertised;
  std::string searched;
  std::vector<PeerInfo> providers;
  bool hold_searches = false;
  // Instead of the above: the search as the test scripts it.
  std::function<base::Error(const base::Context&, const FoundFn&)> search;
  // Atomic because the service's tasks change them while the test thread reads them.
  std::atomic<int> held{0}, refreshes{0};
};

// The rendezvous service's side of the HTTPS client: every request kept, one
// answer for all.
class FakeHttps final : public HttpsClient {
 public:
  // Records the request before checking fail, so a failing client still shows how many requests
  // went out.
  Result<HttpsResponse> send(const base::Context&, const HttpsRequest& req) override {
    std::lock_guard lk(mu);
    requests.push_back(req);
    if (fail) return base::Error::make("https: connection refused");
    return answer;
  }
  std::vector<HttpsRequest> take() {
    std::lock_guard lk(mu);
    return std::exchange(requests, {});
  }
  std::mutex mu;
  std::vector<HttpsRequest> requests;
  // A 200 with an empty peer list and an empty relay string, which parses as a valid reply.
  HttpsResponse answer{200, R"({"peers":[],"relays":""})"};
  bool fail = false;
};

struct Rig {
  // The system clock by default; the refresh-spacing test passes a FakeClock so it can step
  // through the 10 minute window. Product and version reach the body of each report.
  explicit Rig(std::shared_ptr<base::Clock> clock = base::system_clock()) : peer("rv", std::move(clock)) {
    peer.state.set_product("tarnel");
    peer.state.set_version("4.20.57");
  }
  // with_dht false leaves routing empty, which is how the no-DHT paths are reached. Each callback
  // reads the rig's fields under rig.mu, because the service may call them from its tasks while
  // the test changes code or addrs.
  RendezvousService& make(bool with_dht = true, bool local_only = false) {
    RendezvousOptions o;
    o.local_only = local_only;
    o.base_url = "https://rv.test";
    if (with_dht) o.routing = routing;
    o.https = https;
    o.code = [this] {
      std::lock_guard lk(mu);
      return code;
    };
    o.reachable_addrs = [this] {
      std::lock_guard lk(mu);
      return addrs;
    };
    o.apply_served_relays = [this](const std::string& t) {
      std::lock_guard lk(mu);
      applied.push_back(t);
    };
    svc = std::make_unique<RendezvousService>(peer.env, std::move(o));
    return *svc;
  }
  // Closing first joins the service's tasks, so none of them still calls the callbacks that
  // capture this rig.
  ~Rig() {
    if (svc) svc->close();
  }

  TestPeer peer;
  std::shared_ptr<FakeRouting> routing = std::make_shared<FakeRouting>();
  std::shared_ptr<FakeHttps> https = std::make_shared<FakeHttps>();
  std::mutex mu;  // guards code, addrs, applied
  std::string code;
  std::vector<std::string> addrs;
  std::vector<std::string> applied;
  std::unique_ptr<RendezvousService> svc;
};

// Dashes, case, spaces, tabs and surrounding padding do not change the code's namespace, while one
// different character gives another one. A peer namespace is 36 characters and shares the prefix.
TEST(Rendezvous, Namespaces) {
  for (const char* code : {"abcd-efgh-jkmn", "ABCDEFGHJKMN", " abcd efgh\tjkmn "})
    EXPECT_EQ(code_rendezvous(code), "qxtarnel1-GXTNCGN7VKD4VDQIGVGWAQWF4I") << code;
  EXPECT_NE(code_rendezvous("ABCDEFGHJKMP"), code_rendezvous("ABCDEFGHJKMN"));
  std::string p = peer_rendezvous(new_id());
  EXPECT_EQ(p.size(), 36u);
  EXPECT_TRUE(p.starts_with("qxtarnel1-"));
}

// Field names match regardless of case ("PEERS"), unknown fields are ignored and null arrays are
// accepted. A body that is not an object, or that has a wrong-typed or missing field, is rejected,
// and so is an empty body.
TEST(Rendezvous, RepliesDecodeOnlyAsTheRecord) {
  auto r = parse_rv_reply(
      R"({"PEERS":[{"peer":"a","addrs":["/ip4/1.2.3.4/tcp/1"],"t":17,"extra":1},{"peer":"b","addrs":null}],"relays":"x"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->peers.size(), 2u);
  EXPECT_EQ(r->peers[0].t, 17);
  EXPECT_EQ(r->relays, "x");
  EXPECT_TRUE(parse_rv_reply(R"({"peers":null})").ok());
  for (const char* bad : {"<html><body>Not here</body></html>", "[]", R"({"peers":{}})", R"({"relays":5})",
                          R"({"peers":[{"peer":1}]})", R"({"peers":[{"addrs":"/ip4/1.2.3.4/tcp/1"}]})", ""})
    EXPECT_FALSE(parse_rv_reply(bad).ok()) << bad;

  // Serialised, the entry leaves out its empty fields and its "t" value of 99.
  RvEntry e{"12D3Koo", {"/ip4/1.2.3.4/tcp/1/p2p/12D3Koo"}, "", "PC", "tarnel", "", "windows", 99};
  EXPECT_EQ(base::dump_json(rv_entry_json(e)),
            R"({"peer":"12D3Koo","addrs":["/ip4/1.2.3.4/tcp/1/p2p/12D3Koo"],"name":"PC","product":"tarnel","os":"windows"})");
}

// The free function takes this device's id: self's entry is dropped, text that is not an address
// is skipped, and the final "/p2p/" part becomes the grouping key and is removed from the stored
// address. relay's empty entry yields nothing.
TEST(Rendezvous, EntriesBecomeAddressRecords) {
  PeerId self = new_id(), mac = new_id(), other = new_id(), relay = new_id();
  auto at = [](const std::string& a, const PeerId& p) { return a + "/p2p/" + p.to_string(); };
  std::string circuit = at("/ip4/5.6.7.8/tcp/4001/p2p/" + relay.to_string() + "/p2p-circuit", mac);
  auto entry = [](const PeerId& p, std::vector<std::string> addrs) {
    RvEntry e;
    e.peer = p.to_string();
    e.addrs = std::move(addrs);
    return e;
  };
  std::vector<RvEntry> entries{
      entry(self, {at("/ip4/1.1.1.1/tcp/1", self)}),
      entry(mac, {at("/ip4/1.2.3.4/tcp/1", mac), "not an address", circuit, at("/ip4/9.9.9.9/tcp/2", other)}),
      // One address without its "/p2p/" part spoils the entry.
      entry(other, {at("/ip4/2.2.2.2/tcp/1", other), "/ip4/2.2.2.2/tcp/2"}),
      entry(relay, {}),
  };
  auto infos = entries_to_addr_infos(entries, self);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].id, mac);
  ASSERT_EQ(infos[0].addrs.size(), 2u);
  EXPECT_EQ(infos[0].addrs[0].to_string(), "/ip4/1.2.3.4/tcp/1");
  // Only the trailing "/p2p/<mac>" is removed; the relay's id and "/p2p-circuit" stay in the
  // circuit address.
  EXPECT_EQ(infos[0].addrs[1].to_string(), "/ip4/5.6.7.8/tcp/4001/p2p/" + relay.to_string() + "/p2p-circuit");
  // Grouped by the final "/p2p/" part, whatever the entry's "peer" says.
  EXPECT_EQ(infos[1].id, other);
  EXPECT_EQ(infos[1].addrs.size(), 1u);
}

// The wait doubles from 120 s with each failed attempt and is capped at 3600 s from the sixth
// attempt on.
TEST(Advert, BacksOffAndResets) {
  std::vector<int> waits;
  for (int n = 1; n <= 7; ++n) waits.push_back(static_cast<int>(advert_retry_wait(n).count()));
  EXPECT_EQ(waits, (std::vector<int>{120, 240, 480, 960, 1920, 3600, 3600}));

  DebugLines log;
  base::FakeClock clock;
  int calls = 0;
  // Each attempt moves the fake clock 1.5 s, which the log shows as "2s". The first six attempts
  // fail, then every one succeeds with a 3 h lifetime.
  Advertiser adv = [&](const base::Context&, const std::string& ns) -> Result<std::chrono::nanoseconds> {
    EXPECT_EQ(ns, "qxtarnel1-NS");
    clock.advance(1500ms);
    if (++calls <= 6) return base::Error::make("no peers to provide to");
    return std::chrono::nanoseconds(3h);
  };
  int failures = 0;
  std::vector<std::chrono::nanoseconds> got;
  // failures counts consecutive failures and returns to zero on success. After success the wait is
  // 9450 s, seven eighths of the 10800 s lifetime, shown in the log as 2h37m30s.
  for (int i = 0; i < 8; ++i) got.push_back(*advertise_round(base::Context::background(), adv, "qxtarnel1-NS", failures, clock));
  EXPECT_EQ(got, (std::vector<std::chrono::nanoseconds>{120s, 240s, 480s, 960s, 1920s, 3600s, 9450s, 9450s}));
  EXPECT_EQ(failures, 0);
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "advert: code record not provided after 2s (attempt 1: no peers to provide to) — next try in 2m0s");
  EXPECT_EQ(lines[5], "advert: code record not provided after 2s (attempt 6: no peers to provide to) — next try in 1h0m0s");
  EXPECT_EQ(lines[6], "advert: code record provided after 6 failed attempt(s) (2s) — re-providing in 2h37m30s");
  EXPECT_EQ(lines[7], "advert: code record provided (2s) — re-providing in 2h37m30s");

  // A round whose context ended meanwhile gives no wait.
  auto child = base::with_cancel(base::Context::background());
  base::Context ctx = child.first;
  std::function<void()> cancel = child.second;
  Advertiser ends = [&](const base::Context&, const std::string&) -> Result<std::chrono::nanoseconds> {
    cancel();
    return std::chrono::nanoseconds(3h);
  };
  EXPECT_FALSE(advertise_round(ctx, ends, "ns", failures, clock).has_value());
}

// Built without Rig::make so the advertiser can be scripted: it blocks until its context ends, and
// running counts the rounds that are still live.
TEST(Rendezvous, AdvertisesWhileACodeIsSetAndPairingIsOpen) {
  Rig rig;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> started;
  int running = 0;
  RendezvousOptions o;
  o.routing = rig.routing;
  o.code = [&rig] {
    std::lock_guard lk(rig.mu);
    return rig.code;
  };
  o.advertiser = [&](const base::Context& ctx, const std::string& ns) -> Result<std::chrono::nanoseconds> {
    {
      std::lock_guard lk(mu);
      started.push_back(ns);
      ++running;
    }
    cv.notify_all();
    ctx.wait();
    {
      std::lock_guard lk(mu);
      --running;
    }
    cv.notify_all();
    return ctx.err();
  };
  RendezvousService svc(rig.peer.env, std::move(o));
  auto wait_running = [&](int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return running == n; });
  };

  // No code, or pairing closed: nothing starts.
  rig.peer.state.set_pairing_open(true);
  svc.start_advertising_code();
  EXPECT_FALSE(svc.advertising());
  // rig.code is written here without rig.mu; no task of the service is running yet at this point.
  rig.code = "ABCD-EFGH-JKMN";
  rig.peer.state.set_pairing_open(false);
  svc.start_advertising_code();
  EXPECT_FALSE(svc.advertising());

  rig.peer.state.set_pairing_open(true);
  svc.start_advertising_code();
  EXPECT_TRUE(svc.advertising());
  ASSERT_TRUE(wait_running(1));
  // A restart under a new code cancels the running one.
  rig.code = "ABCD-EFGH-JKMP";
  svc.start_advertising_code();
  ASSERT_TRUE(wait_running(1));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return started.size() == 2; }));
    EXPECT_EQ(started[0], code_rendezvous("ABCD-EFGH-JKMN"));
    EXPECT_EQ(started[1], code_rendezvous("ABCD-EFGH-JKMP"));
  }
  // Closing the window with a restart stops it too.
  rig.peer.state.set_pairing_open(false);
  svc.start_advertising_code();
  EXPECT_FALSE(svc.advertising());
  ASSERT_TRUE(wait_running(0));

  rig.peer.state.set_pairing_open(true);
  svc.start_advertising_code();
  ASSERT_TRUE(wait_running(1));
  // stop_advertising_code ends the live round, which the running count confirms, and advertising()
  // turns false.
  svc.stop_advertising_code();
  ASSERT_TRUE(wait_running(0));
  EXPECT_FALSE(svc.advertising());
}

// What starting the advertisement calls (the code's callback, the log line)
// may call back into the service: no lock of the service is held across them,
// and a stop that comes meanwhile wins over the start it interrupts.
TEST(Rendezvous, AdvertisingCallbacksMayCallBackIn) {
  // Both routes reach back into the service from inside start_advertising_code. reenter acts only
  // the first time, so the nested stop cannot loop back into itself.
  struct Case {
    std::string name;
    bool from_code;  // else from the refresh's debug line
  } cases[] = {{"code callback", true}, {"log line", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    RendezvousService* svc = nullptr;
    std::atomic<int> reentered{0};
    auto reenter = [&] {
      if (reentered++ == 0) {
        (void)svc->advertising();
        svc->stop_advertising_code();
      }
    };
    RendezvousOptions o;
    o.routing = rig.routing;
    o.code = [&] {
      if (c.from_code) reenter();
      return std::string("ABCD-EFGH-JKMN");
    };
    o.advertiser = [](const base::Context& ctx, const std::string&) -> Result<std::chrono::nanoseconds> {
      ctx.wait();
      return ctx.err();
    };
    RendezvousService s(rig.peer.env, std::move(o));
    svc = &s;
    rig.peer.state.set_pairing_open(true);
    if (!c.from_code)
      enable_debug_logging([&](std::string_view m) {
        if (m.starts_with("dht: refreshing")) reenter();
      });
    // A lock held across the callback would deadlock the thread. The thread could then never be
    // joined, so the test aborts after 60 s instead of hanging.
    std::promise<void> returned;
    std::thread t([&] {
      s.start_advertising_code();
      returned.set_value();
    });
    if (returned.get_future().wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "starting the advertisement did not return";
      std::abort();
    }
    t.join();
    enable_debug_logging(nullptr);
    EXPECT_EQ(reentered.load(), 1);
    EXPECT_FALSE(s.advertising()) << "the stop that came meanwhile holds";
    s.start_advertising_code();
    EXPECT_TRUE(s.advertising()) << "a later start is not stopped";
    s.close();
  }
}

// The explicit warm at the start refreshes the table. The look-up 5 minutes later falls inside the
// 10 minute window, so it neither refreshes nor logs; the warm at 11 minutes does both.
TEST(Rendezvous, RefreshesTheRoutingTableAtMostEveryTenMinutes) {
  DebugLines log;
  auto clock = std::make_shared<base::FakeClock>();
  Rig rig(clock);
  auto& svc = rig.make();
  svc.warm_dht("find-peer");
  clock->advance(5min);
  (void)svc.find_peer_on_dht(base::Context::background(), new_id());
  EXPECT_EQ(rig.routing->refreshes, 1);
  clock->advance(6min);
  svc.warm_dht("advertise");
  EXPECT_EQ(rig.routing->refreshes, 2);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"dht: refreshing the routing table on demand (reason=find-peer)",
                                                  "dht: refreshing the routing table on demand (reason=advertise)"}));

  // Without routing, find_peer_on_dht gives errNoDht and find_by_code gives no queue at all.
  Rig none;
  auto& no_dht = none.make(false);
  EXPECT_TRUE(base::is(no_dht.find_peer_on_dht(base::Context::background(), new_id()).error(), errNoDht));
  EXPECT_EQ(no_dht.find_by_code(base::Context::background(), "ABCD-EFGH-JKMN"), nullptr);
}

TEST(Rendezvous, FindByCodeHandsOnOthersWithAddresses) {
  Rig rig;
  auto& svc = rig.make();
  PeerId mac = new_id(), bare = new_id();
  // Of three providers only mac comes through: this device's own record is skipped, and so is the
  // provider that has no addresses.
  rig.routing->providers = {PeerInfo{rig.peer.id, {*Multiaddr::parse("/ip4/127.0.0.1/tcp/1")}},
                            PeerInfo{bare, {}},
                            PeerInfo{mac, {*Multiaddr::parse("/ip4/127.0.0.1/tcp/2")}}};
  EXPECT_EQ(svc.find_by_code(base::Context::background(), ""), nullptr);
  auto q = svc.find_by_code(base::Context::background(), "abcd-efgh-jkmn");
  ASSERT_NE(q, nullptr);
  std::vector<PeerId> got;
  // pop fails once the search has ended and the queue is closed, which is what ends this loop.
  for (auto r = q->pop(base::Context::background()); r; r = q->pop(base::Context::background())) got.push_back(r->id);
  EXPECT_EQ(got, std::vector<PeerId>{mac});
  EXPECT_EQ(rig.routing->searched, "qxtarnel1-GXTNCGN7VKD4VDQIGVGWAQWF4I");

  // A caller that stops reading ends the forwarder with its context.
  PeerId second = new_id();
  rig.routing->providers.push_back(PeerInfo{second, {*Multiaddr::parse("/ip4/127.0.0.1/tcp/3")}});
  rig.routing->providers.push_back(PeerInfo{new_id(), {*Multiaddr::parse("/ip4/127.0.0.1/tcp/4")}});
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  auto q2 = svc.find_by_code(ctx, "abcd-efgh-jkmn");
  ASSERT_NE(q2, nullptr);
  EXPECT_EQ(q2->pop(ctx)->id, mac);
  cancel();
  svc.close();  // joins the forwarder, which was waiting to hand on the next
}

// A search that answers slowly and in pieces: each provider reaches the
// caller as it is found, long before the look-up ends, and a caller that gives
// up ends the search.
TEST(Rendezvous, FindByCodeHandsOnEachProviderAsTheSearchGoesOn) {
  Rig rig;
  auto& svc = rig.make();
  PeerId first = new_id(), second = new_id();
  // A capacity-1 queue used as a gate: the scripted search stops after the first provider until
  // the test pushes a value.
  auto gate = std::make_shared<base::BoundedQueue<int>>(1);
  std::atomic<bool> search_ended{false};
  rig.routing->search = [&](const base::Context& ctx, const CodeRouting::FoundFn& found) -> base::Error {
    found(PeerInfo{first, {*Multiaddr::parse("/ip4/127.0.0.1/tcp/1")}});
    if (!gate->pop(ctx)) return ctx.err();
    found(PeerInfo{rig.peer.id, {*Multiaddr::parse("/ip4/127.0.0.1/tcp/9")}});
    found(PeerInfo{second, {*Multiaddr::parse("/ip4/127.0.0.1/tcp/2")}});
    ctx.wait();  // the look-up goes on until the caller gives up
    search_ended = true;
    return ctx.err();
  };
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  auto q = svc.find_by_code(ctx, "abcd-efgh-jkmn");
  ASSERT_NE(q, nullptr);
  // A reader that would wait for the whole look-up gives up here instead of
  // hanging the test.
  auto [wait, stop_waiting] = base::with_timeout(ctx, 60s);
  auto a = q->pop(wait);
  ASSERT_TRUE(a.ok()) << "the first provider came only when the search ended";
  EXPECT_EQ(a->id, first);
  // The forwarder puts a found provider's addresses into the host's address book before handing
  // the provider on.
  EXPECT_EQ(rig.peer.host->addrs(first).size(), 1u) << "its addresses are in the address book";
  (void)gate->push(ctx, 1);
  auto b = q->pop(wait);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->id, second) << "this device's own record is skipped";
  EXPECT_FALSE(search_ended);
  cancel();
  // Cancelling the caller's context closes the queue, and close then joins the search, which
  // returns only once its context has ended.
  EXPECT_TRUE(base::is(q->pop(base::Context::background()).error(), base::errQueueClosed));
  svc.close();
  EXPECT_TRUE(search_ended);
  stop_waiting();
}

TEST(Rendezvous, ReportsOnlyWithAutomaticDetectionAndAddresses) {
  DebugLines log;  // outlives the rig's threads
  Rig rig;
  auto& svc = rig.make();
  const std::string self = rig.peer.id.to_string();
  const std::string addr = "/ip4/1.2.3.4/tcp/4001/p2p/" + self;
  const std::string relayed = "/ip4/5.6.7.8/tcp/4001/p2p/" + new_id().to_string() + "/p2p-circuit/p2p/" + self;
  rig.addrs = {addr, relayed};
  rig.code = "ABCD-EFGH-JKMN";
  rig.peer.state.set_pairing_open(true);

  // With automatic detection off, reporting sends nothing even though addresses, a code and an
  // open pairing window are all present.
  svc.report_rendezvous_once(base::Context::background());
  EXPECT_FALSE(svc.auto_detect_on());
  EXPECT_TRUE(rig.https->take().empty());

  svc.set_auto_detect(true);
  EXPECT_TRUE(svc.auto_detect_on());
  // Two POSTs with the same body: first under the peer namespace, then under the code's, because a
  // code is set and pairing is open. The body carries the identity fields from the test peer's
  // environment.
  svc.report_rendezvous_once(base::Context::background());
  auto reqs = rig.https->take();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, "https://rv.test/api/tarnel/rendezvous?key=" + peer_rendezvous(rig.peer.id));
  EXPECT_EQ(reqs[1].url, "https://rv.test/api/tarnel/rendezvous?key=qxtarnel1-GXTNCGN7VKD4VDQIGVGWAQWF4I");
  EXPECT_EQ(reqs[0].headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
  EXPECT_EQ(reqs[0].body, R"({"peer":")" + self + R"(","addrs":[")" + addr + R"(",")" + relayed +
                              R"("],"appid":"rv-app","name":"rv","product":"tarnel","version":"4.20.57","os":"windows"})");
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  auto lines = log.take();
  // The relayed address is the one containing "/p2p-circuit"; the log line counts it apart from
  // the direct one.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "rendezvous: publishing 2 addrs (1 direct, 1 relayed)"), lines.end());

  // Pairing closed: the peer namespace only; a failing service changes nothing.
  rig.peer.state.set_pairing_open(false);
  rig.https->fail = true;
  // The failed request is still recorded, so this shows that only the peer namespace was posted.
  svc.report_rendezvous_once(base::Context::background());
  EXPECT_EQ(rig.https->take().size(), 1u);

  (void)log.take();
  rig.addrs.clear();
  // With no reachable addresses no request goes out at all, only the log line checked below.
  svc.report_rendezvous_once(base::Context::background());
  EXPECT_TRUE(rig.https->take().empty());
  // The code's advertisement runs meanwhile and logs its own lines.
  lines = log.take();
  std::erase_if(lines, [](const std::string& l) { return l.rfind("advert: ", 0) == 0; });
  EXPECT_EQ(lines, std::vector<std::string>{"rendezvous: nothing to publish — no public or relay address available"});
}

TEST(Rendezvous, LookUpsAnsweredOnlyByTheRecord) {
  Rig rig;
  auto& svc = rig.make();
  PeerId mac = new_id();
  const std::string m = mac.to_string();
  // mac has two entries, one with an address and t=100 and one empty with t=250, and this device
  // has one with t=900.
  const std::string good = R"({"peers":[{"peer":")" + m + R"(","addrs":["/ip4/127.0.0.1/tcp/4001/p2p/)" + m +
                           R"("],"t":100},{"peer":")" + m + R"(","addrs":[],"t":250},{"peer":")" +
                           rig.peer.id.to_string() + R"(","addrs":["/ip4/127.0.0.1/tcp/9/p2p/)" +
                           rig.peer.id.to_string() + R"("],"t":900}],"relays":""})";
  struct Case {
    long status;
    std::string body;
    bool answered;
  };
  for (const Case& c : {Case{404, good, false}, Case{200, "<html>maintenance</html>", false},
                        Case{200, R"({"peers":"none"})", false}, Case{302, good, false}, Case{200, good, true}}) {
    rig.https->answer = {c.status, c.body};
    {
      std::lock_guard lk(rig.mu);
      rig.applied.clear();
    }
    // Only a 200 whose body parses as the record counts as answered; a 404, a 302, an HTML page
    // and a wrong-typed "peers" field do not. newest is 250, the largest t among mac's own
    // entries, so this device's 900 is ignored; the empty entry adds no address.
    auto e = svc.lookup_peer_entry(base::Context::background(), mac);
    EXPECT_EQ(e.answered, c.answered) << c.status << " " << c.body;
    std::lock_guard lk(rig.mu);
    // An empty served list reaches the relay list too.
    EXPECT_EQ(rig.applied, c.answered ? std::vector<std::string>{""} : std::vector<std::string>{});
    if (c.answered) {
      EXPECT_EQ(e.newest, 250);
      EXPECT_EQ(e.info.id, mac);
      ASSERT_EQ(e.info.addrs.size(), 1u);
    }
  }
  // A peer look-up is a GET under that peer's namespace.
  auto reqs = rig.https->take();
  EXPECT_EQ(reqs.back().method, "GET");
  EXPECT_EQ(reqs.back().url, "https://rv.test/api/tarnel/rendezvous?key=" + peer_rendezvous(mac));

  // Our own entry never comes back.
  auto found = svc.lookup_rendezvous(base::Context::background(), "abcd-efgh-jkmn");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, mac);
  EXPECT_EQ(rig.https->take().back().url, "https://rv.test/api/tarnel/rendezvous?key=qxtarnel1-GXTNCGN7VKD4VDQIGVGWAQWF4I");
  rig.https->fail = true;
  EXPECT_TRUE(svc.lookup_rendezvous(base::Context::background(), "abcd-efgh-jkmn").empty());
  // Local-only: the switch may be on, nothing goes out.
  Rig lo;
  // Local-only with no DHT: set_auto_detect(true) leaves detection off, and neither a report nor a
  // look-up sends a request.
  auto& local = lo.make(false, true);
  lo.addrs = {"/ip4/1.2.3.4/tcp/4001/p2p/" + lo.peer.id.to_string()};
  local.set_auto_detect(true);
  EXPECT_FALSE(local.auto_detect_on());
  local.report_rendezvous_once(base::Context::background());
  EXPECT_FALSE(local.lookup_peer_entry(base::Context::background(), mac).answered);
  EXPECT_TRUE(lo.https->take().empty());

  // svc's client still fails here, since fail was set above, so the look-up is unanswered and
  // returns an empty id and no addresses.
  auto silent = svc.lookup_peer_entry(base::Context::background(), mac);
  EXPECT_FALSE(silent.answered);
  EXPECT_TRUE(silent.info.id.empty() && silent.info.addrs.empty());
}

TEST(Rendezvous, CloseEndsTheAdvertisementAndLookUps) {
  Rig rig;
  rig.routing->hold_searches = true;
  std::atomic<bool> advertising{false}, advert_ended{false};
  RendezvousOptions o;
  o.routing = rig.routing;
  o.https = rig.https;
  o.code = [] { return std::string("ABCD-EFGH-JKMN"); };
  o.advertiser = [&](const base::Context& ctx, const std::string&) -> Result<std::chrono::nanoseconds> {
    advertising = true;
    ctx.wait();
    advert_ended = true;
    return ctx.err();
  };
  auto svc = std::make_unique<RendezvousService>(rig.peer.env, std::move(o));
  svc->start();
  rig.peer.state.set_pairing_open(true);
  svc->start_advertising_code();
  auto q = svc->find_by_code(base::Context::background(), "ABCD-EFGH-JKMN");
  ASSERT_NE(q, nullptr);
  // Polls for up to 10 s until both the advertiser and the held search have started.
  for (int i = 0; i < 1000 && (!advertising || rig.routing->held == 0); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(advertising);
  ASSERT_EQ(rig.routing->held, 1);
  // Destroying the service runs close, which must end both blocked calls and close the search's
  // queue.
  svc.reset();  // closes and joins everything
  EXPECT_TRUE(advert_ended);
  EXPECT_EQ(rig.routing->held, 0);
  EXPECT_TRUE(base::is(q->pop(base::Context::background()).error(), base::errQueueClosed));
}

// The node advertises through its pairing window: opening starts the record,
// closing and a close of the node end it, with no task left behind.
TEST(RendezvousNode, PairingWindowDrivesTheRecordAndCloseJoinsIt) {
  // The directory name includes the process id, and it is cleared both before and after the test.
  auto dir = std::filesystem::temp_directory_path() / ("rv-node-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::atomic<int> running{0}, calls{0};
  NodeOptions opts;
  opts.listen = {"/ip4/127.0.0.1/tcp/0"};
  opts.mdns = false;
  opts.nat_mapping = false;
  opts.bootstrap_peers = std::vector<std::string>{};
  // calls counts the rounds that were started and running the ones still live: opening gives the
  // first round, reopening the second, and rotating the code the third while one stays live.
  opts.advertiser = [&](const base::Context& ctx, const std::string&) -> Result<std::chrono::nanoseconds> {
    ++calls;
    ++running;
    ctx.wait();
    --running;
    return ctx.err();
  };
  auto n = new_node_with_options(dir, false, opts);
  ASSERT_TRUE(n.ok()) << n.error().message();
  auto node = *n;
  ASSERT_TRUE(node->start_sharing_with_code({}, "ABCD-EFGH-JKMN").ok());
  auto wait_for = [](auto pred) {
    for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
    return pred();
  };
  node->pairing().open_for_pairing();
  ASSERT_TRUE(wait_for([&] { return running == 1; }));
  node->pairing().close_pairing();
  ASSERT_TRUE(wait_for([&] { return running == 0; }));
  EXPECT_FALSE(node->rendezvous().advertising());
  node->pairing().open_for_pairing();
  ASSERT_TRUE(wait_for([&] { return running == 1 && calls == 2; }));
  // A new code while open moves the record.
  ASSERT_TRUE(node->pairing().rotate_code().ok());
  ASSERT_TRUE(wait_for([&] { return running == 1 && calls == 3; }));
  auto q = node->rendezvous().find_by_code(base::Context::background(), "ABCD-EFGH-JKMN");
  EXPECT_FALSE(node->close());
  EXPECT_EQ(running, 0);
  // q may be empty, hence the check; after the node's close, pop returns at once.
  if (q) (void)q->pop(base::Context::background());  // closed by now
  node.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnel
