// Dial candidates: which addresses are chosen and in what order, the batches
// and their time limits, the per-address failure counts, and the texts of
// dial results.
#include "core/link/dialcandidates.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/env/test_env.h"
#include "core/link/links.h"
#include "p2p/core/dial_error.h"
#include "p2p/core/errors.h"
#include "p2p/peer/test_util.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using p2p::Multiaddr;

// Text forms of addresses, so expected values can be written as plain strings.
std::vector<std::string> texts(const std::vector<Multiaddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.to_string());
  return out;
}

using p2p::test_util::new_peer;

// Twelve public IPv4 hosts, one TCP address each.
std::vector<std::string> twelve_hosts() {
  std::vector<std::string> v;
  for (int i = 1; i <= 12; ++i) v.push_back("/ip4/8.8." + std::to_string(i) + ".1/tcp/4001");
  return v;
}

// A peer id used as the relay in circuit addresses.
const std::string kRelay = "12D3KooWNvSZnPi3RrhrTwEY4LuuBeB6K6facKUCJcyWG1aoDd2p";

// Each case runs its addresses through select_candidates and checks both the chosen order and the
// mix() text.
TEST(DialCandidates, SelectionOrderCapsAndMix) {
  std::vector<std::string> one_host;
  for (int i = 1; i <= 5; ++i) one_host.push_back("/ip4/8.8.8.8/tcp/400" + std::to_string(i));
  for (int i = 1; i <= 5; ++i) one_host.push_back("/ip4/8.8.8.8/udp/400" + std::to_string(i) + "/quic-v1");
  const std::string circuit = "/ip4/8.8.4.4/tcp/4001/p2p/" + kRelay + "/p2p-circuit";
  // Dialable only because the circuit check in remote_dialable comes before the loopback one.
  const std::string loopback_circuit = "/ip4/127.0.0.1/tcp/4001/p2p/" + kRelay + "/p2p-circuit";
  auto twelve = twelve_hosts();
  struct Case {
    const char* name;
    std::vector<std::string> in;
    bool circuits;
    std::vector<std::string> want;
    std::string mix;
  } cases[] = {
      {"ten addresses on one host: two per transport",
       one_host,
       false,
       {"/ip4/8.8.8.8/tcp/4001", "/ip4/8.8.8.8/tcp/4002", "/ip4/8.8.8.8/udp/4001/quic-v1",
        "/ip4/8.8.8.8/udp/4002/quic-v1"},
       "10 addr → 4 tried: ip6=0 ip4=4, dropped 6 same-host/stale"},
      {"public IPv6 before private IPv4",
       {"/ip4/192.168.1.5/tcp/4001", "/ip6/2001:4860::8888/tcp/4001"},
       false,
       {"/ip6/2001:4860::8888/tcp/4001", "/ip4/192.168.1.5/tcp/4001"},
       "2 addr → 2 tried: ip6=1 ip4=0"},
      {"a circuit last, when allowed",
       {circuit, "/ip4/192.168.1.5/tcp/4001", "/dns4/mac.example.com/tcp/4001", "/ip4/9.9.9.9/tcp/4001"},
       true,
       {"/dns4/mac.example.com/tcp/4001", "/ip4/9.9.9.9/tcp/4001", "/ip4/192.168.1.5/tcp/4001", circuit},
       "4 addr → 4 tried: ip6=0 ip4=2"},
      {"no circuit when not allowed",
       {circuit, "/ip4/9.9.9.9/tcp/4001"},
       false,
       {"/ip4/9.9.9.9/tcp/4001"},
       "1 addr → 1 tried: ip6=0 ip4=1"},
      {"never loopback, unspecified or link-local; a circuit through a loopback relay is fine",
       {"/ip4/127.0.0.1/tcp/4001", "/ip6/::1/tcp/4001", "/ip4/0.0.0.0/tcp/4001", "/ip6/::/udp/4001/quic-v1",
        "/ip4/169.254.10.1/tcp/4001", "/ip6/fe80::1/tcp/4001", "/ip6zone/eth0/ip6/fe80::1/tcp/4001",
        "/ip4/224.0.0.251/udp/5353/quic-v1", "/ip6/ff02::fb/udp/5353/quic-v1", loopback_circuit},
       true,
       {loopback_circuit},
       "1 addr → 1 tried: ip6=0 ip4=0"},
      {"twelve hosts: eight chosen",
       twelve,
       false,
       std::vector<std::string>(twelve.begin(), twelve.begin() + 8),
       "12 addr → 8 tried: ip6=0 ip4=8, dropped 4 same-host/stale"},
      {"repeats count once; one DNS name is one host, whichever family it asks for",
       {"/dns4/mac.example.com/tcp/1", "/dns4/mac.example.com/tcp/1", "/dns4/mac.example.com/tcp/2",
        "/dns6/mac.example.com/tcp/3", "/dns6/mac.example.com/udp/3/quic-v1"},
       false,
       {"/dns4/mac.example.com/tcp/1", "/dns4/mac.example.com/tcp/2", "/dns6/mac.example.com/udp/3/quic-v1"},
       "4 addr → 3 tried: ip6=0 ip4=3, dropped 1 same-host/stale"},
  };
  // Every case gets an empty address appended, which must change neither the list nor the counts.
  for (const auto& c : cases) {
    auto in = mas(c.in);
    in.push_back(Multiaddr());  // an empty address is no candidate
    CandidateSet got = select_candidates(in, c.circuits);
    EXPECT_EQ(texts(got.addrs), c.want) << c.name;
    EXPECT_EQ(got.mix(), c.mix) << c.name;
  }
}

