#include "p2p/kad/dht.h"

#include <sodium.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_set>

#include "base/task.h"
#include "p2p/core/errors.h"
#include "p2p/core/signal.h"
#include "p2p/util/multiformats.h"
#include "p2p/util/varint.h"

namespace p2p::kad {

using base::Context;
using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;

namespace {

// Named, because GCC 12 mishandles braced lists inside co_await expressions.
const std::vector<std::string> kProtos{std::string(kProtocolId)};

// A child of ctx that also ends when root does; cancelled when it goes out of scope.
class Linked {
 public:
  Linked(const Context& ctx, const Context& root) : root_(root) {
    auto [c, cancel] = base::with_cancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
    token_ = root_.on_done(cancel_);
  }
  ~Linked() {
    root_.remove_callback(token_);
    cancel_();
  }
  Linked(const Linked&) = delete;
  Linked& operator=(const Linked&) = delete;
  const Context& ctx() const { return ctx_; }
  void cancel() { cancel_(); }

 private:
  Context root_;
  Context ctx_ = Context::background();
  std::function<void()> cancel_;
  uint64_t token_ = 0;
};

// A child with a time-out; cancelled when it goes out of scope.
class Timed {
 public:
  Timed(const Context& ctx, std::chrono::nanoseconds d) {
    auto [c, cancel] = base::with_timeout(ctx, d);
    ctx_ = c;
    cancel_ = cancel;
  }
  ~Timed() { cancel_(); }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;
  const Context& ctx() const { return ctx_; }
  void cancel() { cancel_(); }

 private:
  Context ctx_ = Context::background();
  std::function<void()> cancel_;
};

// Wakes a signal on ex when the context ends, for as long as it lives.
class WakeOnDone {
 public:
  WakeOnDone(const Context& ctx, Executor ex, std::shared_ptr<Signal> sig) : ctx_(ctx) {
    token_ = ctx_.on_done([ex, sig] { asio::post(ex, [sig] { sig->notify(); }); });
  }
  ~WakeOnDone() { ctx_.remove_callback(token_); }
  WakeOnDone(const WakeOnDone&) = delete;
  WakeOnDone& operator=(const WakeOnDone&) = delete;

 private:
  Context ctx_;
  uint64_t token_ = 0;
};

// Runs the tasks at once on the current strand and waits for all of them.
template <class T>
struct JoinState {
  explicit JoinState(Executor ex, size_t n) : sig(ex), results(n), pending(n) {}
  Signal sig;
  std::vector<T> results;
  size_t pending;
};

template <class T>
Task<std::vector<T>> all_of(std::vector<Task<T>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<JoinState<T>>(ex, tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i)
    asio::co_spawn(ex, std::move(tasks[i]), asio::bind_executor(ex, [st, i](std::exception_ptr, T v) {
                     st->results[i] = std::move(v);
                     if (--st->pending == 0) st->sig.notify();
                   }));
  while (st->pending > 0) co_await st->sig.wait();
  co_return std::move(st->results);
}

// Why the context has ended, or no error. A deadline counts from the moment
// it passes (the context itself is marked done a moment later).
Error ended(const Context& c) {
  if (c.done()) return c.err();
  if (auto d = c.deadline(); d && Clock::now() >= *d) return base::errDeadlineExceeded;
  return Error();
}

// A random peer id whose key shares exactly cpl leading bits with self.
PeerId random_id_with_cpl(const Key& self, size_t cpl) {
  base::Bytes mh(34);
  mh[0] = static_cast<uint8_t>(kMultihashSha256);
  mh[1] = 32;
  for (;;) {
    randombytes_buf(mh.data() + 2, 32);
    if (common_prefix_len(key_of(mh), self) == cpl) return PeerId::from_bytes(mh).value();
  }
}

struct Candidate {
  enum State { heard, waiting, answered, failed };
  PeerId id;
  Key key;
  State state = heard;
};

struct LookupSpec {
  MessageType type = MessageType::find_node;
  base::Bytes key;  // as sent
  Key target;
  std::optional<PeerId> find;  // ends the look-up once this peer's addresses are known
  bool want_providers = false;
  size_t provider_limit = 0;     // 0: no limit
  // Each provider once, when first named with addresses, as its reply comes.
  std::function<void(const PeerInfo&)> on_provider;
  std::vector<PeerId> seeds;     // asked besides the table's closest
  std::chrono::nanoseconds timeout{0};  // 0: the configured look-up time-out
};

struct LookupResult {
  std::vector<PeerId> closest;  // answered, closest first, at most k
  std::vector<PeerInfo> providers;
  std::optional<PeerInfo> found;
  Error err;  // set when the look-up ended by its time-out or was cancelled
};

struct LookupState {
  explicit LookupState(Executor ex) : wake(std::make_shared<Signal>(ex)) {}
  std::shared_ptr<Signal> wake;
  std::vector<std::pair<PeerId, Result<Message>>> replies;
};

}  // namespace

class Dht::Impl {
 public:
  Impl(BasicHost* host, Config cfg)
      : host_(host),
        cfg_(std::move(cfg)),
        resolver_(cfg_.resolver),
        rt_(host->id(), cfg_.k, cfg_.stale_after) {
    cfg_.k = std::max<size_t>(cfg_.k, 1);
    cfg_.alpha = std::max<size_t>(cfg_.alpha, 1);
    auto [c, cancel] = base::with_cancel(Context::background());
    root_ = c;
    cancel_root_ = cancel;
  }

