/*
 * Runs mDNS peer discovery. Helpers choose the interfaces and build Options, and MdnsService
 * starts and stops a Run that holds one io_context, an IPv4 and an IPv6 socket family, a query
 * timer and two threads. start() opens the sockets, posts the first receives, query and
 * announcement, then launches the threads. Received packets pass through handle(), which answers
 * queries or turns responses into sightings on a bounded queue that the delivery thread drains
 * into on_peer. close() posts the goodbye and socket shutdown, joins the network thread, then
 * closes the queue and joins the delivery thread.
 */
#include "p2p/mdns/mdns.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <unordered_map>

#include "base/queue.h"

namespace p2p::mdns {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;

namespace {

// Capacity of the sighting queue; try_push drops sightings while it is full.
constexpr size_t kFoundQueue = 64;
// When the seen map reaches this size it is cleared whole, so those peers may be reported again
// before report_interval.
constexpr size_t kMaxTracked = 1024;
// Every query is answered, as js-libp2p and go-libp2p do, but no more than
// this many multicast answers go out in a second, so a flood of queries
// cannot make us flood the link. (RFC 6762 6 asks for one answer a second
// whatever the querier; then a peer that starts just after another was
// answered would wait a whole query interval, and peers on one host all ask
// from the same address and port, so queriers cannot be told apart.)
constexpr int kAnswersPerSecond = 8;

// Go's fixed text for a system error; the library's own text otherwise.
std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os::errno_text(ec.value());
  return ec.message();
}

}  // namespace

std::vector<Interface> multicast_interfaces(const std::vector<os::IfaceAddr>& addrs, bool include_loopback) {
  std::vector<Interface> out;
  for (const auto& a : addrs) {
    // Index 0 is skipped because join and outbound options select interfaces by a nonzero index.
    if (!a.is_up || !a.is_multicast || a.index == 0) continue;
    if (a.is_loopback && !include_loopback) continue;
    // The input has one row per address, so an interface can appear several times. Rows are merged
    // by index, the first IPv4 address is kept, and any non-IPv4 row marks ipv6.
    auto it = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.index == a.index; });
    if (it == out.end()) {
      out.push_back(Interface{a.name, a.index, "", false});
      it = out.end() - 1;
    }
    if (a.family == os::IfaceAddr::kIPv4) {
      if (it->ipv4.empty()) it->ipv4 = a.address;
    } else {
      it->ipv6 = true;
    }
  }
  return out;
}

Result<std::vector<Interface>> system_interfaces(bool include_loopback) {
  auto addrs = os::interface_addresses();
  if (!addrs) return addrs.error();
  return multicast_interfaces(*addrs, include_loopback);
}

Options options_for_host(const std::shared_ptr<Host>& host, std::string service_name, PeerFound on_peer) {
  Options o;
  o.service_name = std::move(service_name);
  o.peer_id = host->id();
  // The weak_ptr makes the callback return no addresses once the host is gone instead of keeping
  // it alive.
  o.addrs = [w = std::weak_ptr<Host>(host)]() -> std::vector<Multiaddr> {
    auto h = w.lock();
    return h ? h->interface_listen_addrs() : std::vector<Multiaddr>{};
  };
  o.on_peer = std::move(on_peer);
  return o;
}

// One started life of the service: sockets, timer and threads. Everything but
// the queue of sightings is touched only on the network thread once it runs.
struct MdnsService::Run {
  struct Seen {
    std::vector<Multiaddr> addrs;  // sorted
    Clock::time_point at;
  };
  struct Family {
    std::optional<udp::socket> sock;
    udp::endpoint group;
    udp::endpoint from;
    // One byte beyond kMaxMdnsMessage, so an oversized datagram arrives with n above the limit
    // instead of being cut exactly to it.
    std::array<uint8_t, dns::kMaxMdnsMessage + 1> buf{};
    // Start of the current one-second window for kAnswersPerSecond.
    Clock::time_point window;  // multicast answers since then
    int answers = 0;
    int errors = 0;  // receive errors in a row
    uint16_t port = 0;  // bound
    bool v6 = false;
  };

