/*
 * Picks and orders the addresses a dial tries, dials them in timed batches through a given connect
 * function, and turns dial results into short one-line texts. select_candidates filters with
 * remote_dialable and not_circuit, caps per host_key and in total, then orders by candidate_rank,
 * and dial_in_batches consumes that set. format_dial_errors, bounded_addrs and one_line build the
 * log text, and local_dial_limit separates this node's own limits from failures of an address. The
 * LinkService part binds the dial to its host and keeps per-peer, per-address failure counts under
 * recon_.mu, dropping an address from the host's book after three counted failures.
 */
#include "core/link/dialcandidates.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/link/links.h"
#include "core/log/corrlog.h"
#include "p2p/core/dial_error.h"

namespace tarnel {

using p2p::Multiaddr;
using p2p::Proto;

namespace {

// The first component, after any IPv6 zone.
const p2p::Component* first_component(const Multiaddr& a) {
  // Skipping ip6zone means a zoned address such as /ip6zone/eth0/ip6/fe80::1 is judged by its ip6
  // part. An address made only of zones, or an empty one, yields nullptr.
  for (const auto& c : a.components())
    if (c.proto != Proto::ip6zone) return &c;
  return nullptr;
}

bool link_local(const p2p::Component& c) {
  const auto& v = c.value;
  if (c.proto == Proto::ip4 && v.size() == 4)
    return (v[0] == 169 && v[1] == 254) || (v[0] == 224 && v[1] == 0 && v[2] == 0);
  if (c.proto == Proto::ip6 && v.size() == 16)
    return (v[0] == 0xfe && (v[1] & 0xc0) == 0x80) || (v[0] == 0xff && (v[1] & 0x0f) == 0x02);
  return false;
}

// 0 public, 1 private, 2 loopback, unspecified or neither, 3 circuit, 4 none.
int error_rank(const Multiaddr& a) {
  // The checks run in this order, so a circuit through a public relay ranks 3, not 0. An address
  // that is neither public, private, loopback nor unspecified lands at 2 with loopback.
  if (a.empty()) return 4;
  if (a.has(Proto::p2p_circuit)) return 3;
  if (p2p::is_public_addr(a)) return 0;
  if (p2p::is_loopback_addr(a) || p2p::is_unspecified_addr(a)) return 2;
  if (p2p::is_private_addr(a)) return 1;
  return 2;
}

// The code point at s[i] and its length in bytes; -1 for a byte that starts
// no valid sequence.
std::pair<int32_t, size_t> decode(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // A continuation byte in lead position gets n = 0 and counts as one invalid byte. A sequence
  // that runs past the end of s is also one invalid byte, so the caller always moves on.
  size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 0;
  if (n == 0 || n > 4 || i + n > s.size()) return {-1, 1};
  int32_t cp = b & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (c & 0x3f);
  }
  return {cp, n};
}

// Unicode's White_Space property.
bool is_space(int32_t cp) {
  // An invalid byte decodes to -1, which matches nothing here, so one_line copies it as part of a
  // word.
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

}  // namespace

// The circuit test comes first, so a circuit through a loopback relay stays dialable while a plain
// loopback address does not.
bool remote_dialable(const Multiaddr& a) {
  if (a.has(Proto::p2p_circuit)) return true;
  if (p2p::is_loopback_addr(a) || p2p::is_unspecified_addr(a)) return false;
  const p2p::Component* c = first_component(a);
  return !(c && link_local(*c));
}

bool not_circuit(const Multiaddr& a) { return !a.has(Proto::p2p_circuit); }

std::string host_key(const Multiaddr& a) {
  const char* word = a.has(Proto::quic_v1) ? "quic" : "tcp";
  if (auto c = a.first(Proto::ip6)) return "6/" + c->value_text() + "/" + word;
  if (auto c = a.first(Proto::ip4)) return "4/" + c->value_text() + "/" + word;
  for (Proto p : {Proto::dns4, Proto::dns6, Proto::dns})
    if (auto c = a.first(p)) return "d/" + c->value_text() + "/" + word;
  return a.to_string();
}

int candidate_rank(const Multiaddr& a) {
  if (a.has(Proto::p2p_circuit)) return 3;
  if (!p2p::is_public_addr(a)) return 2;
  return a.has(Proto::ip6) ? 0 : 1;
}

std::string CandidateSet::mix() const {
  std::string s = fmt::format("{} addr → {} tried: ip6={} ip4={}", considered, addrs.size(), ip6, ip4);
  if (dropped > 0) s += fmt::format(", dropped {} same-host/stale", dropped);
  return s;
}

CandidateSet select_candidates(const std::vector<Multiaddr>& addrs, bool circuits_allowed) {
  CandidateSet out;
  std::set<std::string> seen;
  std::map<std::string, size_t> per_key;
  for (const auto& a : addrs) {
    // Empty, undialable and disallowed addresses are skipped before the duplicate check, so they
    // count neither as considered nor as dropped.
    if (a.empty() || !remote_dialable(a)) continue;
    if (!circuits_allowed && !not_circuit(a)) continue;
    if (!seen.insert(a.to_string()).second) continue;
    ++out.considered;
    size_t& n = per_key[host_key(a)];
    if (n < kMaxPerHostKey) {
      ++n;
      out.addrs.push_back(a);
    } else {
      ++out.dropped;
    }
  }
  // stable_sort keeps the input order within a rank, so the addresses kept by the per-host cap are
  // the earliest ones, and equal ranks are dialled in the order given.
  std::stable_sort(out.addrs.begin(), out.addrs.end(),
                   [](const Multiaddr& x, const Multiaddr& y) { return candidate_rank(x) < candidate_rank(y); });
  // The total cap is applied after sorting, so it cuts the worst-ranked addresses. Twelve public
  // IPv4 hosts keep their first eight and add four to dropped.
  if (out.addrs.size() > kMaxCandidates) {
    out.dropped += out.addrs.size() - kMaxCandidates;
    out.addrs.resize(kMaxCandidates);
  }
  // ip6 and ip4 are counted over the kept addresses only, so mix() reports what is actually tried.
  for (const auto& a : out.addrs) {
    int r = candidate_rank(a);
    if (r == 0) ++out.ip6;
    else if (r == 1) ++out.ip4;
  }
  return out;
}

base::Error dial_in_batches(const base::Context& ctx, const ConnectAtFn& connect, const p2p::PeerId& peer,
                            std::chrono::nanoseconds budget, const std::function<bool()>& stop,
                            const CandidateSet& c, bool force_direct) {
  // Returning here also means batches is never zero below.
  if (c.addrs.empty()) return errNoDialableAddress;
  // Ceiling division: 8 candidates make 2 batches, and 6 make 1.
  const size_t batches = (c.addrs.size() + kDialBatchSize - 1) / kDialBatchSize;
  // Each batch gets an equal share of the budget, never below kMinBatchLimit. 20 s over 2 batches
  // gives 10 s each; 6 s over 2 gives 3 s, raised to 6 s, so the whole dial can outlast budget.
  const std::chrono::nanoseconds limit =
      std::max<std::chrono::nanoseconds>(budget / static_cast<int64_t>(batches), kMinBatchLimit);
  base::Error last;
  for (size_t b = 0; b < batches; ++b) {
    auto from = c.addrs.begin() + static_cast<ptrdiff_t>(b * kDialBatchSize);
    auto to = c.addrs.begin() + static_cast<ptrdiff_t>(std::min(c.addrs.size(), (b + 1) * kDialBatchSize));
    p2p::PeerInfo pi{peer, std::vector<Multiaddr>(from, to)};
    // Each batch's timeout context derives from ctx, so cancelling ctx also ends the running
    // batch. Calling cancel() right after connect releases that child before the next one is made.
    auto [bctx, cancel] = base::with_timeout(ctx, limit);
    base::Error e = connect(bctx, pi, force_direct);
    cancel();
    // With no stop function, the first success ends the dial. With one, a success ends it only
    // when stop() returns true; otherwise the next batch is dialled too.
    if (!e) {
      if (!stop || stop()) return base::Error();
    } else {
      // last holds the most recent failed batch's error, and a later success with stop() false
      // does not clear it. If every batch succeeds, the result is no error.
      last = e;
    }
    // Checked after each batch, so a ctx that ends during a batch stops the loop before the next
    // one and returns that batch's error.
    if (ctx.done()) break;
  }
  return last;
}

// These are substring tests over the whole message, so the phrases match inside wrapped causes
// too.
bool local_dial_limit(std::string_view cause) {
  for (std::string_view s : {"rate limit exceeded", "resource limit exceeded", "cannot reserve"})
    if (cause.find(s) != std::string_view::npos) return true;
  return false;
}

std::string format_dial_errors(const base::Error& err) {
  if (!err) return "";
  const p2p::DialError* d = base::as<p2p::DialError>(err);
  if (!d) return "err=" + one_line(err.message(), kErrorBytes);
  std::vector<const p2p::AddrDialError*> entries;
  for (const auto& e : d->errors) entries.push_back(&e);
  // The stable sort by error_rank puts public addresses first and empty ones last, keeping the
  // dialler's order within each rank.
  std::stable_sort(entries.begin(), entries.end(), [](const p2p::AddrDialError* x, const p2p::AddrDialError* y) {
    return error_rank(x->addr) < error_rank(y->addr);
  });
  const size_t shown = std::min(entries.size(), kShownAddrs);
  std::string list;
  for (size_t i = 0; i < shown; ++i) {
    const auto& e = *entries[i];
    std::string cause = "-";
    if (e.cause) {
      cause = one_line(e.cause.message(), kCauseBytes);
      // Tested on the full message, not the cut text, so the marker survives a cause longer than
      // kCauseBytes.
      if (local_dial_limit(e.cause.message())) cause = "local-dial-limit: " + cause;
    }
    if (i > 0) list += "; ";
    list += e.addr.to_string() + " → " + cause;
  }
  std::string overall = d->cause ? one_line(d->cause.message(), kCauseBytes) : "-";
  std::string s = fmt::format("cause={} errors=[{}]", overall, list);
  // Skipped addresses count toward the remainder: nine entries and two skipped show six entries
  // and (+5 more).
  if (entries.size() + d->skipped > shown) s += fmt::format(" (+{} more)", entries.size() + d->skipped - shown);
  return s;
}

std::string bounded_addrs(const std::vector<std::string>& texts) {
  std::string s = "[";
  for (size_t i = 0; i < texts.size() && i < kShownAddrs; ++i) {
    if (i > 0) s += ' ';
    s += texts[i];
  }
  s += "]";
  // Example: eight addresses show the first six, then (+2). An empty list gives [].
  if (texts.size() > kShownAddrs) s += fmt::format("(+{})", texts.size() - kShownAddrs);
  return s;
}

std::string bounded_addrs(const std::vector<Multiaddr>& addrs) {
  std::vector<std::string> texts;
  for (const auto& a : addrs) texts.push_back(a.to_string());
  return bounded_addrs(texts);
}

std::string one_line(std::string_view s, size_t limit) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decode(s, i);
    if (is_space(cp)) {
      // gap is set only after a word has been written, so leading white space adds no blank. A
      // trailing gap is never written, because a blank is only added before the next word.
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      out.append(s.substr(i, n));
    }
    i += n;
  }
  if (limit > 0 && out.size() > limit) {
    // Back to the start of a character cut in two.
    size_t cut = limit;
    // Steps back over at most three UTF-8 continuation bytes. Example: ab€cd with limit 4 has
    // continuation bytes at 4 and 3, so cut ends at 2 and the result is ab…. The … itself adds
    // three bytes beyond limit.
    for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80; ++k) --cut;
    out = out.substr(0, cut) + "…";
  }
  return out;
}

}  // namespace tarnel

