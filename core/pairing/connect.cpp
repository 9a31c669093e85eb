/*
 * Finds another device and pairs with it, and turns each failure into one user sentence.
 * connect_by_code starts up to two search tasks, a DHT query and a repeating rendezvous lookup,
 * which write into a shared locked store. Once per kConnectPass the calling thread merges the
 * discovered list with that store, then dials and pairs each candidate it has not rejected. It
 * returns on the first success, or, when ctx ends, builds its answer from flags gathered across
 * passes. dial_and_pair and dial_addr do the same for one parsed link, and ConnectJob runs one
 * such work function at a time, keeping its busy flag and last error under a mutex.
 */
#include "core/pairing/connect.h"

#include <map>
#include <set>

#include "base/bytes.h"
#include "base/gotext.h"
#include "core/demo/demo.h"
#include "core/log/corrlog.h"
#include "core/net/ownaddrs.h"
#include "core/trust/trustlist.h"
#include "p2p/core/dial_error.h"
#include "p2p/core/errors.h"

namespace tarnel {

using base::Error;
using base::Result;
using p2p::PeerId;
using p2p::PeerInfo;

namespace {

constexpr std::string_view kHintRetry = "Try again, and if it keeps failing, quit and reopen Orvane on both devices.";
constexpr std::string_view kHintTimedOut =
    "It didn't answer on the addresses it advertised, which usually means it changed network after starting up. "
    "On THAT device, quit Orvane completely and reopen it, then try the code again.";
constexpr std::string_view kHintRefused =
    "The address it advertised refused the connection — check Orvane is still running on that device, and that a "
    "firewall isn't blocking it.";
constexpr std::string_view kHintNoRoute =
    "There's no network path to the address it advertised. If the two devices are on different networks, both need "
    "internet access; if they're on the same one, check for guest-network or client isolation.";
constexpr std::string_view kHintNoAddress =
    "None of the addresses it advertised could be reached. If either device is on a mobile hotspot or a carrier-NAT "
    "connection, try entering THIS device's code on THAT device instead, so it connects outwards.";

constexpr std::string_view kMsgWrongCode =
    "wrong connecting code — re-check it's typed exactly as shown on the other device (the code changes if it's "
    "rotated or the app restarts)";
constexpr std::string_view kMsgUnreachable = "found the device with that code, but couldn't open a connection to it. ";
constexpr std::string_view kMsgNotReached =
    "couldn't reach the device with that code — make sure both are on the same Wi-Fi (no VPN, guest network, or "
    "AP/client isolation), the other device is still showing this exact code, then try again";
constexpr std::string_view kMsgNoDevice =
    "no device found — make sure Tarnel / Orvane is open on the other device, both are on the same Wi-Fi (or 'Find "
    "each other automatically' is on for both), and Local Network access is granted";

constexpr std::string_view kLinkConnectFailed =
    "couldn't reach that address — the other device may be behind carrier NAT (a phone hotspot). Try connecting FROM "
    "that device to THIS one instead";
constexpr std::string_view kLinkDialFailed =
    "couldn't reach that address — make sure it's the device's CURRENT address (it changes when the device moves "
    "networks)";

bool blank(std::string_view s) { return base::trim_ascii_space(s).empty(); }

// Every address tried failed, and nothing else ended the dial.
bool all_dials_failed(const Error& e) {
  const p2p::DialError* d = base::as<p2p::DialError>(e);
  return d && !d->cause && d->errors.size() > 1;
}

std::vector<p2p::Multiaddr> addrs_of(const PeerInfo& pi) { return pi.addrs; }

}  // namespace

bool is_proof_rejection(const Error& e) { return base::is(e, errWrongCode) || base::is(e, errCodeRejected); }

// Example: "  timeout \n" gives " (the connection reported: timeout)", while an all-space text
// gives "", so callers can append it unconditionally.
std::string quoted(std::string_view text) {
  std::string_view t = base::trim_ascii_space(text);
  if (t.empty()) return "";
  return " (the connection reported: " + std::string(t) + ")";
}

// The checks run in order and the first match wins, so an error matching both a timeout and a
// refusal gets the timeout advice; a null or blank error gets the bare retry hint, and an
// unrecognised one gets that hint followed by its quoted message.
std::string reach_hint(const Error& e) {
  if (!e || blank(e.message())) return std::string(kHintRetry);
  if (base::is(e, base::errDeadlineExceeded) || base::is(e, p2p::errDeadline) || base::is(e, p2p::errDialTimeout))
    return std::string(kHintTimedOut);
  if (base::is(e, p2p::errConnRefused)) return std::string(kHintRefused);
  if (base::is(e, p2p::errNetUnreachable) || base::is(e, p2p::errHostUnreachable)) return std::string(kHintNoRoute);
  if (base::is(e, p2p::errNoAddresses) || all_dials_failed(e)) return std::string(kHintNoAddress);
  return std::string(kHintRetry) + tarnel::quoted(e.message());
}

// Precedence is wrong_code, then unreachable, then any sighting, then nothing found. Example:
// wrong_code false, unreachable true, last_pair a refusal gives kMsgUnreachable followed by
// kHintRefused. last_pair is used only when it carries a non-blank message; otherwise last_dial is
// used.
std::string pair_failure_message(bool saw_any, bool wrong_code, bool unreachable, const Error& last_pair,
                                 const Error& last_dial) {
  bool pair_recorded = last_pair && !blank(last_pair.message());
  const Error& err = pair_recorded ? last_pair : last_dial;
  if (wrong_code) return std::string(kMsgWrongCode);
  if (unreachable) return std::string(kMsgUnreachable) + reach_hint(err);
  // A null error quotes an empty text, which quoted turns into nothing.
  if (pair_recorded || saw_any) return std::string(kMsgNotReached) + tarnel::quoted(err ? err.message() : "");
  return std::string(kMsgNoDevice);
}

// Example: one private address and one relayed through "/p2p-circuit" give "[2: lan=1 public=0
// circuit=1]" followed by both texts. The circuit test runs first, so a relay address counts as
// circuit even when its host part is private.
std::string addr_summary(const std::vector<p2p::Multiaddr>& addrs) {
  if (addrs.empty()) return "[none]";
  int lan = 0, pub = 0, circuit = 0;
  std::vector<std::string> texts;
  for (const auto& a : addrs) {
    std::string t = a.to_string();
    if (t.find("/p2p-circuit") != std::string::npos) ++circuit;
    else if (p2p::is_private_addr(a) || p2p::is_loopback_addr(a)) ++lan;
    else ++pub;
    texts.push_back(std::move(t));
  }
  return fmt::format("[{}: lan={} public={} circuit={}] {}", addrs.size(), lan, pub, circuit, fmt::join(texts, " "));
}

// pairing_ is a reference, so the PairingService must outlive this service.
ConnectService::ConnectService(ServiceEnv env, PairingService& pairing, ConnectOptions opts)
    : env_(std::move(env)), pairing_(pairing), opts_(std::move(opts)) {}

// ---- connect by code

ConnectOutcome ConnectService::connect_by_code(const base::Context& ctx, const std::string& code,
                                               const ConnectLogFn& log) {
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  // Devices reported under the code's namespace, written by the two search
  // tasks; a pass holds the lock only to copy them.
  struct Found {
    std::mutex mu;
    std::map<PeerId, PeerInfo> by_id;
    std::vector<PeerId> order;  // first report first
    // A later report for a known id replaces its stored info but keeps its first position in
    // order; was_new tells the caller which case happened.
    void put(PeerInfo pi, bool& was_new) {
      std::lock_guard lk(mu);
      auto it = by_id.find(pi.id);
      was_new = it == by_id.end();
      if (was_new) order.push_back(pi.id);
      by_id[pi.id] = std::move(pi);
    }
    // Returns a snapshot in first-report order, so dialling never holds the lock.
    std::vector<PeerInfo> copy() {
      std::lock_guard lk(mu);
      std::vector<PeerInfo> out;
      for (const auto& id : order) out.push_back(by_id.at(id));
      return out;
    }
  };
  // Shared ownership because the search lambdas keep their own copies and may still be running
  // while the pass loop reads.
  auto found = std::make_shared<Found>();
  base::TaskGroup searches(ctx);
  if (opts_.find_by_code) {
    if (auto q = opts_.find_by_code(searches.context(), code)) {
      // Every DHT result is logged, repeats included; the task ends when pop returns nothing.
      searches.spawn([q, found, say](const base::Context& c) {
        for (auto r = q->pop(c); r; r = q->pop(c)) {
          bool was_new = false;
          std::string line = fmt::format("connect-by-code: DHT found {} advertising the code — addrs {}",
                                         short_peer(r->id), addr_summary(r->addrs));
          found->put(std::move(*r), was_new);
          say(line);
        }
      });
    }
  }
  if (opts_.auto_detect_on && opts_.lookup_rendezvous && opts_.auto_detect_on()) {
    auto lookup = opts_.lookup_rendezvous;
    searches.spawn([lookup, code, found, say](const base::Context& c) {
      // Looks up at once, then again every kConnectRendezvousEvery until the wait reports that the
      // search context ended; only ids not seen before are logged.
      do {
        for (auto& pi : lookup(c, code)) {
          std::string line = fmt::format("connect-by-code: rendezvous broker found {} — addrs {}", short_peer(pi.id),
                                         addr_summary(pi.addrs));
          bool was_new = false;
          found->put(std::move(pi), was_new);
          if (was_new) say(line);
        }
      } while (!c.wait_for(kConnectRendezvousEvery));
    });
  }

  // Kept across passes, so a device that rejected the code is never dialled again during this
  // call.
  std::set<PeerId> rejected;
  // Keyed by id plus message, so the same failure repeating each pass is logged once.
  std::set<std::string> logged_dial_failures;
  bool saw_any = false, wrong_code = false, unreachable = false;
  Error last_pair, last_dial;
  do {
    // Discovered devices come first, then store entries; a device in both lists appears twice in
    // one pass.
    std::vector<PeerInfo> candidates = opts_.discovered ? opts_.discovered() : std::vector<PeerInfo>{};
    std::vector<PeerInfo> in_found = found->copy();
    std::set<PeerId> found_ids;
    for (auto& pi : in_found) {
      found_ids.insert(pi.id);
      candidates.push_back(std::move(pi));
    }
    if (!candidates.empty()) saw_any = true;
    for (const auto& cand : candidates) {
      if (ctx.done()) break;
      if (rejected.count(cand.id)) continue;
      Error dial_err;
      // Starts as an error so that it reads as success only after connect_and_pair returned a
      // name.
      Result<std::string> paired = Error::make("no pairing ran");
      auto dial = [this, &cand](const base::Context& c) { return opts_.dial(c, cand); };
      // The same dial lambda is handed to connect_and_pair, so any dial it makes goes through
      // opts_.dial for this candidate.
      Error failed = pairing_.with_pair_dial(cand.id, [&] {
        dial_err = dial(ctx);
        if (dial_err) return dial_err;
        paired = pairing_.connect_and_pair(ctx, cand.id, code, dial);
        return paired ? Error() : paired.error();
      });
      if (failed) pairing_.drop_if_still_blocked(cand.id);
      // A dial failure changes no flag, only last_dial, and moves on to the next candidate.
      if (dial_err) {
        last_dial = dial_err;
        if (logged_dial_failures.insert(cand.id.to_string() + "|" + dial_err.message()).second)
          say(fmt::format("connect-by-code: dial {} failed — tried {} — {}", short_peer(cand.id),
                          addr_summary(addrs_of(cand)), dial_err.message()));
        continue;
      }
      if (paired) {
        say(fmt::format("connect-by-code: SUCCESS with {} ({})", short_peer(cand.id), base::go_quote(*paired)));
        return {cand.id, *paired, "", Error()};
      }
      const Error& e = paired.error();
      // Only candidates from the DHT or rendezvous store set wrong_code or unreachable; a
      // discovered device that rejects the code is only skipped from then on.
      bool via_found = found_ids.count(cand.id) > 0;
      if (is_proof_rejection(e)) {
        rejected.insert(cand.id);
        if (via_found) wrong_code = true;
      } else if (via_found) {
        unreachable = true;
      }
      say(fmt::format("connect-by-code: {} pair error (viaDHT={}): {}", short_peer(cand.id),
                      via_found ? "true" : "false", e.message()));
      last_pair = e;
    }
  } while (!ctx.wait_for(kConnectPass));
  searches.close();
  // A code rejection outranks unreachability when both happened.
  std::string reason = wrong_code ? std::string(kReasonWrongCode)
                       : unreachable ? std::string(kReasonUnreachable)
                                     : std::string();
  return {PeerId(), "", reason,
          Error::make(pair_failure_message(saw_any, wrong_code, unreachable, last_pair, last_dial))};
}

// ---- direct links

std::pair<std::string, bool> ConnectService::direct_link() const {
  // In demo mode the demo link is offered, and counts as available only when it is non-empty.
  if (opts_.demo) {
    std::string l = demo_direct_link();
    return {l, !l.empty()};
  }
  std::vector<std::string> addrs =
      best_direct_addrs(opts_.reachable_addrs ? opts_.reachable_addrs() : std::vector<std::string>{});
  // No usable address means no link at all rather than a link without addresses.
  if (addrs.empty()) return {"", false};
  return {encode_direct_link({env_.self().to_string(), env_.state->name(), std::move(addrs)}), true};
}

Result<ParsedLink> ConnectService::parse_for_dial(std::string_view link) {
  auto p = parse_direct_link(link);
  if (!p) return p.error();
  // A link to this device's own id is refused before any dial.
  if (p->peer == env_.self()) return Error::make(std::string(kLinkPointsHere));
  return p;
}

Result<std::pair<PeerId, std::string>> ConnectService::dial_and_pair(const base::Context& ctx, std::string_view link,
                                                                     const std::string& code) {
  auto p = parse_for_dial(link);
  if (!p) return p.error();
  const PeerId id = p->peer;
  // Stores the link's addresses in the host's peer store for kLinkAddrTTL, ten minutes, converted
  // to whole seconds.
  env_.host->add_addrs(id, p->addrs, std::chrono::duration_cast<std::chrono::seconds>(kLinkAddrTTL));
  auto timed = base::with_timeout(ctx, kLinkDialLimit);
  const base::Context dctx = timed.first;
  PeerInfo pi{id, p->addrs};
  // The host's own connect: a pairing dial passes a device kept
  // disconnected (the gater lets it through while the mark is set).
  auto dial = [this, &pi, &dctx](const base::Context&) { return env_.host->connect(dctx, pi); };
  Error connect_err;
  Result<std::string> paired = Error::make("no pairing ran");
  Error failed = pairing_.with_pair_dial(id, [&] {
    connect_err = dial(dctx);
    if (connect_err) return connect_err;
    paired = pairing_.connect_and_pair(ctx, id, code, dial);
    return paired ? Error() : paired.error();
  });
  // Releases the timeout once pairing has finished, before the results are read.
  timed.second();
  if (failed) pairing_.drop_if_still_blocked(id);
  // Only connection errors get the carrier-NAT advice; pairing errors are returned unchanged.
  if (connect_err) return base::wrap(kLinkConnectFailed, connect_err);
  if (!paired) return paired.error();
  return std::pair{id, *paired};
}

Result<PeerId> ConnectService::dial_addr(const base::Context& ctx, std::string_view link) {
  auto p = parse_for_dial(link);
  if (!p) return p.error();
  // Only devices already in the trust list can be dialled this way, since no pairing follows.
  if (!env_.trust->is_pinned(p->peer)) return Error::make(std::string(kLinkNotPaired));
  env_.host->add_addrs(p->peer, p->addrs, std::chrono::duration_cast<std::chrono::seconds>(kLinkAddrTTL));
  auto [dctx, cancel] = base::with_timeout(ctx, kLinkDialLimit);
  Error e = env_.host->connect(dctx, PeerInfo{p->peer, p->addrs});
  cancel();
  if (e) return base::wrap(kLinkDialFailed, e);
  return p->peer;
}

// ---- the job

ConnectJob::~ConnectJob() { close(); }

// busy_ is set under the lock before spawning, so a second start in the meantime returns false;
// err_ is cleared so err() reads empty while the job runs.
bool ConnectJob::start(Work work, std::function<void()> done) {
  {
    std::lock_guard lk(mu_);
    if (busy_) return false;
    busy_ = true;
    err_.clear();
  }
  bool spawned = tasks_.spawn([this, work = std::move(work), done = std::move(done)](const base::Context& ctx) {
    Error e = work(ctx);
    {
      std::lock_guard lk(mu_);
      // busy_ and err_ change under one lock, so a caller that sees busy false also sees that
      // job's error.
      busy_ = false;
      if (e) err_ = e.message();
    }
    // done runs after the lock is released, so it may call busy() or err() without deadlocking on
    // the non-recursive mutex.
    if (done) done();
  });
  // If the group refuses the task, busy_ is reset so a later start can still run.
  if (!spawned) {
    std::lock_guard lk(mu_);
    busy_ = false;
  }
  return spawned;
}

bool ConnectJob::busy() const {
  std::lock_guard lk(mu_);
  return busy_;
}

std::string ConnectJob::err() const {
  std::lock_guard lk(mu_);
  return err_;
}

void ConnectJob::close() { tasks_.close(); }

}  // namespace tarnel
