/*
 * Tests the resolver against TinyDns, an in-process UDP DNS server on loopback that a background
 * thread runs, answering from a zone the test fills. The fixture loads a nested bootstrap list and
 * some A and AAAA records, then points a Resolver at the server. The tests cover nested dnsaddr
 * expansion with peer filtering, the depth, lookup and count limits, host-name substitution,
 * failure messages, and cancellation.
 */
#include "p2p/dns/resolver.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "p2p/dns/dnsmsg.h"
#include "p2p/peer/test_util.h"

namespace p2p::dns {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// A DNS server on 127.0.0.1 that answers from a fixed zone: the records whose
// name and type match, NXDOMAIN for a name it does not know at all.
class TinyDns {
 public:
  // Port 0 lets the system choose a free loopback port, which server() then reports.
  TinyDns() : sock_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyDns() {
    stop_ = true;
    // receive_from blocks in serve(), so the destructor sends an empty datagram to its own port.
    // The loop then wakes, sees stop_, and ends before join.
    udp::socket s(io_, udp::v4());
    boost::system::error_code ec;
    s.send_to(asio::buffer("", 0), sock_.local_endpoint(), 0, ec);  // wakes serve()
    thread_.join();
  }

  // The string is in the format ResolverOptions::servers takes.
  std::string server() const { return "127.0.0.1:" + std::to_string(sock_.local_endpoint().port()); }

  void add(Record r) {
    std::lock_guard lk(mu_);
    zone_.push_back(std::move(r));
  }
  // One TXT record per entry.
  void txt(const std::string& name, const std::vector<std::string>& entries) {
    for (const auto& e : entries) add(Record::txt(name, 60, {e}));
  }
  // Called with each question's name before it is answered; true: no answer.
  void on_query(std::function<bool(const std::string&)> f) {
    std::lock_guard lk(mu_);
    hook_ = std::move(f);
  }
  // Counts each well-formed single-question query received, including those the hook drops, so
  // tests can tell how many lookups a resolve sent.
  int queries() const { return queries_; }

 private:
  void serve() {
    std::array<uint8_t, 4096> buf;
    while (!stop_) {
      udp::endpoint from;
      boost::system::error_code ec;
      size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
      // Receive errors, and the wake-up datagram sent at shutdown, are skipped.
      if (ec || stop_) continue;
      auto q = decode(base::BytesView(buf.data(), n));
      // Datagrams that fail to decode, or that hold other than one question, get no reply.
      if (!q || q->questions.size() != 1) continue;
      ++queries_;
      Message r;
      r.id = q->id;
      // The query's ID, question and recursion-desired bit are echoed back so c-ares accepts the
      // reply as matching its query.
      r.flags = flag::kResponse | flag::kAuthoritative | (q->flags & flag::kRecursionDesired);
      r.questions = q->questions;
      const auto& question = q->questions[0];
      bool known = false;
      {
        std::lock_guard lk(mu_);
        // A hook returning true leaves the query unanswered, so the client waits until it times
        // out or is cancelled.
        if (hook_ && hook_(question.name)) continue;
        for (const auto& rec : zone_) {
          if (!name_equal(rec.name, question.name)) continue;
          known = true;
          // A known name with no record of the asked type gives an empty NOERROR answer, which
          // c-ares reports as ENODATA.
          if (rec.type == question.type) r.answers.push_back(rec);
        }
      }
      // NXDOMAIN is set only when no record of any type has the name.
      if (!known) r.flags |= 3;  // NXDOMAIN
      auto out = encode(r);
      if (out) sock_.send_to(asio::buffer(*out), from, 0, ec);
    }
  }

