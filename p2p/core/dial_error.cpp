#include "p2p/core/dial_error.h"

#include <fmt/format.h>

#include <memory>

namespace p2p {

base::Error make_dial_error(DialError d) {
  std::string s = "failed to dial " + d.peer.to_string() + ":";
  if (!d.cause && d.errors.size() == 1 && d.skipped == 0) {
    s += " " + d.errors[0].addr.to_string() + ": " + d.errors[0].cause.message();
  } else {
    s += " " + (d.cause ? d.cause.message() : std::string("all dials failed"));
    for (const auto& e : d.errors) s += "\n  * [" + e.addr.to_string() + "] " + e.cause.message();
    if (d.skipped > 0) s += fmt::format("\n  * {} more address(es) not tried", d.skipped);
  }
  // Two refused addresses are still a refused dial; a dial its context ended
  // is still a deadline.
  std::vector<base::Error> causes;
  if (d.cause) causes.push_back(d.cause);
  for (const auto& e : d.errors)
    if (e.cause) causes.push_back(e.cause);
  return base::Error::joined(std::move(s), causes, std::make_shared<const DialError>(std::move(d)));
}

}  // namespace p2p
