// Connect by code, its sentences, the direct link of this device and the
// connect job, between peers on fake hosts.
#include "core/pairing/connect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <map>

#include "base/encoding.h"
#include "base/jsonx.h"
#include "core/env/test_env.h"
#include "p2p/core/dial_error.h"
#include "p2p/core/errors.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRetry = "Try again, and if it keeps failing, quit and reopen Orvane on both devices.";
constexpr std::string_view kTimedOut =
    "It didn't answer on the addresses it advertised, which usually means it changed network after starting up. On "
    "THAT device, quit Orvane completely and reopen it, then try the code again.";
constexpr std::string_view kRefused =
    "The address it advertised refused the connection — check Orvane is still running on that device, and that a "
    "firewall isn't blocking it.";
constexpr std::string_view kNoRoute =
    "There's no network path to the address it advertised. If the two devices are on different networks, both need "
    "internet access; if they're on the same one, check for guest-network or client isolation.";
constexpr std::string_view kNoAddr =
    "None of the addresses it advertised could be reached. If either device is on a mobile hotspot or a carrier-NAT "
    "connection, try entering THIS device's code on THAT device instead, so it connects outwards.";
constexpr std::string_view kWrong =
    "wrong connecting code — re-check it's typed exactly as shown on the other device (the code changes if it's "
    "rotated or the app restarts)";
constexpr std::string_view kFoundNoConn = "found the device with that code, but couldn't open a connection to it. ";
constexpr std::string_view kNotReached =
    "couldn't reach the device with that code — make sure both are on the same Wi-Fi (no VPN, guest network, or "
    "AP/client isolation), the other device is still showing this exact code, then try again";
constexpr std::string_view kNoDevice =
    "no device found — make sure Tarnel / Orvane is open on the other device, both are on the same Wi-Fi (or 'Find "
    "each other automatically' is on for both), and Local Network access is granted";

std::string s(std::string_view v) { return std::string(v); }

p2p::Multiaddr ma(const std::string& t) { return *p2p::Multiaddr::parse(t); }

base::Error dial_error(std::vector<base::Error> causes, base::Error overall = {}) {
  p2p::DialError d;
  int port = 4001;
  for (auto& c : causes) d.errors.push_back({ma("/ip4/203.0.113.5/tcp/" + std::to_string(port++)), std::move(c)});
  d.cause = std::move(overall);
  return p2p::make_dial_error(std::move(d));
}

TEST(ConnectSentences, ReachHintFollowsTheHostsErrors) {
  struct Case {
    std::string what;
    base::Error err;
    std::string hint;
  } cases[] = {
      {"none", base::Error(), s(kRetry)},
      {"the context's deadline", base::wrap("pair", base::errDeadlineExceeded), s(kTimedOut)},
      {"an i/o deadline", base::wrap("read", p2p::errDeadline), s(kTimedOut)},
      {"a dial time-out", dial_error({p2p::errDialTimeout}), s(kTimedOut)},
      {"refused", dial_error({p2p::errConnRefused}), s(kRefused)},
      {"a time-out wins over a refusal", dial_error({p2p::errConnRefused, p2p::errDialTimeout}), s(kTimedOut)},
      {"no route to host", dial_error({p2p::errHostUnreachable}), s(kNoRoute)},
      {"network unreachable", base::wrap("dial", p2p::errNetUnreachable), s(kNoRoute)},
      {"no addresses", dial_error({}, p2p::errNoAddresses), s(kNoAddr)},
      {"every address failed otherwise", dial_error({p2p::errPeerIdMismatch, p2p::errProtocol}), s(kNoAddr)},
      {"anything else, quoted as given",
       base::wrap("open pair stream", p2p::errProtocolsNotSupported),
       s(kRetry) + " (the connection reported: open pair stream: protocols not supported)"},
  };
  for (const auto& c : cases) EXPECT_EQ(reach_hint(c.err), c.hint) << c.what;
}