  asio::io_context io_;
  udp::socket sock_;
  std::mutex mu_;
  std::vector<Record> zone_;
  std::function<bool(const std::string&)> hook_;
  std::atomic<int> queries_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using test_util::peer;
using test_util::M;
// Parses each string with M into a list to compare with resolve results.
std::vector<Multiaddr> Ms(std::initializer_list<std::string> l) {
  std::vector<Multiaddr> out;
  for (const auto& s : l) out.push_back(M(s));
  return out;
}

class ResolverTest : public ::testing::Test {
 protected:
  // a_ and b_ are /p2p/ suffixes for two distinct test peers.
  ResolverTest() : a_("/p2p/" + peer(1).to_string()), b_("/p2p/" + peer(2).to_string()) {
    // A bootstrap list in the usual shape: one name per peer, each with its
    // own addresses, one of them a host name.
    dns_.txt("_dnsaddr.boot.test", {"dnsaddr=/dnsaddr/am6.boot.test" + a_, "dnsaddr=/dnsaddr/sv15.boot.test" + b_,
                                    "some-other=record"});
    // The third entry names a host, so expanding am6 also tests an IP lookup nested under a
    // dnsaddr one.
    dns_.txt("_dnsaddr.am6.boot.test", {"dnsaddr=/ip4/1.2.3.4/tcp/4001" + a_,
                                        "dnsaddr=/ip6/2001:db8::1/udp/4001/quic-v1" + a_,
                                        "dnsaddr=/dns4/host.boot.test/tcp/4002" + a_});
    // One record may split its text over several strings.
    dns_.add(Record::txt("_dnsaddr.sv15.boot.test", 60, {"dnsaddr=/ip4/5.5.5.5/tc", "p/4001" + b_}));
    // The only record for this name is A, so a /dns6/ lookup of it fails as no such host.
    dns_.add(Record::a("host.boot.test", 60, {9, 9, 9, 9}));
    dns_.add(Record::a("dual.test", 60, {8, 8, 8, 8}));
    dns_.add(Record::aaaa("dual.test", 60, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8}));
    ResolverOptions o;
    o.servers = dns_.server();
    // Five seconds per query, so a slow test machine does not make lookups to the local server
    // time out.
    o.query_timeout = std::chrono::seconds(5);
    res_ = std::make_unique<Resolver>(o);
  }

  // Resolves with a background context that never ends.
  base::Result<std::vector<Multiaddr>> resolve(std::string_view addr) {
    return res_->resolve(base::Context::background(), M(addr));
  }

  TinyDns dns_;
  std::string a_, b_;
  std::unique_ptr<Resolver> res_;
};

TEST_F(ResolverTest, FollowsNestedDnsaddrRecords) {
  // The sv15 entry ends in b_, not a_, so ends_with drops it and sv15 is never looked up. The host
  // name under am6 becomes 9.9.9.9.
  auto only_a = resolve("/dnsaddr/boot.test" + a_);
  ASSERT_TRUE(only_a) << only_a.error().message();
  EXPECT_EQ(*only_a, Ms({"/ip4/1.2.3.4/tcp/4001" + a_, "/ip6/2001:db8::1/udp/4001/quic-v1" + a_,
                         "/ip4/9.9.9.9/tcp/4002" + a_}));
  // With no suffix every entry matches, in TXT order: am6's three addresses, then sv15's one
  // joined record.
  auto all = resolve("/dnsaddr/boot.test");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, Ms({"/ip4/1.2.3.4/tcp/4001" + a_, "/ip6/2001:db8::1/udp/4001/quic-v1" + a_,
                      "/ip4/9.9.9.9/tcp/4002" + a_, "/ip4/5.5.5.5/tcp/4001" + b_}));
  // A peer the list does not hold: nothing, and no error.
  auto none = resolve("/dnsaddr/boot.test/p2p/" + peer(3).to_string());
  // Filtering left nothing and no lookup failed, so the result succeeds with an empty list.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ResolverTest, BoundsNestingAndCount) {
  // n0 → n1 → … → n6, each with one address of its own.
  for (int i = 0; i < 7; ++i)
    dns_.txt("_dnsaddr.n" + std::to_string(i) + ".test",
             {"dnsaddr=/ip4/10.0.0." + std::to_string(i) + "/tcp/1", "dnsaddr=/dnsaddr/n" + std::to_string(i + 1) + ".test"});
  // The depth limit of 4 stops the walk after n3, so only the addresses of n0 to n3 are returned.
  // The limit error is not reported because addresses resolved.
  auto chain = resolve("/dnsaddr/n0.test");
  ASSERT_TRUE(chain) << chain.error().message();
  EXPECT_EQ(*chain, Ms({"/ip4/10.0.0.0/tcp/1", "/ip4/10.0.0.1/tcp/1", "/ip4/10.0.0.2/tcp/1", "/ip4/10.0.0.3/tcp/1"}));

