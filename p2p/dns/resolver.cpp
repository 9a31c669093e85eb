/*
 * Expands a multiaddr's DNS components into IP addresses through c-ares. Each lookup_txt or
 * lookup_ip call opens a private Channel, starts one c-ares query whose callback fills a
 * stack-held query struct, and calls Channel::run to poll the channel's sockets until that struct
 * is marked done or the context ends. resolve hands the input to a Walk, which replaces the first
 * DNS component recursively. A /dnsaddr/ component goes through TXT lookups and a host name
 * through IP lookups. All the steps of one resolve share the Walk's lookup counter, duplicate set
 * and first error.
 */
#include "p2p/dns/resolver.h"

#include <ares.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <mutex>
#include <set>

#include "p2p/dns/dnsmsg.h"

namespace p2p::dns {

using base::Error;
using base::Result;

namespace {

// Only TXT strings with this prefix are entries. The text after it is parsed as a multiaddr.
constexpr std::string_view kDnsaddrPrefix = "dnsaddr=";

// ---- c-ares -------------------------------------------------------------

Error library_init() {
  // Both statics are shared by every channel, so ares_library_init runs once per process, and its
  // status is kept so every later call reports the same failure.
  static std::once_flag once;
  static int status = ARES_SUCCESS;
  std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (status != ARES_SUCCESS) return base::errorf("c-ares: {}", ares_strerror(status));
  return Error();
}

// The lookup error for a c-ares status, in Go's words.
Error status_error(std::string_view name, int status) {
  // NXDOMAIN, an answer with no records of the asked type, and a bad name all map to
  // errNoSuchHost. For example, ARES_ENODATA for a /dns6/ lookup of a name that has only an A
  // record yields "lookup <name>: no such host".
  std::string ctx = fmt::format("lookup {}", name);
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return base::wrap(ctx, errNoSuchHost);
    case ARES_ETIMEOUT:
      return base::wrap(ctx, errLookupTimeout);
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_EBADRESP:
      return base::wrap(ctx, errServerMisbehaving);
    default:
      return base::errorf("{}: {}", ctx, ares_strerror(status));
  }
}

// One channel for one lookup; destroyed (cancelling what is left) with it.
class Channel {
 public:
  static Result<std::unique_ptr<Channel>> open(const ResolverOptions& o) {
    BASE_TRY_ERR(library_init());
    ares_options opts{};
    // ARES_OPT_TIMEOUTMS makes c-ares read this as milliseconds. A zero or negative query_timeout
    // becomes 1 ms, and tries below 1 become 1.
    opts.timeout = static_cast<int>(std::max<int64_t>(o.query_timeout.count(), 1));
    opts.tries = std::max(o.tries, 1);
    // EDNS lets answers of up to 1232 bytes come over UDP; dnsaddr lists are
    // often longer than the 512 bytes of plain DNS.
    opts.flags = ARES_FLAG_EDNS;
    opts.ednspsz = 1232;
    // c-ares reads only the option fields whose bits are set in this mask.
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS | ARES_OPT_EDNSPSZ;
    auto ch = std::unique_ptr<Channel>(new Channel);
    if (int st = ares_init_options(&ch->ch_, &opts, mask); st != ARES_SUCCESS) {
      // Cleared so the destructor does not call ares_destroy on a channel that failed to
      // initialise.
      ch->ch_ = nullptr;
      return base::errorf("c-ares: {}", ares_strerror(st));
    }
    // An empty servers string leaves the name servers that ares_init_options took from the system
    // configuration.
    if (!o.servers.empty()) {
      if (int st = ares_set_servers_ports_csv(ch->ch_, o.servers.c_str()); st != ARES_SUCCESS)
        return base::errorf("c-ares: name servers {:?}: {}", o.servers, ares_strerror(st));
    }
    return ch;
  }
  ~Channel() {
    if (ch_) ares_destroy(ch_);
  }
  ares_channel get() { return ch_; }