// value_text prints the canonical IPv6 form, so 2001:4860:0:0::8888 keys as 2001:4860::8888. The
// circuit keys on its relay's IP, and /dnsaddr, having no IP or dns4/dns6/dns part, keys on its
// whole text.
TEST(DialCandidates, HostKeys) {
  struct Case {
    std::string addr, key;
  } cases[] = {
      {"/ip6/2001:4860:0:0::8888/udp/4001/quic-v1", "6/2001:4860::8888/quic"},
      {"/ip4/8.8.8.8/tcp/4001", "4/8.8.8.8/tcp"},
      {"/ip4/8.8.4.4/tcp/4001/p2p/" + kRelay + "/p2p-circuit", "4/8.8.4.4/tcp"},
      {"/dns6/mac.example.com/udp/1/quic-v1", "d/mac.example.com/quic"},
      {"/dnsaddr/mac.example.com", "/dnsaddr/mac.example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_key(ma(c.addr)), c.key) << c.addr;
}

// What a fake connect saw of one batch.
struct Batch {
  std::vector<std::string> addrs;
  std::chrono::nanoseconds limit;  // from the deadline of the context it got
  bool force_direct;
};

// answer defaults to success for every batch. during runs inside the connect, before the answer,
// so a test can act while a batch is in flight.
struct FakeConnect {
  std::vector<Batch> seen;
  std::function<base::Error(size_t batch)> answer = [](size_t) { return base::Error(); };
  std::function<void()> during;

  ConnectAtFn fn() {
    // Captures this, so the FakeConnect must outlive every dial that uses the returned function.
    return [this](const base::Context& ctx, const p2p::PeerInfo& pi, bool force) {
      auto dl = ctx.deadline();
      EXPECT_TRUE(dl.has_value());
      // The limit is read as deadline minus now, so it is a little under the timeout the batch
      // got. answer receives the zero-based batch index.
      seen.push_back({texts(pi.addrs), dl ? *dl - std::chrono::steady_clock::now() : 0ns, force});
      if (during) during();
      return answer(seen.size() - 1);
    };
  }
};

TEST(DialCandidates, BatchesAndTheirLimits) {
  auto peer = new_peer();
  CandidateSet eight = select_candidates(mas(twelve_hosts()), false);
  ASSERT_EQ(eight.addrs.size(), 8u);
  auto bg = base::Context::background();
  // A limit read a moment after the batch began: within a second of it.
  auto within_a_second = [](std::chrono::nanoseconds got, std::chrono::seconds want) { return got <= want && got > want - 1s; };

  // Twenty seconds over two batches: ten each; both fail, the last error wins.
  FakeConnect fc;
  // Every batch fails with its own index, so the returned text shows which error won.
  fc.answer = [](size_t b) { return base::errorf("batch {} failed", b); };
  // Eight candidates in batches of six give six addresses, then two. 20 s / 2 = 10 s each, and
  // force_direct is passed through.
  base::Error e = dial_in_batches(bg, fc.fn(), peer, 20s, nullptr, eight, true);
  ASSERT_EQ(fc.seen.size(), 2u);
  auto all = texts(eight.addrs);
  EXPECT_EQ(fc.seen[0].addrs, std::vector<std::string>(all.begin(), all.begin() + 6));
  EXPECT_EQ(fc.seen[1].addrs, std::vector<std::string>(all.begin() + 6, all.end()));
  for (const auto& b : fc.seen) {
    EXPECT_TRUE(within_a_second(b.limit, 10s)) << b.limit.count();
    EXPECT_TRUE(b.force_direct);
  }
  EXPECT_EQ(e.message(), "batch 1 failed");

  // Six seconds still give each batch six.
  FakeConnect six;
  // 6 s over 2 batches is 3 s, raised to the 6 s minimum for each.
  six.answer = [](size_t) { return p2p::errConnRefused; };
  // force_direct defaults to false here.
  e = dial_in_batches(bg, six.fn(), peer, 6s, nullptr, eight);
  ASSERT_EQ(six.seen.size(), 2u);
  for (const auto& b : six.seen) EXPECT_TRUE(within_a_second(b.limit, 6s)) << b.limit.count();
  EXPECT_FALSE(six.seen[0].force_direct);
  EXPECT_TRUE(base::is(e, p2p::errConnRefused));

  // Without a stop test the first success ends the dial.
  FakeConnect first;
  // A default base::Error converts to false, so EXPECT_FALSE checks that there is no error.
  EXPECT_FALSE(dial_in_batches(bg, first.fn(), peer, 20s, nullptr, eight));
  EXPECT_EQ(first.seen.size(), 1u);

  // A stop test that stays false: every batch is tried and none failed.
  FakeConnect unstopped;
  int asked = 0;
  // The comma expression counts each call and returns false. stop is asked after each success,
  // twice here, and the result stays no error.
  EXPECT_FALSE(dial_in_batches(bg, unstopped.fn(), peer, 20s, [&] { return ++asked, false; }, eight));
  EXPECT_EQ(unstopped.seen.size(), 2u);
  EXPECT_EQ(asked, 2);
  // One that says true ends it.
  FakeConnect stopped;
  EXPECT_FALSE(dial_in_batches(bg, stopped.fn(), peer, 20s, [] { return true; }, eight));
  EXPECT_EQ(stopped.seen.size(), 1u);

  // A context that ends during a batch: no next batch, its error is the result.
  auto [ctx, cancel] = base::with_cancel(bg);
  FakeConnect ended;
  ended.during = cancel;
  ended.answer = [](size_t) { return base::errCanceled; };
  e = dial_in_batches(ctx, ended.fn(), peer, 20s, nullptr, eight);
  EXPECT_EQ(ended.seen.size(), 1u);
  EXPECT_TRUE(base::is(e, base::errCanceled));
  cancel();

  // Nothing to dial.
  FakeConnect none;
  // An empty set returns at once, without calling connect.
  EXPECT_TRUE(base::is(dial_in_batches(bg, none.fn(), peer, 20s, nullptr, CandidateSet{}), errNoDialableAddress));
  EXPECT_TRUE(none.seen.empty());
}

// An empty address text becomes an empty Multiaddr. The result is a dial error carrying the peer,
// the entries, the overall cause and the skipped count.
base::Error dial_error_of(const p2p::PeerId& peer, std::vector<std::pair<std::string, base::Error>> entries,
                          base::Error cause = {}, size_t skipped = 0) {
  p2p::DialError d;
  d.peer = peer;
  for (auto& [a, e] : entries) d.errors.push_back({a.empty() ? Multiaddr() : ma(a), e});
  d.cause = cause;
  d.skipped = skipped;
  return p2p::make_dial_error(std::move(d));
}

TEST(DialCandidates, DialErrorReports) {
  auto peer = new_peer();
  std::string long_cause;
  // Ten lines joined by newline and tab, then cut or padded with x to 300 bytes, so one_line must
  // both join lines and cut at 120.
  for (int i = 0; i < 10; ++i) long_cause += "line " + std::to_string(i) + " of a long cause text\n\t";
  long_cause.resize(300, 'x');
  std::string long_error(300, 'e');
  // Newlines at 50, 100, …, 250 replace letters, which splits the text into words; one_line turns
  // each newline into a blank.
  for (size_t i = 50; i < 300; i += 50) long_error[i] = '\n';
  std::vector<std::pair<std::string, base::Error>> nine;
  for (int i = 1; i <= 9; ++i) nine.emplace_back("/ip4/8.8.8." + std::to_string(i) + "/tcp/1", p2p::errConnRefused);
  const std::string shown6 =
      "/ip4/8.8.8.1/tcp/1 → connection refused; /ip4/8.8.8.2/tcp/1 → connection refused; /ip4/8.8.8.3/tcp/1 → "
      "connection refused; /ip4/8.8.8.4/tcp/1 → connection refused; /ip4/8.8.8.5/tcp/1 → connection refused; "
      "/ip4/8.8.8.6/tcp/1 → connection refused";
  // The cause is ASCII, so cutting the joined line at byte 120 matches one_line's own cut.
  std::string cut_cause = one_line(long_cause, 0).substr(0, 120) + "…";
  std::string circuit = "/ip4/8.8.4.4/tcp/1/p2p/" + kRelay + "/p2p-circuit";
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"no error", base::Error(), ""},
      {"not a dial error: one line of at most 240 bytes", base::Error::make(long_error),
       "err=" + one_line(long_error, 0).substr(0, 240) + "…"},
      {"nine entries and two skipped", dial_error_of(peer, nine, {}, 2),
       "cause=- errors=[" + shown6 + "] (+5 more)"},
      {"a long cause on several lines, wrapped",
       base::wrap("reconnect", dial_error_of(peer, {{"/ip4/8.8.8.8/tcp/1", base::Error::make(long_cause)}})),
       "cause=- errors=[/ip4/8.8.8.8/tcp/1 → " + cut_cause + "]"},
      {"ranked: public, private, loopback, circuit, none; local limits marked",
       dial_error_of(peer,
                     {{"", base::Error::make("no address")},
                      {circuit, base::Error()},
                      {"/ip4/127.0.0.1/tcp/1", p2p::errConnRefused},
                      {"/ip4/192.168.1.2/tcp/1",
                       base::wrap("resource limit exceeded", base::Error::make("cannot reserve outbound connection"))},
                      {"/ip6/2001:4860::1/tcp/1", p2p::errDialTimeout}},
                     base::errDeadlineExceeded),
       "cause=context deadline exceeded errors=[/ip6/2001:4860::1/tcp/1 → dial timeout; /ip4/192.168.1.2/tcp/1 → "
       "local-dial-limit: resource limit exceeded: cannot reserve outbound connection; /ip4/127.0.0.1/tcp/1 → "
       "connection refused; " +
           circuit + " → -;  → no address]"},
  };
  // In the ranked case, the sort puts the public IPv6 entry first, then the private, loopback,
  // circuit and empty entries. The entry with no error shows -, the empty address prints as
  // nothing, and the resource-limit cause gets the local-dial-limit prefix. The wrapped case shows
  // cause=- because the DialError's own cause is empty.
  for (const auto& c : cases) EXPECT_EQ(format_dial_errors(c.err), c.want) << c.name;
}