TEST(ConnectSentences, PairFailureMessageTakesTheFirstMatch) {
  const base::Error refused = base::wrap("dial", p2p::errConnRefused);
  const base::Error eof = base::wrap("read pair reply", p2p::errEOF);
  struct Case {
    std::string what;
    bool saw_any, wrong, unreachable;
    base::Error pair, dial;
    std::string want;
  } cases[] = {
      {"a wrong code wins", true, true, true, eof, refused, s(kWrong)},
      {"unreachable, by the pair error", true, false, true, refused, base::Error(), s(kFoundNoConn) + s(kRefused)},
      {"unreachable, by the dial error when no pair error", true, false, true, base::Error(),
       dial_error({p2p::errDialTimeout}), s(kFoundNoConn) + s(kTimedOut)},
      {"unreachable without any error", true, false, true, base::Error(), base::Error(), s(kFoundNoConn) + s(kRetry)},
      {"seen, the dial error quoted", true, false, false, base::Error(), refused,
       s(kNotReached) + " (the connection reported: dial: connection refused)"},
      {"a pair error recorded", false, false, false, eof, base::Error(),
       s(kNotReached) + " (the connection reported: read pair reply: EOF)"},
      {"seen, nothing recorded", true, false, false, base::Error(), base::Error(), s(kNotReached)},
      {"nothing at all", false, false, false, base::Error(), refused, s(kNoDevice)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pair_failure_message(c.saw_any, c.wrong, c.unreachable, c.pair, c.dial), c.want) << c.what;
  EXPECT_EQ(quoted("  \t"), "");
  EXPECT_EQ(quoted("  boom \n"), " (the connection reported: boom)");
}

TEST(ConnectSentences, AddrSummaryCountsLanPublicAndCircuits) {
  EXPECT_EQ(addr_summary({}), "[none]");
  EXPECT_EQ(addr_summary({ma("/ip4/192.168.1.5/tcp/1"), ma("/ip4/127.0.0.1/tcp/2"), ma("/ip4/203.0.113.5/tcp/3"),
                          ma("/ip4/198.51.100.1/tcp/4/p2p/12D3KooWLnDWqbrpYQ8zDpW3KwmrXyTRmcXn5cXNdKMQDeGBc3eJ/"
                             "p2p-circuit")}),
            "[4: lan=2 public=1 circuit=1] /ip4/192.168.1.5/tcp/1 /ip4/127.0.0.1/tcp/2 /ip4/203.0.113.5/tcp/3 "
            "/ip4/198.51.100.1/tcp/4/p2p/12D3KooWLnDWqbrpYQ8zDpW3KwmrXyTRmcXn5cXNdKMQDeGBc3eJ/p2p-circuit");
}

// One side of connect by code: the pairing service with the connect service
// over it, its sightings and rendezvous finds set by the test.
struct Peer : TestPeer {
  PairingService pairing;
  ConnectService connect;
  std::mutex mu;
  std::vector<p2p::PeerInfo> sighted, broker;
  std::vector<std::string> reachable;
  std::map<p2p::PeerId, int> dials;
  // Ends the call at the start of pass stop_after, so the passes before it ran whole.
  int passes = 0, stop_after = 0;
  std::function<void()> stop;

  explicit Peer(const std::string& name)
      : TestPeer(name), pairing(env, links, pairing_options()), connect(env, pairing, options()) {
    register_handler(env, std::string(kPairProtocol), PairingService::pair_admission(),
                     [this](const base::Context& ctx, Stream& s) { pairing.handle_pair(ctx, s); });
  }
  static PairingOptions pairing_options() {
    PairingOptions o;
    o.read_timeout = 500ms;
    o.lan_ipv6_nets = [] { return std::vector<IPNet>{}; };
    o.sighted = [](const p2p::PeerId&) { return true; };
    return o;
  }
  ConnectOptions options() {
    ConnectOptions o;
    o.discovered = [this] {
      std::lock_guard lk(mu);
      if (++passes == stop_after && stop) stop();
      return sighted;
    };
    o.dial = [this](const base::Context& ctx, const p2p::PeerInfo& pi) {
      {
        std::lock_guard lk(mu);
        ++dials[pi.id];
      }
      return host->connect(ctx, pi);
    };
    o.auto_detect_on = [] { return true; };
    o.lookup_rendezvous = [this](const base::Context&, const std::string&) {
      std::lock_guard lk(mu);
      return broker;
    };
    o.reachable_addrs = [this] { return reachable; };
    return o;
  }
  int dials_of(const p2p::PeerId& p) {
    std::lock_guard lk(mu);
    return dials[p];
  }
  void show(const std::string& code) {
    pairing.set_code(code);
    pairing.open_for_pairing();
  }
};

// Connect by code for whole passes.
ConnectOutcome connect_for(Peer& pc, const std::string& code, int passes) {
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  pc.stop = cancel;
  pc.stop_after = passes + 1;
  auto r = pc.connect.connect_by_code(ctx, code);
  cancel();
  return r;
}

TEST(ConnectByCode, PairsWithTheDeviceTheBrokerFound) {
  Peer pc("pc"), mac("mac");
  FakeHost::link(*pc.host, *mac.host);
  mac.show("ABCD-EFGH-JKMN");
  pc.broker = {{mac.id, {ma("/ip4/203.0.113.5/tcp/4001")}}};
  std::mutex lines_mu;
  std::vector<std::string> lines;
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), 20s);
  auto r = pc.connect.connect_by_code(ctx, "abcd-efgh-jkmn", [&](const std::string& l) {
    std::lock_guard lk(lines_mu);
    lines.push_back(l);
  });
  cancel();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.peer, mac.id);
  EXPECT_EQ(r.name, "mac");
  EXPECT_EQ(r.reason, "");
  EXPECT_TRUE(pc.trust.is_pinned(mac.id));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "connect-by-code: SUCCESS with " + short_peer(mac.id) + " (\"mac\")");
}