  // Drives the channel until *done or the context ends (then the queries are
  // cancelled and the context's error returned).
  Error run(const base::Context& ctx, const bool& done) {
    // done is the flag that a query callback sets, and c-ares calls the callback from within
    // wait_once's processing, so this loop needs no locking.
    while (!done) {
      if (ctx.done()) {
        ares_cancel(ch_);
        return ctx.err();
      }
      wait_once();
    }
    return Error();
  }

 private:
  // Private, so a Channel only comes from open(), which owns it through unique_ptr.
  Channel() = default;

  // Waits for the channel's sockets for at most its next timeout (and 100 ms,
  // so a context that ends is noticed soon), then lets c-ares process.
  void wait_once() {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // bits marks, for each slot of socks, whether c-ares wants to read or write on that socket.
    int bits = ares_getsock(ch_, socks, ARES_GETSOCK_MAXNUM);
    timeval max{0, 100 * 1000}, tv{};
    // ares_timeout returns the lesser of max and the channel's next query deadline. A query due in
    // 2 s gives 100 ms, and one due in 30 ms gives 30 ms.
    timeval* t = ares_timeout(ch_, &max, &tv);
    int ms = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000);
#ifdef _WIN32
    std::vector<WSAPOLLFD> fds;
#else
    std::vector<pollfd> fds;
#endif
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      // Only sockets that c-ares asked about are polled, and each is added once with its combined
      // events.
      if (ev) fds.push_back({socks[i], ev, 0});
    }
    int n = 0;
    if (!fds.empty()) {
#ifdef _WIN32
      n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
#else
      n = ::poll(fds.data(), fds.size(), ms);
#endif
    } else {
      // With no sockets to poll, this sleeps for the timeout so the loop does not spin.
      base::Context::background().wait_for(std::chrono::milliseconds(ms));
    }
    // A zero result (timeout) or a poll error hands c-ares no sockets, so it only handles expired
    // queries and retries.
    if (n <= 0) {
      ares_process_fd(ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts
      return;
    }
    for (const auto& f : fds) {
      // POLLERR and POLLHUP are passed on as both readable and writable, so c-ares notices the
      // socket's failure on its next read or write.
      ares_socket_t r = (f.revents & (POLLIN | POLLERR | POLLHUP)) ? f.fd : ARES_SOCKET_BAD;
      ares_socket_t w = (f.revents & (POLLOUT | POLLERR | POLLHUP)) ? f.fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(ch_, r, w);
    }
  }

  ares_channel ch_ = nullptr;
};

// Filled by on_txt. answer holds the raw DNS response, which lookup_txt decodes itself.
struct TxtQuery {
  bool done = false;
  int status = ARES_SUCCESS;
  base::Bytes answer;
};

void on_txt(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* q = static_cast<TxtQuery*>(arg);
  q->status = status;
  // abuf belongs to c-ares only for the length of the callback, so the response is copied.
  if (status == ARES_SUCCESS && abuf && alen > 0) q->answer.assign(abuf, abuf + alen);
  q->done = true;
}

struct IpQuery {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<Component> addrs;
};

// The callback owns res, which is freed at the end whatever the status. Only the raw 4- or 16-byte
// addresses are kept, in node order.
void on_addrinfo(void* arg, int status, int, ares_addrinfo* res) {
  auto* q = static_cast<IpQuery*>(arg);
  q->status = status;
  if (status == ARES_SUCCESS && res) {
    for (auto* n = res->nodes; n; n = n->ai_next) {
      // The length check comes before the cast, so a short ai_addr is skipped rather than read
      // past its end.
      if (n->ai_family == AF_INET && static_cast<size_t>(n->ai_addrlen) >= sizeof(sockaddr_in)) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
        const auto* p = reinterpret_cast<const uint8_t*>(&sa->sin_addr);
        q->addrs.push_back(Component{Proto::ip4, base::Bytes(p, p + 4)});
      } else if (n->ai_family == AF_INET6 && static_cast<size_t>(n->ai_addrlen) >= sizeof(sockaddr_in6)) {
        const auto* sa = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
        const auto* p = reinterpret_cast<const uint8_t*>(&sa->sin6_addr);
        q->addrs.push_back(Component{Proto::ip6, base::Bytes(p, p + 16)});
      }
    }
  }
  if (res) ares_freeaddrinfo(res);
  q->done = true;
}