TEST(DialCandidates, OneLineAndBoundedAddrs) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"  a\tb\r\n\n c  ", 0, "a b c"},
      {"no\u00a0break\u2028line\u3000ideographic\xc2\x85next", 0, "no break line ideographic next"},
      {"déjà vu", 0, "déjà vu"},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 3, "abc…"},
      {"ab\u00e9cd", 3, "ab…"},  // the two bytes of é are never cut apart
      {"ab\u20accd", 4, "ab…"},
      {" \n ", 5, ""},
  };
  // The é case has bytes a b C3 A9 c d. Cut 3 falls on A9, so it steps back to 2 and gives ab….
  // Input that is only white space writes no word and so no blank, and 0 bytes is within limit 5.
  for (const auto& c : cases) EXPECT_EQ(one_line(c.in, c.limit), c.want) << c.in;

  auto addrs = mas(twelve_hosts());
  EXPECT_EQ(bounded_addrs(std::vector<Multiaddr>(addrs.begin(), addrs.begin() + 2)),
            "[/ip4/8.8.1.1/tcp/4001 /ip4/8.8.2.1/tcp/4001]");
  EXPECT_EQ(bounded_addrs(std::vector<Multiaddr>(addrs.begin(), addrs.begin() + 8)),
            "[/ip4/8.8.1.1/tcp/4001 /ip4/8.8.2.1/tcp/4001 /ip4/8.8.3.1/tcp/4001 /ip4/8.8.4.1/tcp/4001 "
            "/ip4/8.8.5.1/tcp/4001 /ip4/8.8.6.1/tcp/4001](+2)");
  EXPECT_EQ(bounded_addrs(std::vector<Multiaddr>{}), "[]");
}

