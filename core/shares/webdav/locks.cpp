/*
 * Keeps one connection's WebDAV locks in a plain vector and reads the Timeout and If headers that
 * feed them. Every LockSystem lookup and change except drop and timeout_text first calls expire,
 * which erases locks whose expiry has passed on the given clock, so a lapsed lock is never
 * returned or counted as a conflict. create takes its conflicts from covering and, for depth
 * infinity, from beneath, then appends a lock named by a fresh random token.
 */
#include "core/shares/webdav/locks.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>

#include "base/bytes.h"

namespace tarnel::webdav {

namespace {

constexpr int64_t kMaxSeconds = 4294967295;

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Prints 16 random bytes as a version-4 UUID in lowercase hex grouped 8-4-4-4-12; tokens are never
// compared with existing ones, so telling them apart rests on the 122 random bits.
std::string new_token() {
  uint8_t b[16];
  randombytes_buf(b, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return fmt::format(
      "opaquelocktoken:{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace

// Compares whole segments: "/Docs/dd" is not within "/Docs/d", since the character after the
// prefix must be '/', while "/Docs/d/x" is (size 9 > 7, prefix equal, path[7] == '/').
bool path_within(const std::string& path, const std::string& p) {
  if (path == p) return true;
  if (p == "/") return true;
  return path.size() > p.size() && path.compare(0, p.size(), p) == 0 && path[p.size()] == '/';
}

std::optional<std::chrono::seconds> parse_timeout(std::string_view h) {
  while (!h.empty()) {
    size_t comma = h.find(',');
    std::string_view v = h.substr(0, comma);
    h = comma == std::string_view::npos ? std::string_view() : h.substr(comma + 1);
    while (!v.empty() && space(v.front())) v.remove_prefix(1);
    while (!v.empty() && space(v.back())) v.remove_suffix(1);
    if (base::ascii_equal_fold(v, "Infinite")) return std::nullopt;
    // Needs at least one character after "Second-", so "Second-" alone is skipped and, with
    // nothing after it, means Infinite.
    if (v.size() > 7 && base::ascii_equal_fold(v.substr(0, 7), "Second-")) {
      std::string_view n = v.substr(7);
      uint64_t s = 0;
      auto r = std::from_chars(n.data(), n.data() + n.size(), s);
      // Every character after the prefix must be a digit; an overflowing number still consumed all
      // its digits and is clamped, so "Second-99999999999999999999999" gives 4294967295.
      if (r.ptr == n.data() + n.size() && (r.ec == std::errc() || r.ec == std::errc::result_out_of_range))
        return std::chrono::seconds(r.ec == std::errc() ? std::min<uint64_t>(s, kMaxSeconds) : kMaxSeconds);
    }
  }
  return std::nullopt;
}

base::Result<std::vector<IfList>> parse_if(std::string_view h) {
  std::vector<IfList> out;
  size_t i = 0;
  auto skip = [&] {
    while (i < h.size() && space(h[i])) ++i;
  };
  // Text up to the closing character, which must come; none empty.
  auto until = [&](char close, std::string* v) {
    // end == i refuses an empty value, so "(<>)" fails; on success the cursor moves past the
    // closing character.
    size_t end = h.find(close, i);
    if (end == std::string_view::npos || end == i) return false;
    *v = std::string(h.substr(i, end - i));
    i = end + 1;
    return true;
  };
  auto bad = [](const char* why) { return base::Error::make(std::string("If header: ") + why); };
  std::optional<bool> tagged;
  std::string tag;
  skip();
  if (i == h.size()) return bad("empty");
  while (i < h.size()) {
    if (h[i] == '<') {
      if (tagged == false) return bad("a resource tag after untagged lists");
      tagged = true;
      ++i;
      if (!until('>', &tag)) return bad("unterminated resource tag");
      skip();
      if (i == h.size() || h[i] != '(') return bad("a resource tag without a list");
      continue;
    }
    if (h[i] != '(') return bad("expected a list");
    if (!tagged) tagged = false;
    ++i;
    IfList l;
    l.resource = *tagged ? tag : std::string();
    for (;;) {
      skip();
      if (i == h.size()) return bad("unterminated list");
      if (h[i] == ')') {
        ++i;
        break;
      }
      IfCondition c;
      // Not is matched without case and needs no space after it: "(not[W/\"w\"])" is a negated
      // entity tag.
      if (h.size() - i >= 3 && base::ascii_equal_fold(h.substr(i, 3), "Not")) {
        c.negate = true;
        i += 3;
        skip();
        if (i == h.size()) return bad("unterminated list");
      }
      if (h[i] == '<') {
        ++i;
        if (!until('>', &c.value)) return bad("unterminated state token");
        for (char ch : c.value)
          if (space(ch) || ch == '<') return bad("a state token with a space");
      } else if (h[i] == '[') {
        c.etag = true;
        ++i;
        if (!until(']', &c.value)) return bad("unterminated entity tag");
        std::string_view e = c.value;
        if (e.substr(0, 2) == "W/") e.remove_prefix(2);
        if (e.size() < 2 || e.front() != '"' || e.back() != '"') return bad("an entity tag without quotes");
      } else {
        return bad("expected a state token or an entity tag");
      }
      l.conditions.push_back(std::move(c));
    }
    if (l.conditions.empty()) return bad("an empty list");
    out.push_back(std::move(l));
    skip();
  }
  return out;
}

LockSystem::LockSystem(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}

// A lock with no timeout never lapses; one whose expiry equals now is removed, so a 100-second
// lock is gone exactly 100 seconds after it started.
void LockSystem::expire() {
  auto now = clock_->now();
  locks_.erase(std::remove_if(locks_.begin(), locks_.end(),
                              [&](const Lock& l) { return l.timeout && l.expires <= now; }),
               locks_.end());
}

std::vector<Lock> LockSystem::covering(const std::string& path) {
  expire();
  std::vector<Lock> out;
  for (const auto& l : locks_)
    if (l.root == path || (l.infinite && path_within(path, l.root))) out.push_back(l);
  return out;
}

std::vector<Lock> LockSystem::beneath(const std::string& path) {
  expire();
  std::vector<Lock> out;
  for (const auto& l : locks_)
    if (l.root != path && path_within(l.root, path)) out.push_back(l);
  return out;
}

const Lock* LockSystem::find(std::string_view token) {
  expire();
  for (const auto& l : locks_)
    if (l.token == token) return &l;
  return nullptr;
}

std::optional<Lock> LockSystem::create(const std::string& path, bool shared, bool infinite, std::string owner_xml,
                                       std::optional<std::chrono::seconds> timeout) {
  // A depth-infinity request also conflicts with locks beneath it, which it would cover; a depth-0
  // request does not, so an exclusive depth-0 lock on /Docs can sit above one on /Docs/d.
  auto held = covering(path);
  if (infinite) {
    auto below = beneath(path);
    held.insert(held.end(), below.begin(), below.end());
  }
  for (const auto& l : held)
    if (!shared || !l.shared) return std::nullopt;
  Lock l;
  l.token = new_token();
  l.root = path;
  l.shared = shared;
  l.infinite = infinite;
  l.owner_xml = std::move(owner_xml);
  l.timeout = timeout;
  if (timeout) l.expires = clock_->now() + *timeout;
  locks_.push_back(l);
  return l;
}

std::optional<Lock> LockSystem::refresh(std::string_view token, std::optional<std::chrono::seconds> timeout) {
  expire();
  for (auto& l : locks_) {
    if (l.token != token) continue;
    l.timeout = timeout;
    if (timeout) l.expires = clock_->now() + *timeout;
    return l;
  }
  return std::nullopt;
}

bool LockSystem::unlock(std::string_view token) {
  expire();
  auto it = std::find_if(locks_.begin(), locks_.end(), [&](const Lock& l) { return l.token == token; });
  if (it == locks_.end()) return false;
  locks_.erase(it);
  return true;
}

// Calls no expire and removes matching locks whether lapsed or not; a depth-infinity lock rooted
// above path stays.
void LockSystem::drop(const std::string& path) {
  locks_.erase(std::remove_if(locks_.begin(), locks_.end(), [&](const Lock& l) { return path_within(l.root, path); }),
               locks_.end());
}

std::string LockSystem::timeout_text(const Lock& l) {
  if (!l.timeout) return "Infinite";
  // Partial seconds round up, and since nothing expires here a lock past its expiry reads
  // Second-0.
  auto left = std::chrono::ceil<std::chrono::seconds>(l.expires - clock_->now()).count();
  return fmt::format("Second-{}", std::max<int64_t>(left, 0));
}

}  // namespace tarnel::webdav