bool is_dns_proto(Proto p) {
  return p == Proto::dns || p == Proto::dns4 || p == Proto::dns6 || p == Proto::dnsaddr;
}

// An empty suffix matches every vector, so with nothing after the /dnsaddr/ name every entry is
// kept.
bool ends_with(const std::vector<Component>& a, const std::vector<Component>& suffix) {
  return a.size() >= suffix.size() && std::equal(suffix.begin(), suffix.end(), a.end() - suffix.size());
}

// Holds the state of one resolve() call across its recursive steps.
struct Walk {
  Walk(const Resolver& res, const base::Context& c) : r(res), ctx(c) {}
  const Resolver& r;
  const base::Context& ctx;
  // Counts DNS queries over the whole walk, TXT and IP alike, against max_lookups.
  size_t lookups = 0;
  std::vector<Multiaddr> out;
  // Byte encodings of the addresses already in out, so an address reached by two paths is output
  // once, at its first place.
  std::set<base::Bytes> seen;
  // Only the first failure is kept. resolve returns it only when no address at all resolved.
  Error first_err;

  void note(Error e) {
    if (!first_err) first_err = std::move(e);
  }
  // Checked before each step and each TXT entry, so out never grows beyond max_addrs. For example,
  // 12 names of 10 addresses each stop at 100.
  bool full() const { return out.size() >= r.options().max_addrs; }
  bool take_lookup() {
    // The count is raised before the compare, so with max_lookups 32 lookups 1 to 32 go ahead and
    // the 33rd records errResolveLimit.
    if (++lookups <= r.options().max_lookups) return true;
    note(errResolveLimit);
    return false;
  }

  void step(const Multiaddr& addr, int depth) {
    // A cancelled context or a full list stops the walk quietly, and resolve decides what to
    // report.
    if (full() || ctx.done()) return;
    const auto& cs = addr.components();
    auto it = std::find_if(cs.begin(), cs.end(), [](const Component& c) { return is_dns_proto(c.proto); });
    if (it == cs.end()) {
      // An address with no DNS component left is a finished result.
      if (seen.insert(addr.to_bytes()).second) out.push_back(addr);
      return;
    }
    // Only the first DNS component is replaced per step. Any later DNS component is handled by the
    // recursive step on the new address.
    std::vector<Component> prefix(cs.begin(), it), rest(it + 1, cs.end());
    std::string name = base::to_string(it->value);
    if (it->proto == Proto::dnsaddr) {
      // With max_dnsaddr_depth 4, /dnsaddr/ levels at depths 0 to 3 are looked up, and a fifth
      // nested level only records the limit error.
      if (depth >= r.options().max_dnsaddr_depth) return note(errResolveLimit);
      if (!take_lookup()) return;
      auto txt = r.lookup_txt(ctx, "_dnsaddr." + name);
      if (!txt) return note(txt.error());
      for (const auto& entry : *txt) {
        if (full()) return;
        // TXT records without the prefix, such as "some-other=record", are skipped without error.
        if (!entry.starts_with(kDnsaddrPrefix)) continue;
        auto m = Multiaddr::parse(std::string_view(entry).substr(kDnsaddrPrefix.size()));
        // An entry that fails to parse, or that does not end with the input's remaining components
        // (for example a different /p2p/ id), is dropped.
        if (!m || !ends_with(m->components(), rest)) continue;
        // The entry already ends with rest, so only the prefix is put in front of it and rest is
        // not appended again.
        std::vector<Component> next = prefix;
        next.insert(next.end(), m->components().begin(), m->components().end());
        step(Multiaddr(std::move(next)), depth + 1);
      }
      return;
    }
    // dns4 asks for A records only, dns6 for AAAA only, and dns for both.
    IpFamily fam = it->proto == Proto::dns4 ? IpFamily::v4 : it->proto == Proto::dns6 ? IpFamily::v6 : IpFamily::any;
    if (!take_lookup()) return;
    auto ips = r.lookup_ip(ctx, name, fam);
    if (!ips) return note(ips.error());
    for (const auto& ip : *ips) {
      std::vector<Component> next = prefix;
      next.push_back(ip);
      next.insert(next.end(), rest.begin(), rest.end());
      // An IP substitution does not use up a dnsaddr level, so depth is passed on unchanged.
      step(Multiaddr(std::move(next)), depth);
    }
  }
};

}  // namespace