// The info lines of one test, through the info hook.
class InfoLines {
 public:
  // Installs the info hook for the object's lifetime and removes it in the destructor. lines_ is
  // locked because the hook may run on another thread.
  InfoLines() {
    enable_info_logging([this](std::string_view m) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(m);
    });
  }
  ~InfoLines() { enable_info_logging(nullptr); }
  // Returns the lines containing part, copied under the lock.
  std::vector<std::string> with(std::string_view part) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// stale is counted on every failure. busy has a live link, limited has a local-limit cause and the
// empty entry has no address, so none of those three is counted.
TEST(DialCandidates, AddressesThatKeepFailingLeaveTheAddressBook) {
  TestPeer pc("pc"), mac("mac");
  InfoLines lines;
  const std::string stale = "/ip4/8.8.8.8/tcp/4001", busy = "/ip4/192.168.1.9/tcp/4001",
                    limited = "/ip4/8.8.4.4/tcp/4001";
  pc.host->add_addrs(mac.id, mas({stale, busy, limited}), 1h);
  // A live connection uses busy: its failures never count.
  FakeHost::link(*pc.host, *mac.host, false, busy);
  auto failure = dial_error_of(mac.id, {{stale, p2p::errConnRefused},
                                        {busy, p2p::errDialTimeout},
                                        {limited, base::Error::make("rate limit exceeded")},
                                        {"", p2p::errConnRefused}});
  pc.links.note_addr_failures(mac.id, failure);
  // The wrapped error still counts, because the DialError is found through the wrap. The plain
  // error on the next line counts nothing, so stale sits at 2.
  pc.links.note_addr_failures(mac.id, base::wrap("reconnect", failure));
  pc.links.note_addr_failures(mac.id, base::Error::make("not a dial error"));
  EXPECT_EQ(pc.host->addrs(mac.id).size(), 3u) << "two failures are not enough";
  EXPECT_TRUE(lines.with("stale address").empty());
  // This is stale's third counted failure, so it is dropped from the address book and one info
  // line is logged.
  pc.links.note_addr_failures(mac.id, failure);
  EXPECT_EQ(texts(pc.host->addrs(mac.id)), (std::vector<std::string>{busy, limited}));
  auto dropped = lines.with("stale address");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], "reconnect: peer=" + log_peer(mac.id.to_string()) +
                            " dropped 1 stale address(es) after 3 failed dials each ([" + stale +
                            "]) — re-added the moment the device publishes them again");
  {
    // Checked under book().mu, the same lock that note_addr_failures takes.
    std::lock_guard lk(pc.links.book().mu);
    EXPECT_EQ(pc.links.book().addr_fails[mac.id].count(busy), 0u);
    EXPECT_EQ(pc.links.book().addr_fails[mac.id].count(limited), 0u);
  }

  // A success in between starts the count again.
  pc.host->add_addrs(mac.id, mas({stale}), 1h);
  pc.links.note_addr_failures(mac.id, failure);
  pc.links.note_addr_failures(mac.id, failure);
  // Clearing after two failures resets stale to zero, so the next failure makes 1 and nothing is
  // dropped.
  pc.links.clear_addr_failures(mac.id);
  pc.links.note_addr_failures(mac.id, failure);
  EXPECT_EQ(pc.host->addrs(mac.id).size(), 3u);
  EXPECT_EQ(lines.with("stale address").size(), 1u);
}