// ---- the links service's dials (links.h)

namespace tarnel {

using namespace std::chrono_literals;

// Removed after this many failed dials each.
constexpr int kAddrFailLimit = 3;

// Binds the host's connect_at to the free function. The lambda holds the raw host pointer, which
// is used only during this call.
base::Error LinkService::dial_in_batches(const base::Context& ctx, const p2p::PeerId& p,
                                         std::chrono::nanoseconds budget, const std::function<bool()>& stop,
                                         const CandidateSet& c, bool force_direct) {
  PeerHost* host = env_.host.get();
  auto connect = [host](const base::Context& bctx, const p2p::PeerInfo& pi, bool force) {
    return host->connect_at(bctx, pi, force);
  };
  return tarnel::dial_in_batches(ctx, connect, p, budget, stop, c, force_direct);
}

// Only entries with both an address and a cause are counted, and causes that come from this node's
// own limits are left out. An error that is not a DialError changes nothing.
void LinkService::note_addr_failures(const p2p::PeerId& p, const base::Error& err) {
  const p2p::DialError* d = base::as<p2p::DialError>(err);
  if (!d) return;
  std::map<std::string, Multiaddr> failed;
  for (const auto& e : d->errors)
    if (!e.addr.empty() && e.cause && !local_dial_limit(e.cause.message())) failed.emplace(e.addr.to_string(), e.addr);
  if (failed.empty()) return;
  // An address with a live connection is never counted, whatever its dial reported.
  for (const auto& c : live(p)) failed.erase(c.remote.to_string());
  if (failed.empty()) return;
  std::vector<Multiaddr> drop;
  {
    // Counts live in recon_.addr_fails per peer and address text, guarded by recon_.mu. The host
    // call and the log line run after the lock is released.
    std::lock_guard lk(recon_.mu);
    auto& counts = recon_.addr_fails[p];
    for (const auto& [text, a] : failed) {
      // On the third counted failure the count is erased, so an address that is added back starts
      // again from zero.
      if (++counts[text] < kAddrFailLimit) continue;
      counts.erase(text);
      drop.push_back(a);
    }
  }
  if (drop.empty()) return;
  // Setting the addresses with a zero TTL takes them out of the host's address book, as the tests
  // show.
  env_.host->set_addrs(p, drop, 0s);
  ilog("reconnect: peer={} dropped {} stale address(es) after {} failed dials each ({}) — re-added the moment the "
       "device publishes them again",
       log_peer(p.to_string()), drop.size(), kAddrFailLimit, bounded_addrs(drop));
}

// Forgets every count for the peer, so failures before a success no longer add to those after it.
void LinkService::clear_addr_failures(const p2p::PeerId& p) {
  std::lock_guard lk(recon_.mu);
  recon_.addr_fails.erase(p);
}

// An error is formatted by format_dial_errors. With no error, the best live connection describes
// the result; if none is left, the link-already-gone text is returned.
std::string LinkService::dial_outcome(const p2p::PeerId& p, const base::Error& err) const {
  if (err) return "FAILED " + format_dial_errors(err);
  auto views = live(p);
  const ConnView* best = best_conn(views);
  if (!best) return "CONNECTED (link already gone)";
  std::string transport = transport_name(best->remote);
  std::string s = fmt::format("CONNECTED via {} limited={} transport={}", best->remote.to_string(), best->limited,
                              transport.empty() ? "-" : transport);
  if (best->limited) s += " (limited relay circuit — carries no Tarnel data; next pass tries a direct upgrade)";
  return s;
}

}  // namespace tarnel