  ~Impl() { close(); }

  void close() {
    cancel_root_();
    blocking_.close();
  }

  Executor strand() { return asio::make_strand(host_->executor()); }

  size_t table_size() const {
    std::lock_guard lk(mu_);
    return rt_.size();
  }
  std::vector<PeerId> table_peers() const {
    std::lock_guard lk(mu_);
    return rt_.peers();
  }

  // ---- one request

  // Opens a stream, writes the request and (when a reply is expected) reads
  // it, within the query time-out; the stream is reset when ctx ends first.
  static Task<Result<Message>> request(std::shared_ptr<Impl> self, Context ctx, PeerId peer, Message req,
                                       bool reply) {
    Timed q(ctx, self->cfg_.query_timeout);
    auto s = co_await self->host_->new_stream(q.ctx(), peer, kProtos);
    if (!s) {
      if (auto e = ended(q.ctx())) co_return e;
      co_return s.error();
    }
    auto deadline = q.ctx().deadline().value_or(Clock::now() + self->cfg_.query_timeout);
    co_return co_await asio::co_spawn((*s)->executor(), exchange(*s, std::move(req), reply, deadline, q.ctx()),
                                      asio::use_awaitable);
  }

  // On the stream's executor.
  static Task<Result<Message>> exchange(std::shared_ptr<Stream> s, Message req, bool reply, base::SteadyTime deadline,
                                        Context ctx) {
    s->set_read_deadline(deadline);
    s->set_write_deadline(deadline);
    auto token = ctx.on_done([s] { asio::post(s->executor(), [s] { s->reset(); }); });
    Result<Message> out = Message{};
    if (auto e = co_await write_message(*s, req)) {
      out = e;
    } else if (reply) {
      out = co_await read_message(*s);
    } else if (auto e2 = co_await s->close_write()) {
      out = e2;
    }
    ctx.remove_callback(token);
    if (!out) {
      s->reset();
      if (auto e = ended(ctx)) co_return e;
      co_return out;
    }
    s->close();
    co_return out;
  }

  // ---- look-ups

  void add_to_table(const PeerId& p) {
    std::lock_guard lk(mu_);
    rt_.add(p, Clock::now());
  }

  void remove_from_table(const PeerId& p) {
    std::lock_guard lk(mu_);
    rt_.remove(p);
  }