  dns_.txt("_dnsaddr.loop.test", {"dnsaddr=/dnsaddr/loop.test"});
  int before = dns_.queries();
  // Each level names itself, so only the depth limit ends the walk, and with no address found its
  // error is returned.
  auto loop = resolve("/dnsaddr/loop.test");
  ASSERT_FALSE(loop);
  EXPECT_TRUE(is(loop.error(), errResolveLimit));
  // Depths 0 to 3 each send one TXT query, and depth 4 stops before querying.
  EXPECT_EQ(dns_.queries() - before, 4);

  // 12 names of 10 addresses each: 120 in all.
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    std::vector<std::string> leaves;
    for (int j = 0; j < 10; ++j)
      leaves.push_back("dnsaddr=/ip4/10.1." + std::to_string(i) + "." + std::to_string(j) + "/tcp/1");
    dns_.txt("_dnsaddr.m" + std::to_string(i) + ".test", leaves);
    names.push_back("dnsaddr=/dnsaddr/m" + std::to_string(i) + ".test");
  }
  dns_.txt("_dnsaddr.many.test", names);
  // This takes one top-level lookup plus 10 nested ones before max_addrs stops the walk, well
  // under max_lookups.
  auto capped = resolve("/dnsaddr/many.test");
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 100u);
}

TEST_F(ResolverTest, ReplacesHostNamesKeepingTheRest) {
  auto v4 = resolve("/dns4/host.boot.test/tcp/1" + a_);
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_EQ(*v4, Ms({"/ip4/9.9.9.9/tcp/1" + a_}));
  auto v6 = resolve("/dns6/dual.test/udp/2/quic-v1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, Ms({"/ip6/2001:db8::8/udp/2/quic-v1"}));
  auto both = resolve("/dns/dual.test/tcp/3");
  ASSERT_TRUE(both);
  // A and AAAA answers come back in no fixed order relative to each other, so the results are
  // sorted before comparing.
  std::sort(both->begin(), both->end(), [](const Multiaddr& x, const Multiaddr& y) { return x.to_string() < y.to_string(); });
  EXPECT_EQ(*both, Ms({"/ip4/8.8.8.8/tcp/3", "/ip6/2001:db8::8/tcp/3"}));

  int before = dns_.queries();
  auto plain = resolve("/ip4/127.0.0.1/tcp/4001" + a_);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, Ms({"/ip4/127.0.0.1/tcp/4001" + a_}));
  // An address without DNS components resolves to itself without any query being sent.
  EXPECT_EQ(dns_.queries(), before);
  EXPECT_FALSE(is_resolvable(M("/ip4/127.0.0.1/tcp/1")));
  // A DNS component counts anywhere in the address, not only at its start.
  EXPECT_TRUE(is_resolvable(M("/ip4/1.2.3.4/tcp/1/p2p-circuit/dns4/x.test/tcp/2")));
}

TEST_F(ResolverTest, ReportsLookupFailures) {
  const struct {
    std::string_view addr, message;
  } cases[] = {
      {"/dnsaddr/missing.test", "lookup _dnsaddr.missing.test: no such host"},
      {"/dns4/missing.test/tcp/1", "lookup missing.test: no such host"},
      {"/dns6/host.boot.test/tcp/1", "lookup host.boot.test: no such host"},  // only an A record
  };
  for (const auto& c : cases) {
    // The cases give NXDOMAIN for missing names and an empty answer for the AAAA question about an
    // A-only host. Both map to errNoSuchHost with the looked-up name in the message.
    auto r = resolve(c.addr);
    ASSERT_FALSE(r) << c.addr;
    EXPECT_TRUE(is(r.error(), errNoSuchHost)) << c.addr;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(ResolverTest, EndsWithItsContext) {
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  // The hook cancels the context while the query is in flight and leaves it unanswered, so only
  // cancellation can end the resolve.
  dns_.on_query([cancel = cancel](const std::string& name) {
    if (name != "_dnsaddr.hang.test") return false;
    cancel();
    return true;  // never answer
  });
  auto r = res_->resolve(ctx, M("/dnsaddr/hang.test"));
  cancel();
  ASSERT_FALSE(r);
  // Channel::run sees the context end, cancels the query and returns the context's error. resolve
  // then reports that error instead of a lookup error, because nothing resolved.
  EXPECT_TRUE(is(r.error(), base::errCanceled)) << r.error().message();
}

}  // namespace
}  // namespace p2p::dns