// Checks dial_outcome for a failure text, the no-candidates sentinel, no live link, a limited
// relay circuit, and then a direct link.
TEST(DialCandidates, Outcomes) {
  TestPeer pc("pc"), mac("mac");
  auto failed = dial_error_of(mac.id, {{"/ip4/8.8.8.8/tcp/1", p2p::errConnRefused}});
  EXPECT_EQ(pc.links.dial_outcome(mac.id, failed), "FAILED cause=- errors=[/ip4/8.8.8.8/tcp/1 → connection refused]");
  // errNoDialableAddress is not a DialError, so it prints in the err= form.
  EXPECT_EQ(pc.links.dial_outcome(mac.id, errNoDialableAddress), "FAILED err=no dialable address");
  EXPECT_EQ(pc.links.dial_outcome(mac.id, base::Error()), "CONNECTED (link already gone)");
  FakeHost::link(*pc.host, *mac.host, true, "/ip4/8.8.4.4/udp/1/quic-v1/p2p/" + kRelay + "/p2p-circuit");
  EXPECT_EQ(pc.links.dial_outcome(mac.id, base::Error()),
            "CONNECTED via /ip4/8.8.4.4/udp/1/quic-v1/p2p/" + kRelay +
                "/p2p-circuit limited=true transport=QUIC (limited relay circuit — carries no Tarnel data; next "
                "pass tries a direct upgrade)");
  // With both links live, the expected text shows best_conn choosing the unlimited direct one.
  FakeHost::link(*pc.host, *mac.host, false, "/ip4/192.168.1.9/tcp/4001");
  EXPECT_EQ(pc.links.dial_outcome(mac.id, base::Error()),
            "CONNECTED via /ip4/192.168.1.9/tcp/4001 limited=false transport=TCP");
}

}  // namespace
}  // namespace tarnel