Resolver::Resolver(ResolverOptions opts) : opts_(std::move(opts)) {}

bool is_resolvable(const Multiaddr& a) {
  return std::any_of(a.components().begin(), a.components().end(),
                     [](const Component& c) { return is_dns_proto(c.proto); });
}

Result<std::vector<std::string>> Resolver::lookup_txt(const base::Context& ctx,
                                                      const std::string& name) const {
  TxtQuery q;  // outlives the channel, whose end may still call back
  auto ch = Channel::open(opts_);
  if (!ch) return ch.error();
  // The callback writes into q, which lives on this stack frame until after the channel is
  // destroyed.
  ares_query((*ch)->get(), name.c_str(), kClassIN, static_cast<int>(RRType::TXT), on_txt, &q);
  if (auto e = (*ch)->run(ctx, q.done)) return base::wrap(fmt::format("lookup {}", name), e);
  // The transport finished but the server answered with a failure code, such as NXDOMAIN or
  // SERVFAIL, and this maps the code to the resolver's error sentinels.
  if (q.status != ARES_SUCCESS) return status_error(name, q.status);
  auto m = decode(q.answer);
  if (!m) return base::wrap(fmt::format("lookup {}", name), m.error());
  std::vector<std::string> out;
  for (const auto& rec : m->answers) {
    const auto* t = rec.as<TxtData>();
    // Records of other types, or TXT records whose data did not decode as TXT, are skipped.
    if (rec.type != RRType::TXT || !t) continue;
    std::string joined;
    for (const auto& s : t->strings) joined += s;
    out.push_back(std::move(joined));
  }
  return out;
}

Result<std::vector<Component>> Resolver::lookup_ip(const base::Context& ctx, const std::string& name,
                                                   IpFamily family) const {
  IpQuery q;  // outlives the channel, whose end may still call back
  auto ch = Channel::open(opts_);
  if (!ch) return ch.error();
  ares_addrinfo_hints hints{};
  // ARES_AI_NOSORT asks c-ares not to reorder the addresses, so they keep the order of the
  // answers.
  hints.ai_flags = ARES_AI_NOSORT;
  hints.ai_family = family == IpFamily::v4 ? AF_INET : family == IpFamily::v6 ? AF_INET6 : AF_UNSPEC;
  ares_getaddrinfo((*ch)->get(), name.c_str(), nullptr, &hints, on_addrinfo, &q);
  if (auto e = (*ch)->run(ctx, q.done)) return base::wrap(fmt::format("lookup {}", name), e);
  if (q.status != ARES_SUCCESS) return status_error(name, q.status);
  // Each address once, in the order given.
  std::vector<Component> out;
  for (auto& c : q.addrs)
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  // A successful lookup that gave no address of the wanted family still counts as a missing host.
  if (out.empty()) return base::wrap(fmt::format("lookup {}", name), errNoSuchHost);
  return out;
}

Result<std::vector<Multiaddr>> Resolver::resolve(const base::Context& ctx, const Multiaddr& addr) const {
  Walk w(*this, ctx);
  w.step(addr, 0);
  // When cancellation left nothing, the context's error wins over any lookup error noted on the
  // way.
  if (ctx.done() && w.out.empty()) return base::wrap("resolve", ctx.err());
  // A trailing peer id of the input is the peer every result must name.
  if (auto want = addr.peer_id()) {
    std::erase_if(w.out, [&](const Multiaddr& m) { return m.peer_id() != want; });
  }
  // Some addresses resolving beats any error, so a partly failed walk still succeeds. An empty
  // list with no error, such as a peer id found nowhere, also succeeds.
  if (w.out.empty() && w.first_err) return w.first_err;
  return std::move(w.out);
}

}  // namespace p2p::dns