  Run(const Options& o, std::string service, std::vector<Interface> ifs)
      : opts(o), ifaces(std::move(ifs)), timer(io), found(kFoundQueue) {
    ad.service = std::move(service);
    ad.instance = random_instance_name();
    ad.peer = o.peer_id;
    f4.group = udp::endpoint(asio::ip::make_address_v4(std::string(kGroupV4)), o.port);
    f6.group = udp::endpoint(asio::ip::make_address_v6(std::string(kGroupV6)), o.port);
    f6.v6 = true;
  }

  const Options& opts;
  std::vector<Interface> ifaces;
  Advertisement ad;  // addrs filled in on each answer
  asio::io_context io{1};
  Family f4, f6;
  asio::steady_timer timer;
  std::unordered_map<PeerId, Seen> seen;
  base::BoundedQueue<PeerInfo> found;
  std::atomic<bool> stopping{false};
  std::thread net, deliver;

  // ---- sockets (the only socket calls of the service) ----

  Error open(Family& f) {
    boost::system::error_code ec;
    const char* what = f.v6 ? "udp6 [::]" : "udp4 0.0.0.0";
    auto fail = [&](std::string_view op) {
      return base::errorf("{} {}:{}: {}", op, what, opts.port, error_text(ec));
    };
    udp::socket s(io);
    s.open(f.v6 ? udp::v6() : udp::v4(), ec);
    if (ec) return fail("socket");
    // Option failures are not fatal: ec is checked only after open and bind, and later calls
    // overwrite it.
    if (f.v6) s.set_option(asio::ip::v6_only(true), ec);
    s.set_option(udp::socket::reuse_address(true), ec);
#if defined(SO_REUSEPORT)
    // Share 5353 with a system responder and other programs (Linux, BSD,
    // macOS); Windows shares it through SO_REUSEADDR alone.
    s.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
#endif
    auto any = f.v6 ? asio::ip::address(asio::ip::address_v6::any())
                    : asio::ip::address(asio::ip::address_v4::any());
    s.bind(udp::endpoint(any, opts.port), ec);
    if (ec) return fail("listen");
    // With opts.port 0 the system picks the port. It is read back here so that port() and the
    // legacy test in answer() use the real one.
    f.port = s.local_endpoint(ec).port();
    s.set_option(asio::ip::multicast::hops(255), ec);
    s.set_option(asio::ip::multicast::enable_loopback(true), ec);
    // IPv6 joins by interface index and IPv4 by the interface's own address; interfaces lacking
    // that family are skipped.
    for (const auto& i : ifaces) {
      if (f.v6 && i.ipv6) {
        s.set_option(asio::ip::multicast::join_group(f.group.address().to_v6(), i.index), ec);
      } else if (!f.v6 && !i.ipv4.empty()) {
        auto local = asio::ip::make_address_v4(i.ipv4, ec);
        if (!ec) s.set_option(asio::ip::multicast::join_group(f.group.address().to_v4(), local), ec);
      }
    }
    // Makes send_to on the network thread return would_block instead of waiting, and such a send
    // is dropped because ec is not checked.
    s.non_blocking(true, ec);
    f.sock.emplace(std::move(s));
    return Error();
  }

  // Sends the packet to the group through each interface of the family.
  void multicast(Family& f, const base::Bytes& pkt) {
    if (!f.sock) return;
    boost::system::error_code ec;
    for (const auto& i : ifaces) {
      if (f.v6) {
        if (!i.ipv6) continue;
        // ff02::fb is link-local, so besides the outbound interface the destination gets that
        // interface's scope id.
        f.sock->set_option(asio::ip::multicast::outbound_interface(static_cast<unsigned>(i.index)), ec);
        auto to = f.group;
        auto a6 = to.address().to_v6();
        a6.scope_id(i.index);
        to.address(a6);
        f.sock->send_to(asio::buffer(pkt), to, 0, ec);
      } else {
        if (i.ipv4.empty()) continue;
        auto local = asio::ip::make_address_v4(i.ipv4, ec);
        if (ec) continue;
        f.sock->set_option(asio::ip::multicast::outbound_interface(local), ec);
        f.sock->send_to(asio::buffer(pkt), f.group, 0, ec);
      }
    }
  }