  static Task<LookupResult> lookup(std::shared_ptr<Impl> self, Context parent, LookupSpec spec) {
    auto ex = co_await asio::this_coro::executor;
    Linked linked(parent, self->root_);
    Timed timed(linked.ctx(), spec.timeout.count() > 0 ? spec.timeout : self->cfg_.lookup_timeout);
    const Context& ctx = timed.ctx();
    const size_t k = self->cfg_.k;
    auto& ps = self->host_->peerstore();
    const PeerId& me = self->host_->id();

    // Candidates ordered by distance to the target, closest first.
    std::vector<Candidate> cands;
    std::unordered_set<PeerId> seen;
    auto add_candidate = [&](const PeerId& p) {
      if (p == me || !seen.insert(p).second) return;
      Candidate c{p, key_of(p)};
      auto at = std::upper_bound(cands.begin(), cands.end(), c, [&](const Candidate& a, const Candidate& b) {
        return closer(spec.target, a.key, b.key);
      });
      cands.insert(at, std::move(c));
    };
    {
      std::vector<PeerId> start;
      {
        std::lock_guard lk(self->mu_);
        start = self->rt_.nearest(spec.target, k);
      }
      for (const auto& p : spec.seeds) add_candidate(p);
      for (const auto& p : start) add_candidate(p);
    }
    LookupResult res;
    if (cands.empty()) {
      res.err = errNoPeers;
      co_return res;
    }

    Message req;
    req.type = spec.type;
    req.key = spec.key;
    auto st = std::make_shared<LookupState>(ex);
    WakeOnDone wake(ctx, ex, st->wake);
    std::unordered_set<PeerId> provider_ids, handed_on;
    size_t inflight = 0;
    bool stop = false;

    auto on_reply = [&](const PeerId& from, Result<Message>& r) {
      auto it = std::find_if(cands.begin(), cands.end(), [&](const Candidate& c) { return c.id == from; });
      if (it == cands.end()) return;
      if (!r) {
        it->state = Candidate::failed;
        // A peer that fails while the look-up still runs is no server to keep.
        if (!ended(ctx)) self->remove_from_table(from);
        return;
      }
      it->state = Candidate::answered;
      self->add_to_table(from);
      if (spec.find && from == *spec.find) {
        res.found = PeerInfo{from, ps.addrs(from)};
        stop = true;
      }
      for (const auto& p : r->closer) {
        if (p.id == me) continue;
        if (!p.addrs.empty()) ps.add_addrs(p.id, p.addrs, kTempAddrTTL);
        if (spec.find && p.id == *spec.find && !p.addrs.empty()) {
          res.found = PeerInfo{p.id, p.addrs};
          stop = true;
        }
        if (!p.addrs.empty() || !ps.addrs(p.id).empty()) add_candidate(p.id);
      }
      if (!spec.want_providers) return;
      for (const auto& p : r->providers) {
        if (spec.provider_limit && res.providers.size() >= spec.provider_limit) break;
        if (!p.addrs.empty() && p.id != me) ps.add_addrs(p.id, p.addrs, kAddressTTL);
        bool first = provider_ids.insert(p.id).second;
        if (first) res.providers.push_back(PeerInfo{p.id, p.addrs});
        if (!spec.on_provider || handed_on.contains(p.id)) continue;
        PeerInfo pi{p.id, p.addrs};
        if (pi.addrs.empty() && p.id != me) pi.addrs = ps.addrs(p.id);
        if (pi.addrs.empty()) continue;
        handed_on.insert(p.id);
        spec.on_provider(pi);
      }
      if (spec.provider_limit && res.providers.size() >= spec.provider_limit) stop = true;
    };

    for (;;) {
      auto replies = std::move(st->replies);
      st->replies.clear();
      for (auto& [from, r] : replies) {
        --inflight;
        on_reply(from, r);
      }
      if (stop) break;
      if (auto e = ended(ctx)) {
        res.err = e;
        break;
      }
      // Done once the k closest peers that did not fail have all answered.
      size_t considered = 0;
      bool all_answered = true;
      for (auto& c : cands) {
        if (c.state == Candidate::failed) continue;
        if (considered++ == k) break;
        if (c.state != Candidate::answered) all_answered = false;
        if (c.state == Candidate::heard && inflight < self->cfg_.alpha) {
          c.state = Candidate::waiting;
          ++inflight;
          asio::co_spawn(ex, request(self, ctx, c.id, req, true),
                         asio::bind_executor(ex, [st, id = c.id](std::exception_ptr, Result<Message> r) {
                           st->replies.emplace_back(id, std::move(r));
                           st->wake->notify();
                         }));
        }
      }
      if (all_answered || inflight == 0) break;
      // A request may have finished at once, before there was a wait to wake.
      if (st->replies.empty()) co_await st->wake->wait(ctx.deadline().value_or(base::SteadyTime::max()));
    }
    timed.cancel();  // resets the requests still running

    for (const auto& c : cands) {
      if (c.state != Candidate::answered) continue;
      res.closest.push_back(c.id);
      if (res.closest.size() == k) break;
    }
    co_return res;
  }

  // ---- bootstrap and refresh

  // Resolves a DNS address on a thread of our own (the resolver blocks).
  struct ResolveState {
    explicit ResolveState(Executor ex) : ex(ex), sig(std::make_shared<Signal>(ex)) {}
    Executor ex;
    std::shared_ptr<Signal> sig;
    bool done = false;
    Result<std::vector<Multiaddr>> r;
  };

