// Win32 implementation of os.h. Error numbers are GetLastError values (and
// WSA values for sockets).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <iphlpapi.h>
#include <shlobj.h>

#include <csignal>
#include <cstdlib>
#include <mutex>

#include "os/os.h"

namespace os {

namespace {

struct ErrText {
  DWORD err;
  const char* text;
};

// Fixed English texts, as Go prints these errors on an English system.
constexpr ErrText kErrTexts[] = {
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the file."},
    {ERROR_HANDLE_DISK_FULL, "The disk is full."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {WSAECONNREFUSED,
     "No connection could be made because the target machine actively refused it."},
    {WSAECONNRESET, "An existing connection was forcibly closed by the remote host."},
    {WSAETIMEDOUT,
     "A connection attempt failed because the connected party did not properly respond after a "
     "period of time, or established connection failed because connected host has failed to "
     "respond."},
    {WSAEADDRINUSE, "Only one usage of each socket address (protocol/network address/port) is "
                    "normally permitted."},
    {WSAENETUNREACH, "A socket operation was attempted to an unreachable network."},
    {WSAEHOSTUNREACH, "A socket operation was attempted to an unreachable host."},
};

std::wstring wide(const fs::path& p) { return p.wstring(); }

Error last(std::string_view op, const fs::path& p) {
  return path_error(op, p, static_cast<int>(::GetLastError()));
}

std::string narrow(const wchar_t* w, int n = -1) {
  int len = ::WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  if (len <= 0) return {};
  std::string s(static_cast<size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, n, s.data(), len, nullptr, nullptr);
  if (n < 0 && !s.empty()) s.pop_back();  // the terminating NUL
  return s;
}

}  // namespace

std::string errno_text(int err) {
  for (const auto& e : kErrTexts)
    if (static_cast<int>(e.err) == err) return e.text;
  return fmt::format("errno {}", err);
}

bool is_not_exist_errno(int err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

Error path_error(std::string_view op, const fs::path& path, int err) {
  return Error::system(fmt::format("{} {}: {}", op, path.string(), errno_text(err)), err);
}

Error set_owner_only(const fs::path& path, bool is_dir) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return last("chmod", path);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> buf(size);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    Error e = last("chmod", path);
    ::CloseHandle(token);
    return e;
  }
  ::CloseHandle(token);
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());

  EXPLICIT_ACCESSW ea{};
  ea.grfAccessPermissions = GENERIC_ALL;
  ea.grfAccessMode = SET_ACCESS;
  ea.grfInheritance = is_dir ? (SUB_CONTAINERS_AND_OBJECTS_INHERIT) : NO_INHERITANCE;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_USER;
  ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(user->User.Sid);
  PACL acl = nullptr;
  if (DWORD rc = ::SetEntriesInAclW(1, &ea, nullptr, &acl); rc != ERROR_SUCCESS)
    return path_error("chmod", path, static_cast<int>(rc));
  std::wstring w = wide(path);
  DWORD rc = ::SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, acl, nullptr);
  ::LocalFree(acl);
  if (rc != ERROR_SUCCESS) return path_error("chmod", path, static_cast<int>(rc));
  return Error();
}

// The owner is compared with this process's user; who else may write is not
// read from the access list (the state files get owner-only lists when made).
Result<Ownership> ownership(const fs::path& path) {
  std::wstring w = wide(path);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                     nullptr, &sd);
  if (rc != ERROR_SUCCESS) return path_error("stat", path, static_cast<int>(rc));
  HANDLE token = nullptr;
  Ownership o;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<uint8_t> buf(size);
    if (::GetTokenInformation(token, TokenUser, buf.data(), size, &size))
      o.owned = ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid) != 0;
    ::CloseHandle(token);
  }
  ::LocalFree(sd);
  return o;
}

Error make_dir_owner_only(const fs::path& path) {
  if (!::CreateDirectoryW(wide(path).c_str(), nullptr)) return last("mkdir", path);
  return set_owner_only(path, true);
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)close();
    h_ = o.h_;
    path_ = std::move(o.path_);
    o.h_ = kInvalid;
  }
  return *this;
}

Error File::write_all(base::BytesView data) {
  if (!is_open()) return path_error("write", path_, ERROR_INVALID_HANDLE);
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(h_), data.data() + off, chunk, &n, nullptr))
      return last("write", path_);
    off += n;
  }
  return Error();
}

Error File::sync() {
  if (!is_open()) return path_error("sync", path_, ERROR_INVALID_HANDLE);
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(h_))) return last("sync", path_);
  return Error();
}

Error File::close() {
  if (!is_open()) return Error();
  HANDLE h = reinterpret_cast<HANDLE>(h_);
  h_ = kInvalid;
  if (!::CloseHandle(h)) return last("close", path_);
  return Error();
}

Result<File> open_owner_only(const fs::path& path, int mode) {
  DWORD access = (mode & kAppend) ? FILE_APPEND_DATA : GENERIC_WRITE;
  DWORD disp = (mode & kTruncate) ? CREATE_ALWAYS : OPEN_ALWAYS;
  HANDLE h = ::CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           disp, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last("open", path);
  if (::GetLastError() != ERROR_ALREADY_EXISTS) (void)set_owner_only(path, false);
  return File(reinterpret_cast<intptr_t>(h), path);
}