  void unicast(Family& f, const base::Bytes& pkt, const udp::endpoint& to) {
    boost::system::error_code ec;
    if (f.sock) f.sock->send_to(asio::buffer(pkt), to, 0, ec);
  }

  void close_sockets() {
    boost::system::error_code ec;
    for (auto* f : {&f4, &f6})
      if (f->sock) f->sock->close(ec);
    timer.cancel();
  }

  // ---- protocol ----

  Advertisement current() {
    Advertisement a = ad;
    // Addresses are fetched anew for every packet; without opts.addrs they stay empty.
    if (opts.addrs) a.addrs = opts.addrs();
    return a;
  }

  void send_both(const dns::Message& m) {
    auto pkt = dns::encode(m);
    // If encoding fails, nothing is sent on either family.
    if (!pkt) return;
    multicast(f4, *pkt);
    multicast(f6, *pkt);
  }

  void query_and_announce(bool announce) {
    send_both(build_query(ad.service));
    if (announce) send_both(build_response(current()));
  }

  void schedule_query() {
    timer.expires_after(opts.query_interval);
    timer.async_wait([this](const boost::system::error_code& ec) {
      // close_sockets cancels the wait, and the stopping check covers a wait that had already
      // completed. Rescheduling only after sending keeps a single wait pending.
      if (ec || stopping) return;
      query_and_announce(false);
      schedule_query();
    });
  }

  void receive(Family& f) {
    if (!f.sock) return;
    f.sock->async_receive_from(asio::buffer(f.buf), f.from,
                               [this, &f](const boost::system::error_code& ec, size_t n) {
                                 // Closing the socket yields operation_aborted, and returning
                                 // without re-arming ends this family's receive loop.
                                 if (stopping || ec == asio::error::operation_aborted) return;
                                 if (ec) {
                                   // Errors on a UDP socket pass (an ICMP
                                   // answer to an earlier send); a socket that
                                   // fails for good is given up.
                                   if (++f.errors > 100) return;
                                 } else {
                                   f.errors = 0;
                                   handle(f, base::BytesView(f.buf.data(), n));
                                 }
                                 receive(f);
                               });
  }

  void handle(Family& f, base::BytesView pkt) {
    auto m = dns::decode(pkt, dns::kMaxMdnsMessage);
    if (!m) return;
    if (!m->is_response()) return answer(f, *m);
    auto now = Clock::now();
    for (auto& p : sightings(*m, ad.service, ad.peer)) {
      std::sort(p.addrs.begin(), p.addrs.end());
      auto it = seen.find(p.id);
      // Sorting makes the comparison independent of order. With a 5 s interval, a peer seen 3 s
      // ago with the same addresses is skipped, but changed addresses are reported at once.
      if (it != seen.end() && it->second.addrs == p.addrs && now - it->second.at < opts.report_interval)
        continue;
      if (seen.size() >= kMaxTracked) seen.clear();
      // seen is updated even when no receiver is set or the queue is full, so a dropped sighting
      // returns only after report_interval or an address change.
      seen[p.id] = Seen{p.addrs, now};
      if (opts.on_peer) (void)found.try_push(std::move(p));
    }
  }

  void answer(Family& f, const dns::Message& q) {
    if (!asks_about(q, ad)) return;
    // A query from a port other than the bound one is treated as one-shot (legacy), as
    // Options::port describes.
    bool legacy = f.from.port() != f.port;
    auto reply = answer_query(q, current(), legacy);
    if (!reply) return;
    auto pkt = dns::encode(reply->msg);
    if (!pkt) return;
    if (reply->unicast) return unicast(f, *pkt, f.from);
    auto now = Clock::now();
    // The window is fixed, not sliding. For example, 20 queries in one second yield 8 multicast
    // answers and the rest are dropped until the window resets; unicast replies returned above
    // bypass the limit.
    if (now - f.window >= std::chrono::seconds(1)) {
      f.window = now;
      f.answers = 0;
    }
    if (++f.answers > kAnswersPerSecond) return;
    multicast(f, *pkt);
  }