  static Task<Result<std::vector<Multiaddr>>> resolve(std::shared_ptr<Impl> self, Context ctx, Multiaddr addr) {
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<ResolveState>(ex);
    Impl* me = self.get();  // the group is joined before the Impl goes
    bool started = self->blocking_.spawn([me, st, ctx, addr](const Context&) {
      auto r = me->resolver_.resolve(ctx, addr);
      asio::post(st->ex, [st, r = std::move(r)]() mutable {
        st->r = std::move(r);
        st->done = true;
        st->sig->notify();
      });
    });
    if (!started) co_return errCanceled;
    while (!st->done) co_await st->sig->wait();
    co_return std::move(st->r);
  }

  // Resolves and connects one bootstrap peer; its id when it is a DHT server.
  static Task<Result<PeerId>> connect_bootstrap(std::shared_ptr<Impl> self, Context parent, Multiaddr addr) {
    Timed t(parent, self->cfg_.bootstrap_peer_timeout);
    auto pid = addr.peer_id();
    if (!pid) co_return base::Error::make("bootstrap address " + addr.to_string() + " has no /p2p/ part");
    std::vector<Multiaddr> addrs;
    if (dns::is_resolvable(addr)) {
      auto r = co_await resolve(self, t.ctx(), addr);
      if (!r) co_return base::wrap("resolve " + addr.to_string(), r.error());
      for (const auto& a : *r) addrs.push_back(a.without_peer_id());
      if (addrs.empty()) co_return base::wrap("resolve " + addr.to_string(), errNoAddresses);
    } else {
      addrs.push_back(addr.without_peer_id());
    }
    auto* h = self->host_;
    PeerInfo pi{*pid, addrs};
    if (auto e = co_await h->connect(t.ctx(), pi)) co_return e;
    auto conns = h->conns_to_peer(*pid);
    if (conns.empty()) co_return errClosed;
    auto deadline = t.ctx().deadline().value_or(Clock::now() + self->cfg_.bootstrap_peer_timeout);
    if (auto e = co_await h->wait_identified(conns[0], deadline)) co_return e;
    if (!h->peerstore().supports(*pid, std::string(kProtocolId)))
      co_return base::Error::make("peer " + pid->to_string() + " does not support " + std::string(kProtocolId));
    self->add_to_table(*pid);
    co_return *pid;
  }

  static Task<Error> bootstrap(std::shared_ptr<Impl> self, Context parent) {
    Linked linked(parent, self->root_);
    std::vector<Task<Result<PeerId>>> tasks;
    for (const auto& a : self->cfg_.bootstrap_peers) tasks.push_back(connect_bootstrap(self, linked.ctx(), a));
    auto results = co_await all_of(std::move(tasks));
    LookupSpec spec;
    std::string errs;
    for (const auto& r : results) {
      if (r) spec.seeds.push_back(*r);
      else errs += (errs.empty() ? "" : "; ") + r.error().message();
    }
    if (spec.seeds.empty() && self->table_size() == 0) {
      if (linked.ctx().done()) co_return linked.ctx().err();
      if (errs.empty()) co_return errBootstrapFailed;
      co_return Error::wrapped(errBootstrapFailed.message() + ": " + errs, errBootstrapFailed);
    }
    co_await self_lookup(self, linked.ctx(), std::move(spec.seeds));
    co_return Error();
  }

  static Task<LookupResult> self_lookup(std::shared_ptr<Impl> self, Context ctx, std::vector<PeerId> seeds) {
    LookupSpec spec;
    spec.type = MessageType::find_node;
    spec.key = self->host_->id().bytes();
    spec.target = key_of(self->host_->id());
    spec.seeds = std::move(seeds);
    co_return co_await lookup(self, ctx, std::move(spec));
  }

  static Task<LookupResult> random_lookup(std::shared_ptr<Impl> self, Context ctx, size_t cpl) {
    PeerId id = random_id_with_cpl(key_of(self->host_->id()), cpl);
    LookupSpec spec;
    spec.type = MessageType::find_node;
    spec.key = id.bytes();
    spec.target = key_of(id);
    co_return co_await lookup(self, ctx, std::move(spec));
  }