TEST(ConnectByCode, OutcomesOfFailedSearches) {
  // A broker's device that rejects the code makes it a wrong code, even with
  // another device that merely failed.
  {
    Peer pc("pc"), mac("mac"), other("other");
    FakeHost::link(*pc.host, *mac.host);
    mac.show("ABCD-EFGH-JKMN");
    pc.broker = {{mac.id, {}}};
    pc.sighted = {{other.id, {ma("/ip4/192.168.1.9/tcp/4001")}}};  // not reachable
    auto r = connect_for(pc, "ABCD-EFGH-JKMP", 3);
    EXPECT_EQ(r.err.message(), kWrong);
    EXPECT_EQ(r.reason, "wrong-code");
    EXPECT_EQ(pc.dials_of(mac.id), 2) << "a rejection is not tried again (its dial and the pairing's)";
    EXPECT_EQ(pc.dials_of(other.id), 3) << "a failed dial is tried in every pass";
  }
  // A device only multicast DNS saw that rejects the code: tried once, and
  // not a wrong code.
  {
    Peer pc("pc"), mac("mac");
    FakeHost::link(*pc.host, *mac.host);
    mac.show("ABCD-EFGH-JKMN");
    pc.sighted = {{mac.id, {ma("/ip4/192.168.1.5/tcp/4001")}}};
    auto r = connect_for(pc, "ABCD-EFGH-JKMP", 3);
    EXPECT_EQ(r.err.message(), s(kNotReached) + " (the connection reported: wrong connecting code)");
    EXPECT_EQ(r.reason, "");
    EXPECT_EQ(pc.dials_of(mac.id), 2) << "tried in the first pass only";
  }
  // A broker's device whose pairing fails otherwise (its window is closed).
  {
    Peer pc("pc"), mac("mac");
    FakeHost::link(*pc.host, *mac.host);
    mac.pairing.set_code("ABCD-EFGH-JKMN");
    pc.broker = {{mac.id, {}}};
    auto r = connect_for(pc, "ABCD-EFGH-JKMN", 2);
    EXPECT_TRUE(r.err.message().starts_with(kFoundNoConn)) << r.err.message();
    EXPECT_EQ(r.reason, "unreachable");
    EXPECT_TRUE(r.peer.empty());
  }
  // Nothing found at all.
  {
    Peer pc("pc");
    auto r = connect_for(pc, "ABCD-EFGH-JKMN", 1);
    EXPECT_EQ(r.err.message(), kNoDevice);
    EXPECT_EQ(r.reason, "");
  }
}

// A paired device with a usable link that closes the pair stream (its window
// is closed) keeps its link: the attempt fails as it stands. An unpaired one,
// or one with only a relay-only link, gets the retry on a fresh connection.
TEST(ConnectByCode, ADroppedPairStreamClosesNoUsableLinkOfAPairedDevice) {
  struct Case {
    std::string what;
    bool paired, limited, retried;
  } cases[] = {
      {"paired, usable link", true, false, false},
      {"unpaired", false, false, true},
      {"paired, relay-only link", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Peer pc("pc"), mac("mac");
    FakeHost::link(*pc.host, *mac.host, c.limited);
    mac.pairing.set_code("ABCD-EFGH-JKMN");  // window closed
    if (c.paired) {
      ASSERT_FALSE(pc.trust.pin_paired(mac.id, {"mac", "", "orvane", "", {}}));
    }
    int dials = 0;
    auto r = pc.pairing.connect_and_pair(base::Context::background(), mac.id, "ABCD-EFGH-JKMN",
                                         [&](const base::Context&) {
                                           ++dials;
                                           return pc.host->connect(base::Context::background(), {mac.id, {}});
                                         });
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(is_proof_rejection(r.error())) << r.error().message();
    EXPECT_EQ(dials, c.retried ? 2 : 1);
    EXPECT_EQ(pc.host->conns(mac.id).empty(), c.retried) << "the link closed only for a retry";
  }
}

TEST(DirectLinkOfThisDevice, QuicFirstAtMostFourAndNoneWithoutAddresses) {
  Peer pc("pc");
  EXPECT_EQ(pc.connect.direct_link(), std::make_pair(std::string(), false));
  const std::string me = "/p2p/" + pc.id.to_string();
  pc.reachable = {"/ip4/203.0.113.5/tcp/4001" + me,          "/ip6/2001:db8::5/tcp/4001" + me,
                  "/ip4/203.0.113.5/udp/4001/quic-v1" + me,  "/ip4/198.51.100.7/tcp/4002" + me,
                  "/ip6/2001:db8::5/udp/4001/quic-v1" + me};
  auto [link, ok] = pc.connect.direct_link();
  ASSERT_TRUE(ok);
  auto j = base::parse_json(base::as_text(*base::base64_url_decode(link.substr(5))));
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->dump(), base::json({{"id", pc.id.to_string()},
                                   {"name", "pc"},
                                   {"addrs",
                                    {pc.reachable[2], pc.reachable[4], pc.reachable[0], pc.reachable[1]}}})
                           .dump());
  auto back = parse_direct_link(link);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->peer, pc.id);
}

