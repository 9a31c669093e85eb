// The service on real sockets, reached by unicast over loopback only: it is
// given no interfaces, so it joins no group and sends no multicast.
#include "p2p/mdns/mdns.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <filesystem>
#include <thread>

#include "base/queue.h"
#include "p2p/peer/test_util.h"

namespace p2p::mdns {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

using test_util::peer;
using test_util::M;

// Counts the entries of a directory. An error opening or advancing the iterator ends the count
// with what was reached, so a missing directory gives 0.
size_t count_entries(const char* dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// The threads of the process, once those that were joined have gone from the
// list (the kernel may list an ended thread for a moment).
[[maybe_unused]] size_t settled_threads(size_t want) {
  // Polls at most 200 times, 5 ms apart (about a second in all), for the count to fall to want,
  // and returns the last count even if it is still higher.
  size_t n = count_entries("/proc/self/task");
  for (int i = 0; i < 200 && n > want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = count_entries("/proc/self/task");
  }
  return n;
}

class MdnsServiceTest : public ::testing::Test {
 protected:
  // The service is built but not started; each test starts it. No interfaces keeps it off the
  // groups, port 0 lets the system choose a port that port() then reports, and each reported peer
  // lands in found_ in order.
  MdnsServiceTest() : found_(16) {
    Options o;
    o.service_name = "orvane-tarnel";
    o.peer_id = me_;
    o.addrs = [] { return std::vector<Multiaddr>{M("/ip4/192.168.1.7/tcp/4001")}; };
    o.interfaces = std::vector<Interface>{};
    o.ipv6 = false;
    o.port = 0;
    o.on_peer = [this](const PeerInfo& p) { (void)found_.try_push(p); };
    svc_ = std::make_unique<MdnsService>(std::move(o));
  }

  // Sends pkt to the service and returns the first reply, if one comes.
  std::optional<dns::Message> exchange(const dns::Message& m, bool want_reply) {
    asio::io_context io;
    // A fresh socket on an ephemeral port, so the service sees a sender port other than 5353 and
    // answers as to a one-shot query, echoing the id and question.
    udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto pkt = dns::encode(m).value();
    s.send_to(asio::buffer(pkt), udp::endpoint(asio::ip::address_v4::loopback(), svc_->port()));
    // Responses are sent this way; nothing is awaited.
    if (!want_reply) return std::nullopt;
    std::array<uint8_t, 9000> buf;
    udp::endpoint from;
    std::optional<dns::Message> got;
    // Only one receive is posted, so run_for returns once the first datagram is handled. An error
    // or an undecodable packet leaves got empty.
    s.async_receive_from(asio::buffer(buf), from, [&](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      auto r = dns::decode(base::BytesView(buf.data(), n), dns::kMaxMdnsMessage);
      if (r) got = std::move(*r);
    });
    io.run_for(std::chrono::seconds(30));  // a guard against a lost reply, not a timing
    return got;
  }

  PeerId me_ = peer(1);
  base::BoundedQueue<PeerInfo> found_;
  std::unique_ptr<MdnsService> svc_;
};

TEST_F(MdnsServiceTest, AnswersAOneShotQuery) {
  // start returns a value that tests false on success and true on failure.
  ASSERT_FALSE(svc_->start());
  EXPECT_EQ(svc_->service(), "orvane-tarnel.local");
  auto q = build_query("orvane-tarnel.local");
  q.id = 4242;
  auto reply = exchange(q, true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 4242);
  EXPECT_EQ(reply->questions, q.questions);
  // Read as peer(2), so the service's own id me_ is not dropped as self.
  auto seen = sightings(*reply, "orvane-tarnel.local", peer(2));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, me_);
  EXPECT_EQ(seen[0].addrs, std::vector<Multiaddr>{M("/ip4/192.168.1.7/tcp/4001")});
  EXPECT_EQ(reply->answers[0].as<dns::NameData>()->name, svc_->instance() + ".orvane-tarnel.local");
}

TEST_F(MdnsServiceTest, ReportsPeersFromAnswers) {
  ASSERT_FALSE(svc_->start());
  PeerId other = peer(2);
  Advertisement theirs{"orvane-tarnel.local", random_instance_name(), other, {M("/ip4/10.1.1.1/tcp/1")}};
  Advertisement mine{"orvane-tarnel.local", random_instance_name(), me_, {M("/ip4/10.1.1.2/tcp/2")}};
  // Our own answer (as the group echoes it) and garbage come first; the queue
  // is ordered, so the one sighting proves both were passed over.
  exchange(build_response(mine), false);
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Three bytes, shorter than a DNS header, sent from another socket; the service must skip it and
  // keep reading.
  s.send_to(asio::buffer(std::string("\x00\x00\x84", 3)), udp::endpoint(asio::ip::address_v4::loopback(), svc_->port()));
  exchange(build_response(theirs), false);
  // The limit only stops a lost sighting from hanging the test.
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), std::chrono::seconds(30));
  auto p = found_.pop(ctx);
  cancel();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->id, other);
  EXPECT_EQ(p->addrs, std::vector<Multiaddr>{M("/ip4/10.1.1.1/tcp/1")});
  // Nothing else was queued: neither our own answer nor the short packet became a sighting.
  EXPECT_EQ(found_.size(), 0u);
}

