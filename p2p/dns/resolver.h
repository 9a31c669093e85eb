// Multiaddr resolution over DNS (c-ares):
//
//   /dnsaddr/<name>/<rest>  TXT records of "_dnsaddr.<name>", each
//                           "dnsaddr=<multiaddr>"; only entries that end in
//                           <rest> are kept (so a trailing /p2p/<id> filters by
//                           peer), and entries that are /dnsaddr/ again are
//                           followed, at most 4 levels deep
//   /dns4/<name>/<rest>     one address per A record:    /ip4/<a>/<rest>
//   /dns6/<name>/<rest>     one address per AAAA record: /ip6/<a>/<rest>
//   /dns/<name>/<rest>      both
//
// Every DNS component is resolved, so the results hold IP addresses only. An
// address without DNS components resolves to itself. Host names are looked up
// in the hosts file first (so /dns4/localhost works), then in DNS; TXT names
// only in DNS. The calls block until they are answered, fail, or the context
// ends; each uses a c-ares channel of its own, so a Resolver may be used from
// many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "p2p/multiaddr/multiaddr.h"

namespace p2p::dns {

// The texts of Go's resolver, behind "lookup <name>: ".
inline const base::Error errNoSuchHost = base::Error::sentinel("no such host");
inline const base::Error errLookupTimeout = base::Error::sentinel("i/o timeout");
inline const base::Error errServerMisbehaving = base::Error::sentinel("server misbehaving");
// More lookups, or deeper /dnsaddr/ nesting, than the limits allow.
inline const base::Error errResolveLimit = base::Error::sentinel("dnsaddr resolution limit reached");

struct ResolverOptions {
  // Name servers as c-ares takes them ("127.0.0.1:5300,[::1]:53"); empty: the
  // system's configuration. Tests point this at a server of their own.
  std::string servers;
  // Wait for one answer, and how many times a query is sent to each server.
  std::chrono::milliseconds query_timeout{2000};
  int tries = 2;
  int max_dnsaddr_depth = 4;
  size_t max_addrs = 100;
  // DNS lookups one resolve() may make in all.
  size_t max_lookups = 32;
};

enum class IpFamily { any, v4, v6 };

class Resolver {
 public:
  explicit Resolver(ResolverOptions opts = {});

  // The addresses a multiaddr stands for, in the order the records came, each
  // once, at most max_addrs. A lookup that succeeds with no usable records
  // gives an empty list; when nothing resolved and a lookup failed, that
  // lookup's error ("lookup <name>: no such host", …).
  base::Result<std::vector<Multiaddr>> resolve(const base::Context& ctx, const Multiaddr& addr) const;

  // The strings of each TXT record of name, each record's strings joined.
  base::Result<std::vector<std::string>> lookup_txt(const base::Context& ctx,
                                                    const std::string& name) const;
  // The ip4 and/or ip6 components for a host name.
  base::Result<std::vector<Component>> lookup_ip(const base::Context& ctx, const std::string& name,
                                                 IpFamily family) const;

  const ResolverOptions& options() const { return opts_; }

 private:
  ResolverOptions opts_;
};

// True when the address has a dns, dns4, dns6 or dnsaddr component.
bool is_resolvable(const Multiaddr& a);

}  // namespace p2p::dns