Result<File> create_temp_owner_only(const fs::path& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint32_t r = (static_cast<uint32_t>(::GetTickCount()) * 2654435761u) ^
                 (static_cast<uint32_t>(::GetCurrentProcessId()) << 8) ^
                 static_cast<uint32_t>(attempt * 7919);
    fs::path p = dir / (std::string(prefix) + std::to_string(r));
    HANDLE h = ::CreateFileW(wide(p).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_FILE_EXISTS) continue;
      return last("open", p);
    }
    (void)set_owner_only(p, false);
    return File(reinterpret_cast<intptr_t>(h), p);
  }
  return path_error("open", dir / (std::string(prefix) + "*"), ERROR_FILE_EXISTS);
}

Result<base::Bytes> read_whole_file(const fs::path& path) {
  HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last("open", path);
  base::Bytes out;
  uint8_t buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      Error e = last("read", path);
      ::CloseHandle(h);
      return e;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::CloseHandle(h);
  return out;
}

Error rename_replace(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    int err = static_cast<int>(::GetLastError());
    return Error::system(
        fmt::format("rename {} {}: {}", from.string(), to.string(), errno_text(err)), err);
  }
  return Error();
}

Error remove_file(const fs::path& path) {
  if (!::DeleteFileW(wide(path).c_str())) return last("remove", path);
  return Error();
}

Result<std::string> host_name() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    int err = static_cast<int>(::GetLastError());
    return Error::system("hostname: " + errno_text(err), err);
  }
  return narrow(buf, static_cast<int>(n));
}

Result<fs::path> user_home_dir() {
  if (const wchar_t* p = ::_wgetenv(L"USERPROFILE"); p && *p) return fs::path(p);
  return Error::make("%userprofile% is not defined");
}

Result<fs::path> user_config_dir() {
  if (const wchar_t* p = ::_wgetenv(L"AppData"); p && *p) return fs::path(p);
  return Error::make("%AppData% is not defined");
}

Result<std::vector<IfaceAddr>> interface_addresses() {
  ULONG size = 16 * 1024;
  std::vector<uint8_t> buf;
  ULONG rc;
  for (int i = 0; i < 3; ++i) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()),
                                &size);
    if (rc != ERROR_BUFFER_OVERFLOW) break;
  }
  if (rc != ERROR_SUCCESS)
    return Error::system("route ip+net: " + errno_text(static_cast<int>(rc)), static_cast<int>(rc));
  std::vector<IfaceAddr> out;
  for (auto* ad = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); ad; ad = ad->Next) {
    for (auto* ua = ad->FirstUnicastAddress; ua; ua = ua->Next) {
      const sockaddr* sa = ua->Address.lpSockaddr;
      if (!sa || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
      IfaceAddr a;
      a.name = narrow(ad->FriendlyName);
      a.is_loopback = ad->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      a.is_up = ad->OperStatus == IfOperStatusUp;
      a.is_multicast = (ad->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
      // Windows has no broadcast flag; Ethernet and Wi-Fi adapters broadcast.
      a.is_broadcast = ad->IfType == IF_TYPE_ETHERNET_CSMACD || ad->IfType == IF_TYPE_IEEE80211;
      a.is_point_to_point = ad->IfType == IF_TYPE_PPP || ad->IfType == IF_TYPE_TUNNEL;
      a.prefix_len = ua->OnLinkPrefixLength;
      char text[INET6_ADDRSTRLEN] = {};
      if (sa->sa_family == AF_INET) {
        a.family = IfaceAddr::kIPv4;
        a.index = ad->IfIndex;
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
      } else {
        a.family = IfaceAddr::kIPv6;
        a.index = ad->Ipv6IfIndex;
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
        a.scope_id = sin6->sin6_scope_id;
      }
      a.address = text;
      out.push_back(std::move(a));
    }
  }
  return out;
}

namespace {

std::mutex g_sig_mu;
std::function<void(int)> g_sig_fn;
bool g_sig_installed = false;

// Runs on a thread that the system starts for each console event.
BOOL WINAPI on_console_event(DWORD type) {
  int signo;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: signo = SIGINT; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: signo = SIGTERM; break;
    default: return FALSE;
  }
  std::function<void(int)> fn;
  {
    std::lock_guard lk(g_sig_mu);
    fn = g_sig_fn;
  }
  if (!fn) return FALSE;
  fn(signo);
  return TRUE;
}

}  // namespace

Error install_signal_handler(std::function<void(int)> fn) {
  std::lock_guard lk(g_sig_mu);
  g_sig_fn = std::move(fn);
  if (g_sig_installed) return Error();
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    int err = static_cast<int>(::GetLastError());
    return Error::system("SetConsoleCtrlHandler: " + errno_text(err), err);
  }
  g_sig_installed = true;
  return Error();
}

uint64_t total_memory() {
  MEMORYSTATUSEX st{};
  st.dwLength = sizeof st;
  if (!::GlobalMemoryStatusEx(&st)) return 0;
  return static_cast<uint64_t>(st.ullTotalPhys);
}

int64_t fd_limit() { return INT64_MAX; }

LocalTime local_time(std::time_t t) {
  LocalTime out;
  localtime_s(&out.tm, &t);
  std::tm utc{};
  gmtime_s(&utc, &t);
  utc.tm_isdst = out.tm.tm_isdst;
  // The difference of the two readings taken as local time is the offset.
  out.utc_offset = static_cast<long>(std::difftime(std::mktime(&out.tm), std::mktime(&utc)));
  return out;
}

}  // namespace os