TEST_F(MdnsServiceTest, ClosesAndRestartsCleanly) {
#ifdef __linux__
  // Counts taken before the first start. After each close, the same numbers show that no
  // descriptor or thread is left behind.
  size_t fds = count_entries("/proc/self/fd"), threads = count_entries("/proc/self/task");
#endif
  EXPECT_FALSE(svc_->running());
  svc_->close();  // before any start
  ASSERT_FALSE(svc_->start());
  EXPECT_TRUE(svc_->start()) << "a second start while running fails";
  std::string first = svc_->instance();
  svc_->close();
  svc_->close();
  EXPECT_FALSE(svc_->running());
  EXPECT_EQ(svc_->port(), 0);
#ifdef __linux__
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
  EXPECT_EQ(settled_threads(threads), threads);
#endif
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(svc_->start());
    // A new random instance name is drawn on each start; only the first run's name is compared.
    EXPECT_NE(svc_->instance(), first);
    ASSERT_TRUE(exchange(build_query("orvane-tarnel.local"), true)) << "answers after restart " << i;
    svc_->close();
  }
#ifdef __linux__
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
  EXPECT_EQ(settled_threads(threads), threads);
#endif
}

TEST(MdnsInterfaces, PicksUpMulticastInterfaces) {
  using os::IfaceAddr;
  auto ifa = [](std::string name, uint32_t idx, IfaceAddr::Family fam, std::string addr, bool lo, bool up, bool mc) {
    IfaceAddr a;
    a.name = std::move(name);
    a.index = idx;
    a.family = fam;
    a.address = std::move(addr);
    a.is_loopback = lo;
    a.is_up = up;
    a.is_multicast = mc;
    return a;
  };
  std::vector<IfaceAddr> addrs = {
      ifa("lo", 1, IfaceAddr::kIPv4, "127.0.0.1", true, true, true),
      ifa("eth0", 2, IfaceAddr::kIPv6, "fe80::1", false, true, true),
      ifa("eth0", 2, IfaceAddr::kIPv4, "192.168.1.7", false, true, true),
      ifa("eth0", 2, IfaceAddr::kIPv4, "192.168.1.8", false, true, true),
      ifa("wg0", 3, IfaceAddr::kIPv4, "10.9.0.1", false, true, false),  // no multicast
      ifa("eth1", 4, IfaceAddr::kIPv4, "10.0.0.1", false, false, true),  // down
      ifa("eth2", 5, IfaceAddr::kIPv6, "fd00::2", false, true, true),
  };
  auto got = multicast_interfaces(addrs);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "eth0");
  EXPECT_EQ(got[0].index, 2u);
  EXPECT_EQ(got[0].ipv4, "192.168.1.7");
  EXPECT_TRUE(got[0].ipv6);
  EXPECT_EQ(got[1].name, "eth2");
  EXPECT_EQ(got[1].ipv4, "");
  EXPECT_TRUE(got[1].ipv6);
  // The second argument admits loopback; lo then comes first and has no IPv6 address here.
  auto with_lo = multicast_interfaces(addrs, true);
  ASSERT_EQ(with_lo.size(), 3u);
  EXPECT_EQ(with_lo[0].name, "lo");
  EXPECT_FALSE(with_lo[0].ipv6);
}

TEST(MdnsOptions, RefusesToStartWithoutAPeerId) {
  Options o;
  o.interfaces = std::vector<Interface>{};
  o.port = 0;
  MdnsService svc(std::move(o));
  // No peer_id was set, so start fails and the service stays stopped.
  EXPECT_TRUE(svc.start());
  EXPECT_FALSE(svc.running());
}

}  // namespace
}  // namespace p2p::mdns
