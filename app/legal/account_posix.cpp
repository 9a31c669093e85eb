#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "app/legal/legal.h"

namespace tarnel::app::legal {

// The login name of the real user id from the password database.
std::string os_account_name() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw{};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name) return {};
  return found->pw_name;
}

}  // namespace tarnel::app::legal