TEST(DirectLinkOfThisDevice, DialAndPairAndDialAddrRefusals) {
  Peer pc("pc"), mac("mac");
  pc.reachable = {"/ip4/203.0.113.5/tcp/4001/p2p/" + pc.id.to_string()};
  auto own = pc.connect.dial_and_pair(base::Context::background(), pc.connect.direct_link().first, "ABCD-EFGH-JKMN");
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error().message(), kLinkPointsHere);
  auto own_addr = pc.connect.dial_addr(base::Context::background(), "/p2p/" + pc.id.to_string());
  ASSERT_FALSE(own_addr.ok());
  EXPECT_EQ(own_addr.error().message(), kLinkPointsHere);

  const std::string mac_addr = "/ip4/192.168.1.5/tcp/4001/p2p/" + mac.id.to_string();
  auto unpaired = pc.connect.dial_addr(base::Context::background(), mac_addr);
  ASSERT_FALSE(unpaired.ok());
  EXPECT_EQ(unpaired.error().message(), kLinkNotPaired);

  // Not linked: the host can't reach it.
  auto unreachable = pc.connect.dial_and_pair(base::Context::background(), mac_addr, "ABCD-EFGH-JKMN");
  ASSERT_FALSE(unreachable.ok());
  EXPECT_TRUE(base::is(unreachable.error(), p2p::errNoAddresses)) << unreachable.error().message();
  EXPECT_TRUE(unreachable.error().message().starts_with(
      "couldn't reach that address — the other device may be behind carrier NAT (a phone hotspot). Try connecting "
      "FROM that device to THIS one instead: "))
      << unreachable.error().message();
  EXPECT_EQ(pc.host->addrs(mac.id), std::vector<p2p::Multiaddr>{ma("/ip4/192.168.1.5/tcp/4001")});

  FakeHost::link(*pc.host, *mac.host);
  mac.show("ABCD-EFGH-JKMN");
  auto r = pc.connect.dial_and_pair(base::Context::background(), mac_addr, "ABCD-EFGH-JKMN");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->first, mac.id);
  EXPECT_EQ(r->second, "mac");
  auto again = pc.connect.dial_addr(base::Context::background(), mac_addr);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, mac.id);
}

TEST(ConnectJob, SingleFlightErrorsAndClose) {
  ConnectJob job;
  std::atomic<int> done{0};
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  auto wait_go = [&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return go; });
  };
  ASSERT_TRUE(job.start(
      [&](const base::Context&) {
        wait_go();
        return base::Error::make("no device found");
      },
      [&] { ++done; }));
  EXPECT_TRUE(job.busy());
  EXPECT_EQ(job.err(), "");
  EXPECT_FALSE(job.start([](const base::Context&) { return base::Error(); })) << "busy";
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  while (job.busy()) std::this_thread::yield();
  EXPECT_EQ(job.err(), "no device found");

  ASSERT_TRUE(job.start([](const base::Context&) { return base::Error(); }, [&] { ++done; }));
  while (job.busy()) std::this_thread::yield();
  EXPECT_EQ(job.err(), "") << "a success leaves the text empty";

  // Closing ends a running job through its context and joins it.
  ASSERT_TRUE(job.start([](const base::Context& ctx) {
    ctx.wait_for(1h);
    return ctx.err();
  }));
  job.close();
  EXPECT_EQ(job.running(), 0u);
  EXPECT_FALSE(job.busy());
  EXPECT_FALSE(job.start([](const base::Context&) { return base::Error(); })) << "closed";
  EXPECT_EQ(done.load(), 2);
}

}  // namespace
}  // namespace tarnel