  void deliver_loop() {
    auto bg = base::Context::background();
    for (;;) {
      auto p = found.pop(bg);
      // pop yields nothing once close() closes the queue, and the stopping check also discards
      // sightings still queued.
      if (!p || stopping) return;
      try {
        opts.on_peer(*p);
      } catch (...) {
        // A receiver that throws loses only this sighting.
      }
    }
  }
};

MdnsService::MdnsService(Options opts) : opts_(std::move(opts)), service_(service_domain(opts_.service_name)) {}

MdnsService::~MdnsService() { close(); }

bool MdnsService::running() const {
  std::lock_guard lk(mu_);
  return run_ != nullptr;
}

uint16_t MdnsService::port() const {
  std::lock_guard lk(mu_);
  if (!run_) return 0;
  return run_->f4.sock ? run_->f4.port : run_->f6.port;
}

std::string MdnsService::instance() const {
  std::lock_guard lk(mu_);
  return run_ ? run_->ad.instance : std::string();
}

Error MdnsService::start() {
  std::lock_guard life(life_mu_);
  std::lock_guard lk(mu_);
  // mu_ is held for all of start(), so running(), port() and instance() wait until startup ends.
  if (run_) return base::Error::make("mdns service already started");
  if (opts_.peer_id.empty()) return base::Error::make("mdns service without a peer id");
  if (!opts_.ipv4 && !opts_.ipv6) return base::Error::make("mdns service with neither IPv4 nor IPv6");
  std::vector<Interface> ifaces;
  if (opts_.interfaces) {
    ifaces = *opts_.interfaces;
  } else {
    auto sys = system_interfaces();
    if (!sys) return sys.error();
    ifaces = std::move(*sys);
  }
  auto r = std::make_unique<Run>(opts_, service_, std::move(ifaces));
  Error e4 = opts_.ipv4 ? r->open(r->f4) : Error();
  Error e6 = opts_.ipv6 ? r->open(r->f6) : Error();
  // One open family is enough. The error is returned only when neither socket exists, preferring
  // the IPv4 one.
  if (!r->f4.sock && !r->f6.sock) return e4 ? e4 : e6;

  Run* run = r.get();
  // Queued before the network thread exists, so this is the first work io.run() does. The pending
  // receives and timer then keep run() from returning.
  asio::post(run->io, [run] {
    run->receive(run->f4);
    run->receive(run->f6);
    run->query_and_announce(true);
    run->schedule_query();
  });
  try {
    // The delivery thread starts first; if launching the network thread throws, the catch stops
    // and joins it. The net thread is never joinable there, because its creation is what threw.
    run->deliver = std::thread([run] { run->deliver_loop(); });
    run->net = std::thread([run] { run->io.run(); });
  } catch (const std::system_error& e) {
    run->stopping = true;
    run->found.close();
    if (run->deliver.joinable()) run->deliver.join();
    return base::errorf("mdns: start thread: {}", e.what());
  }
  // run_ is set only after both threads exist, so callers see either a fully started Run or none.
  run_ = std::move(r);
  return Error();
}

void MdnsService::close() {
  std::lock_guard life(life_mu_);
  std::unique_ptr<Run> r;
  {
    std::lock_guard lk(mu_);
    // run_ is taken out under mu_, so running() turns false at once and the joins happen without
    // mu_ held; life_mu_ keeps start() out until close() finishes.
    r = std::move(run_);
  }
  if (!r) return;
  Run* run = r.get();
  // The goodbye and socket closing run on the network thread, which alone touches the sockets.
  // Closing them and cancelling the timer leave io with no work, so run() returns and the join
  // completes.
  asio::post(run->io, [run] {
    run->stopping = true;
    run->send_both(build_goodbye(run->ad));
    run->close_sockets();
  });
  run->net.join();
  // stopping is set again for the delivery thread, and closing found wakes its blocked pop so the
  // join can finish.
  run->stopping = true;
  run->found.close();
  run->deliver.join();
}

}  // namespace p2p::mdns
