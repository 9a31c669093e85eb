// WebDAV write locks (RFC 4918, class 2) and the If header.
//
// A LockSystem belongs to one connection: its locks live as long as the
// connection's handler and are seen by no other connection. Paths are the
// handler's cleaned paths ("/Docs/a"); a lock of depth infinity covers its
// root and everything beneath it. Expiry reads the clock given; expired locks
// go at the next call. Not thread-safe: one connection serves one request at
// a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace tarnel::webdav {

struct Lock {
  std::string token;  // "opaquelocktoken:<uuid>"
  std::string root;   // cleaned path
  bool shared = false;
  bool infinite = false;  // depth infinity (else 0)
  std::string owner_xml;  // the owner element's content, ready to write back
  std::optional<std::chrono::seconds> timeout;  // none: Infinite
  base::SysTime expires{};
};

// A Timeout header: the first of its comma-separated values understood
// ("Infinite", "Second-N"); none (Infinite) when there is none. N is capped
// at 2^32-1 seconds.
std::optional<std::chrono::seconds> parse_timeout(std::string_view header);

// One condition of an If header list: a state token (a lock token, or any
// other URI such as "DAV:no-lock") or an entity tag (kept with its quotes and
// any W/), negated by "Not".
struct IfCondition {
  bool negate = false;
  bool etag = false;
  std::string value;
  bool operator==(const IfCondition& o) const { return negate == o.negate && etag == o.etag && value == o.value; }
};
struct IfList {
  std::string resource;  // the Resource-Tag as sent; empty for an untagged list
  std::vector<IfCondition> conditions;
};
// The If header (RFC 4918 section 10.4): either untagged lists only or tagged
// ones only; refuses anything else.
base::Result<std::vector<IfList>> parse_if(std::string_view header);

class LockSystem {
 public:
  explicit LockSystem(std::shared_ptr<base::Clock> clock);

  // The live locks covering path: rooted at it, or of depth infinity at a
  // folder above it.
  std::vector<Lock> covering(const std::string& path);
  // The live locks rooted strictly beneath path.
  std::vector<Lock> beneath(const std::string& path);
  const Lock* find(std::string_view token);

  // A new lock, or none when it conflicts with a live one (an exclusive lock
  // conflicts with every other lock on what it covers, a shared one with the
  // exclusive ones).
  std::optional<Lock> create(const std::string& path, bool shared, bool infinite, std::string owner_xml,
                             std::optional<std::chrono::seconds> timeout);
  // Restarts a lock's timeout, with a new length when one is given.
  std::optional<Lock> refresh(std::string_view token, std::optional<std::chrono::seconds> timeout);
  bool unlock(std::string_view token);
  // Drops the locks rooted at path or beneath it (it was removed or moved).
  void drop(const std::string& path);
  // Seconds a lock has left, for its Timeout ("Second-N" or "Infinite").
  std::string timeout_text(const Lock& l);

 private:
  void expire();
  std::shared_ptr<base::Clock> clock_;
  std::vector<Lock> locks_;
};

// Whether path is p or lies beneath it.
bool path_within(const std::string& path, const std::string& p);

}  // namespace tarnel::webdav