  static Task<Error> refresh(std::shared_ptr<Impl> self, Context parent) {
    if (self->table_size() == 0) co_return co_await bootstrap(self, parent);
    Linked linked(parent, self->root_);
    std::optional<size_t> max_cpl;
    {
      std::lock_guard lk(self->mu_);
      max_cpl = self->rt_.max_common_prefix();
    }
    std::vector<Task<LookupResult>> tasks;
    tasks.push_back(self_lookup(self, linked.ctx(), {}));
    for (size_t cpl = 0; max_cpl && cpl <= std::min(*max_cpl, self->cfg_.max_refresh_cpl); ++cpl)
      tasks.push_back(random_lookup(self, linked.ctx(), cpl));
    (void)co_await all_of(std::move(tasks));
    if (self->table_size() == 0) co_return co_await bootstrap(self, linked.ctx());
    co_return Error();
  }

  static Task<void> refresh_loop(std::shared_ptr<Impl> self) {
    auto ex = co_await asio::this_coro::executor;
    auto sig = std::make_shared<Signal>(ex);
    WakeOnDone wake(self->root_, ex, sig);
    while (!self->root_.done()) {
      co_await sig->wait(Clock::now() + self->cfg_.refresh_interval);
      if (self->root_.done()) break;
      (void)co_await refresh(self, self->root_);
    }
  }

  // ---- the operations

  static Task<Result<PeerInfo>> find_peer(std::shared_ptr<Impl> self, Context ctx, PeerId id) {
    auto& ps = self->host_->peerstore();
    if (self->host_->connectedness(id) == Connectedness::connected) {
      auto a = ps.addrs(id);
      if (!a.empty()) co_return PeerInfo{id, a};
    }
    LookupSpec spec;
    spec.type = MessageType::find_node;
    spec.key = id.bytes();
    spec.target = key_of(id);
    spec.find = id;
    auto r = co_await lookup(self, ctx, std::move(spec));
    if (r.found && !r.found->addrs.empty()) {
      ps.add_addrs(id, r.found->addrs, kAddressTTL);
      co_return *r.found;
    }
    if (r.err) co_return base::wrap("find peer " + id.to_string(), r.err);
    co_return errNotFound;
  }

  static Task<Result<std::vector<PeerId>>> closest_peers(std::shared_ptr<Impl> self, Context ctx, base::Bytes key,
                                                         std::chrono::nanoseconds timeout) {
    LookupSpec spec;
    spec.type = MessageType::find_node;
    spec.target = key_of(key);
    spec.key = std::move(key);
    spec.timeout = timeout;
    auto r = co_await lookup(self, ctx, std::move(spec));
    if (r.closest.empty() && r.err) co_return r.err;
    co_return std::move(r.closest);
  }

  static Task<Error> provide(std::shared_ptr<Impl> self, Context ctx, base::Bytes cid) {
    auto mh = cid_multihash(cid);
    if (!mh) co_return mh.error();
    base::Bytes key(mh->begin(), mh->end());
    // Leave a quarter of the caller's time for the announcements.
    std::chrono::nanoseconds timeout = self->cfg_.lookup_timeout;
    if (auto d = ctx.deadline()) {
      auto left = *d - Clock::now();
      timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::nanoseconds>(left * 3 / 4));
      if (timeout.count() <= 0) co_return base::errDeadlineExceeded;
    }
    auto peers = co_await closest_peers(self, ctx, key, timeout);
    if (!peers) co_return base::wrap("provide", peers.error());
    if (peers->empty()) co_return base::wrap("provide", errNoPeers);

    Message m;
    m.type = MessageType::add_provider;
    m.key = key;
    m.providers.push_back(Peer{self->host_->id(), self->host_->addrs(), ConnectionType::not_connected});
    Linked linked(ctx, self->root_);
    std::vector<Task<Result<Message>>> tasks;
    for (const auto& p : *peers) tasks.push_back(request(self, linked.ctx(), p, m, false));
    auto results = co_await all_of(std::move(tasks));
    Error first;
    for (const auto& r : results) {
      if (r) co_return Error();
      if (!first) first = r.error();
    }
    co_return base::wrap("provide", first);
  }

  static Task<Result<std::vector<PeerInfo>>> find_providers(std::shared_ptr<Impl> self, Context ctx,
                                                            base::Bytes cid, size_t limit, ProviderFn on_found) {
    auto mh = cid_multihash(cid);
    if (!mh) co_return mh.error();
    LookupSpec spec;
    spec.type = MessageType::get_providers;
    spec.key.assign(mh->begin(), mh->end());
    spec.target = key_of(spec.key);
    spec.want_providers = true;
    spec.provider_limit = limit;
    spec.on_provider = std::move(on_found);
    auto r = co_await lookup(self, ctx, std::move(spec));
    if (r.providers.empty() && r.err) co_return base::wrap("find providers", r.err);
    co_return std::move(r.providers);
  }

  BasicHost* host_;
  Config cfg_;
  dns::Resolver resolver_;
  Context root_ = Context::background();
  std::function<void()> cancel_root_;
  mutable std::mutex mu_;
  RoutingTable rt_;
  // Last, so that its threads are joined before anything they use goes.
  base::TaskGroup blocking_;
};

std::vector<Multiaddr> default_bootstrap_peers() {
  std::vector<Multiaddr> out;
  for (auto s : kDefaultBootstrapPeers) out.push_back(Multiaddr::parse(s).value());
  return out;
}

base::Result<base::BytesView> cid_multihash(base::BytesView cid) {
  // CIDv0: a bare SHA-256 multihash.
  if (cid.size() == 34 && cid[0] == kMultihashSha256 && cid[1] == 32) return cid;
  auto invalid = [](const std::string& why) { return Error::wrapped(errInvalidCid.message() + ": " + why, errInvalidCid); };
  auto version = uvarint_decode(cid);
  if (!version) return invalid(version.error().message());
  if (version->first != 1) return invalid(fmt::format("version {}", version->first));
  auto rest = cid.subspan(version->second);
  auto codec = uvarint_decode(rest);
  if (!codec) return invalid(codec.error().message());
  rest = rest.subspan(codec->second);
  if (auto mh = multihash_decode(rest); !mh) return invalid(mh.error().message());
  return rest;
}

Dht::Dht(std::shared_ptr<BasicHost> host, std::shared_ptr<Impl> impl)
    : host_(std::move(host)), impl_(std::move(impl)) {}

std::shared_ptr<Dht> Dht::make(std::shared_ptr<BasicHost> host, Config cfg) {
  auto impl = std::make_shared<Impl>(host.get(), std::move(cfg));
  if (impl->cfg_.refresh_interval.count() > 0)
    asio::co_spawn(impl->strand(), Impl::refresh_loop(impl), asio::detached);
  return std::shared_ptr<Dht>(new Dht(std::move(host), std::move(impl)));
}

Dht::~Dht() { close(); }

void Dht::close() { impl_->close(); }

Task<Error> Dht::bootstrap(Context ctx) {
  auto impl = impl_;
  co_return co_await asio::co_spawn(impl->strand(), Impl::bootstrap(impl, ctx), asio::use_awaitable);
}

Task<Error> Dht::refresh(Context ctx) {
  auto impl = impl_;
  co_return co_await asio::co_spawn(impl->strand(), Impl::refresh(impl, ctx), asio::use_awaitable);
}

Task<Result<std::vector<PeerId>>> Dht::get_closest_peers(Context ctx, base::Bytes key) {
  auto impl = impl_;
  co_return co_await asio::co_spawn(impl->strand(),
                                    Impl::closest_peers(impl, ctx, std::move(key), std::chrono::nanoseconds(0)),
                                    asio::use_awaitable);
}

Task<Result<PeerInfo>> Dht::find_peer(Context ctx, PeerId id) {
  auto impl = impl_;
  co_return co_await asio::co_spawn(impl->strand(), Impl::find_peer(impl, ctx, std::move(id)), asio::use_awaitable);
}

Task<Error> Dht::provide(Context ctx, base::Bytes cid) {
  auto impl = impl_;
  co_return co_await asio::co_spawn(impl->strand(), Impl::provide(impl, ctx, std::move(cid)), asio::use_awaitable);
}

Task<Result<std::vector<PeerInfo>>> Dht::find_providers(Context ctx, base::Bytes cid, size_t limit,
                                                        ProviderFn on_found) {
  auto impl = impl_;
  co_return co_await asio::co_spawn(impl->strand(),
                                    Impl::find_providers(impl, ctx, std::move(cid), limit, std::move(on_found)),
                                    asio::use_awaitable);
}

size_t Dht::routing_table_size() const { return impl_->table_size(); }
std::vector<PeerId> Dht::routing_table_peers() const { return impl_->table_peers(); }

}  // namespace p2p::kad
