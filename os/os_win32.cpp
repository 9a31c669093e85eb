// Win32 implementation of os.h. Error numbers are GetLastError values (and
// WSA values for sockets).
#define _CRT_RAND_S  // rand_s
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <iphlpapi.h>
#include <shlobj.h>

#include <fcntl.h>
#include <io.h>
#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <mutex>

#include "os/os.h"

namespace os {

namespace {

// One entry of kErrTexts: a GetLastError or WSA code and the fixed text that errno_text returns
// for it.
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

// Reads GetLastError at once, so it must be called straight after the failing Win32 call and
// before anything that could overwrite the code, such as CloseHandle; current_user and
// read_whole_file build the Error before closing for this reason.
Error last(std::string_view op, const fs::path& p) {
  return path_error(op, p, static_cast<int>(::GetLastError()));
}

// Converts in two passes: the first call, given no buffer, returns the byte count and the second
// fills the buffer. With n = -1 the input is read up to its NUL and the count includes it, so it
// is dropped afterwards; with an explicit n no NUL is counted. E.g. L"pc" with n = -1 gives len 3,
// s becomes "pc\0", and pop_back leaves "pc". A failed conversion gives an empty string.
std::string narrow(const wchar_t* w, int n = -1) {
  int len = ::WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  if (len <= 0) return {};
  std::string s(static_cast<size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, n, s.data(), len, nullptr, nullptr);
  if (n < 0 && !s.empty()) s.pop_back();  // the terminating NUL
  return s;
}

}  // namespace

// Linear search of kErrTexts. Any code not in the table, WSA or otherwise, falls back to "errno
// N", e.g. 1 yields "errno 1".
std::string errno_text(int err) {
  for (const auto& e : kErrTexts)
    if (static_cast<int>(e.err) == err) return e.text;
  return fmt::format("errno {}", err);
}

// Both the missing-file and missing-folder codes count as not existing, so a path whose parent
// folder is absent is treated like an absent file.
bool is_not_exist_errno(int err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

// E.g. op "open" on C:\x with ERROR_FILE_NOT_FOUND gives "open C:\x: The system cannot find the
// file specified.". The raw code is kept so callers can test it, as make_temp_dir does with
// sys_errno.
Error path_error(std::string_view op, const fs::path& path, int err) {
  return Error::system(fmt::format("{} {}: {}", op, path.string(), errno_text(err)), err);
}

namespace {

// This process's user, as a SID in a buffer of its own.
Result<std::vector<uint8_t>> current_user(std::string_view op, const fs::path& path) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return last(op, path);
  // This first call only asks for the needed size, and its result is not checked; if it fails in
  // another way, the second call reports the error.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> buf(size);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    Error e = last(op, path);
    ::CloseHandle(token);
    return e;
  }
  ::CloseHandle(token);
  // The SID lies inside buf, which goes away on return, so its bytes are copied into a vector of
  // exactly GetLengthSid bytes that the caller owns.
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  const auto* p = static_cast<const uint8_t*>(sid);
  return std::vector<uint8_t>(p, p + ::GetLengthSid(sid));
}

// Any one of these bits in an allow entry counts as write access for read_grants: data,
// attributes, deleting, changing the list or taking ownership, as well as the generic write and
// all rights.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                     FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                     GENERIC_ALL;

// What a file's access list grants: whether someone other than user may
// write, and whether anyone other than user is granted anything at all. No
// list at all (a null DACL) grants everyone everything.
struct Grants {
  // Both start false, so a list with only user, system and administrator entries reports neither;
  // an entry that sets others_write also sets others_any.
  bool others_write = false;
  bool others_any = false;
};
// The system account and the administrators may reach every file anyway; an
// entry for them is not another user's.
bool is_system_or_admins(PSID sid) {
  return ::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// Reports the widest case, both flags true, for a null list, a list that cannot be read, or any
// entry it cannot read or whose type it does not handle. Deny entries are skipped because they
// only take rights away. E.g. [allow user full, allow Administrators full, allow Users read] gives
// others_any true and others_write false.
Grants read_grants(PACL dacl, PSID user) {
  if (!dacl) return {true, true};
  Grants g;
  ACL_SIZE_INFORMATION info{};
  if (!::GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) return {true, true};
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return {true, true};
    auto* hdr = static_cast<ACE_HEADER*>(ace);
    if (hdr->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (hdr->AceType != ACCESS_ALLOWED_ACE_TYPE) return {true, true};  // callback or object entries: not ours
    auto* allow = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // SidStart is the first field of the SID stored inside the entry, so its address is the SID
    // itself.
    PSID sid = reinterpret_cast<PSID>(&allow->SidStart);
    if (::EqualSid(sid, user) || is_system_or_admins(sid)) continue;
    g.others_any = true;
    if (allow->Mask & kWriteRights) g.others_write = true;
  }
  return g;
}

// An access list of one entry, full control for this user (inherited by what
// a folder holds), freed with LocalFree.
struct OwnerAcl {
  std::vector<uint8_t> user;
  PACL acl = nullptr;
  OwnerAcl() = default;
  // Copying is deleted so that acl has exactly one owner that frees it.
  OwnerAcl(const OwnerAcl&) = delete;
  OwnerAcl& operator=(const OwnerAcl&) = delete;
  ~OwnerAcl() {
    if (acl) ::LocalFree(acl);
  }
  // Points into user, so it is valid only after make_owner_acl has filled user, and only while
  // this object lives.
  PSID sid() { return reinterpret_cast<PSID>(user.data()); }
};

// SET_ACCESS with no existing list (nullptr) yields a list holding just this entry; a folder's
// entry is marked to pass on to sub-folders and files, a file's is not. SetEntriesInAclW returns
// its error code directly rather than through GetLastError, hence path_error with rc instead of
// last.
Error make_owner_acl(OwnerAcl& out, std::string_view op, const fs::path& path, bool is_dir) {
  auto user = current_user(op, path);
  if (!user) return user.error();
  out.user = std::move(*user);
  EXPLICIT_ACCESSW ea{};
  ea.grfAccessPermissions = GENERIC_ALL;
  ea.grfAccessMode = SET_ACCESS;
  ea.grfInheritance = is_dir ? (SUB_CONTAINERS_AND_OBJECTS_INHERIT) : NO_INHERITANCE;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_USER;
  ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(out.sid());
  if (DWORD rc = ::SetEntriesInAclW(1, &ea, nullptr, &out.acl); rc != ERROR_SUCCESS)
    return path_error(op, path, static_cast<int>(rc));
  return Error();
}

// Reads the access list back, so a file system that keeps other entries is
// reported rather than trusted: none may let another user write. (wine keeps
// no access lists of its own: it shows one made from the Unix mode, where
// others may read; so reading is not held against it.)
Error check_owner_only(PACL got, PSID user, const fs::path& path) {
  if (read_grants(got, user).others_write)
    return Error::make(fmt::format("chmod {}: the access list still lets others write", path.string()));
  return Error();
}

// Gives an open file (opened with WRITE_DAC and READ_CONTROL) the owner-only
// list, not inherited from its folder, and checks it.
Error set_owner_only_handle(HANDLE h, const fs::path& path) {
  OwnerAcl acl;
  if (Error e = make_owner_acl(acl, "chmod", path, false)) return e;
  // PROTECTED_DACL keeps the folder's inheritable entries from being merged in, so the intended
  // list is the single owner entry.
  DWORD rc = ::SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, acl.acl, nullptr);
  if (rc != ERROR_SUCCESS) return path_error("chmod", path, static_cast<int>(rc));
  PACL got = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // got points into sd, which GetSecurityInfo allocates, so sd is freed only after
  // check_owner_only has read got.
  rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &got, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return path_error("chmod", path, static_cast<int>(rc));
  Error e = check_owner_only(got, acl.sid(), path);
  ::LocalFree(sd);
  return e;
}

}  // namespace

// Same steps as set_owner_only_handle, but by name, so it works on a folder or a file that is not
// open. For a folder the entry is inheritable, so items made in it afterwards receive it.
// SetNamedSecurityInfoW takes a non-const name, hence w.data().
Error set_owner_only(const fs::path& path, bool is_dir) {
  OwnerAcl acl;
  if (Error e = make_owner_acl(acl, "chmod", path, is_dir)) return e;
  std::wstring w = wide(path);
  DWORD rc = ::SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, acl.acl, nullptr);
  if (rc != ERROR_SUCCESS) return path_error("chmod", path, static_cast<int>(rc));
  PACL got = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  rc = ::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &got,
                               nullptr, &sd);
  if (rc != ERROR_SUCCESS) return path_error("chmod", path, static_cast<int>(rc));
  Error e = check_owner_only(got, acl.sid(), path);
  ::LocalFree(sd);
  return e;
}

// The owner is compared with this process's user; others may write when an
// entry of the access list grants write rights to anyone else.
Result<Ownership> ownership(const fs::path& path) {
  std::wstring w = wide(path);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                     &dacl, nullptr, &sd);
  // Errors here carry the op "stat".
  if (rc != ERROR_SUCCESS) return path_error("stat", path, static_cast<int>(rc));
  Ownership o;
  auto user = current_user("stat", path);
  if (!user) {
    ::LocalFree(sd);
    return user.error();
  }
  PSID sid = reinterpret_cast<PSID>(user->data());
  // A descriptor with no owner leaves owner null, and then owned is false.
  o.owned = owner && ::EqualSid(owner, sid) != 0;
  // A null dacl means no list at all, which read_grants reports as others may write.
  o.others_write = read_grants(dacl, sid).others_write;
  ::LocalFree(sd);
  return o;
}

namespace {

// Security attributes carrying the owner-only list, protected from what the
// parent folder would pass on: a file or folder made with them is never open
// to others, not even for a moment.
struct OwnerOnlyAttributes {
  // sa points at sd and sd points at acl.acl, so the three must stay together in one place;
  // OwnerAcl's deleted copy makes the struct non-copyable.
  OwnerAcl acl;
  SECURITY_DESCRIPTOR sd{};
  SECURITY_ATTRIBUTES sa{};
};
// Builds the descriptor in place: TRUE marks the list as present, FALSE says it was set explicitly
// rather than by default, and SE_DACL_PROTECTED keeps the parent's inheritable entries from being
// added when the object is created.
Error make_owner_only_attributes(OwnerOnlyAttributes& a, std::string_view op, const fs::path& path, bool is_dir) {
  if (Error e = make_owner_acl(a.acl, op, path, is_dir)) return e;
  if (!::InitializeSecurityDescriptor(&a.sd, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&a.sd, TRUE, a.acl.acl, FALSE) ||
      !::SetSecurityDescriptorControl(&a.sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return last(op, path);
  a.sa.nLength = sizeof a.sa;
  a.sa.lpSecurityDescriptor = &a.sd;
  // Handles opened with these attributes are not passed on to child processes.
  a.sa.bInheritHandle = FALSE;
  return Error();
}

}  // namespace

// Fails with ERROR_ALREADY_EXISTS if the folder exists, which make_temp_dir relies on to retry
// under a new name. The list is given at creation, then set again by name and read back.
Error make_dir_owner_only(const fs::path& path) {
  OwnerOnlyAttributes a;
  if (Error e = make_owner_only_attributes(a, "mkdir", path, true)) return e;
  if (!::CreateDirectoryW(wide(path).c_str(), &a.sa)) return last("mkdir", path);
  return set_owner_only(path, true);  // checks what the file system kept
}

// The self-move check keeps the current handle from being closed. Otherwise the current handle is
// closed first, its error discarded, then o's handle and path are taken, and o is left with
// kInvalid so a later close on o does nothing.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)close();
    h_ = o.h_;
    path_ = std::move(o.path_);
    o.h_ = kInvalid;
  }
  return *this;
}

// Writes in pieces of at most 1 GiB (1u << 30) because WriteFile takes a DWORD count; a short
// write advances off by n, and the loop sends the rest. E.g. 3 GiB of data goes out as three 1 GiB
// calls when each completes fully.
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

// h_ is cleared before CloseHandle, so the File counts as closed even when CloseHandle fails, and
// a second close returns success without touching the handle.
Error File::close() {
  if (!is_open()) return Error();
  HANDLE h = reinterpret_cast<HANDLE>(h_);
  h_ = kInvalid;
  if (!::CloseHandle(h)) return last("close", path_);
  return Error();
}

Result<File> open_owner_only(const fs::path& path, int mode) {
  OwnerOnlyAttributes a;
  if (Error e = make_owner_only_attributes(a, "open", path, false)) return e;
  // kAppend asks only for FILE_APPEND_DATA, so every write goes to the end. WRITE_DAC and
  // READ_CONTROL let set_owner_only_handle set the list and read it back.
  DWORD access = ((mode & kAppend) ? FILE_APPEND_DATA : GENERIC_WRITE) | WRITE_DAC | READ_CONTROL;
  // kExclusive wins over kTruncate: exclusive gives CREATE_NEW (fail if present), truncate gives
  // CREATE_ALWAYS, and neither gives OPEN_ALWAYS (create, or open as it is). The attributes in
  // a.sa apply only when the file is created.
  DWORD disp = (mode & kExclusive) ? CREATE_NEW : (mode & kTruncate) ? CREATE_ALWAYS : OPEN_ALWAYS;
  HANDLE h = ::CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &a.sa, disp,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last("open", path);
  File f(reinterpret_cast<intptr_t>(h), path);
  // Also tightens a file that an older copy left open to others.
  if (Error e = set_owner_only_handle(h, path)) return e;
  return f;
}

Result<File> create_temp_owner_only(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  OwnerOnlyAttributes a;
  // dir serves only as the path shown in errors; the attributes are the same for every name tried.
  if (Error e = make_owner_only_attributes(a, "open", dir, false)) return e;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The name mixes the tick count times a constant, the process id shifted left by 8, and the
    // attempt number times 7919, so attempts made within one tick still differ.
    uint32_t r = (static_cast<uint32_t>(::GetTickCount()) * 2654435761u) ^
                 (static_cast<uint32_t>(::GetCurrentProcessId()) << 8) ^
                 static_cast<uint32_t>(attempt * 7919);
    fs::path p = dir / (std::string(prefix) + std::to_string(r) + std::string(suffix));
    // CREATE_NEW takes the name only if no file has it. Share mode 0 lets no other handle open the
    // file while this one is open.
    HANDLE h = ::CreateFileW(wide(p).c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL, 0, &a.sa, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      // Only a name clash leads to another try; any other failure ends the search.
      if (::GetLastError() == ERROR_FILE_EXISTS) continue;
      return last("open", p);
    }
    File f(reinterpret_cast<intptr_t>(h), p);
    // If the list cannot be set or checked, the new file is closed and deleted, so no temp file is
    // left behind.
    if (Error e = set_owner_only_handle(h, p)) {
      (void)f.close();
      ::DeleteFileW(wide(p).c_str());
      return e;
    }
    return f;
  }
  // After 100 clashes the error names the pattern, e.g. dir\pre*.tmp, with ERROR_FILE_EXISTS.
  return path_error("open", dir / (std::string(prefix) + "*" + std::string(suffix)), ERROR_FILE_EXISTS);
}

// Reads 64 KiB at a time until ReadFile reports 0 bytes, the end of the file. Sharing read and
// write lets a file that another handle has open for writing still be read.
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

// MOVEFILE_REPLACE_EXISTING lets an existing target be overwritten; MOVEFILE_WRITE_THROUGH makes
// the call return only after the move is flushed to disk. The error message names both paths.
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

Result<fs::path> make_temp_dir(std::string_view prefix) {
  wchar_t buf[MAX_PATH + 1];
  // GetTempPathW returns the length without the NUL, or the size needed when buf is too small, so
  // a result above MAX_PATH means the path did not fit.
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return last("mkdir", "%TEMP%");
  fs::path dir(std::wstring(buf, n));
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned int r = 0;
    // rand_s is tried first; if it fails, a value built from the tick count, process id and
    // attempt number is used instead.
    if (::rand_s(&r) != 0) r = ::GetTickCount() ^ (::GetCurrentProcessId() << 8) ^ static_cast<unsigned>(attempt);
    // {:08x} gives eight zero-padded hex digits, e.g. prefix "t" and r 0x1f give "t0000001f".
    fs::path p = dir / fmt::format("{}{:08x}", prefix, r);
    if (Error e = make_dir_owner_only(p)) {
      // A name clash retries with a new number; any other error is returned.
      if (e.sys_errno() == ERROR_ALREADY_EXISTS) continue;
      return e;
    }
    return p;
  }
  return path_error("mkdir", dir / (std::string(prefix) + "*"), ERROR_ALREADY_EXISTS);
}

int64_t process_id() { return static_cast<int64_t>(::GetCurrentProcessId()); }

// Puts stdin (0) and stdout (1) in binary mode, so the C runtime stops turning \n into \r\n and no
// longer treats Ctrl-Z as the end of input; stderr keeps its mode.
void binary_stdio() {
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
}

namespace {
// The tick count goes on while the machine sleeps.
class BootClock final : public base::Clock {
 public:
  // Both readings are milliseconds since boot from GetTickCount64, so now() counts from boot
  // rather than from the calendar epoch.
  base::SysTime now() const override {
    return base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(std::chrono::milliseconds(::GetTickCount64())));
  }
  base::SteadyTime steady_now() const override {
    return base::SteadyTime(
        std::chrono::duration_cast<base::SteadyTime::duration>(std::chrono::milliseconds(::GetTickCount64())));
  }
};
}  // namespace

// _heapmin hands unused heap memory back to the system; its result is ignored.
void release_free_memory() { _heapmin(); }

// No large-page advice is given on this platform; the call does nothing.
void advise_large_pages(void*, size_t) {}

// Always reports false; no pages are touched in advance.
bool prefault_pages(void*, size_t) { return false; }

std::shared_ptr<base::Clock> boot_clock() {
  // Function-local static: one shared clock, made on first use, with initialisation that the
  // language makes thread-safe.
  static const std::shared_ptr<base::Clock> c = std::make_shared<BootClock>();
  return c;
}

// A null value is passed as an empty string, which _putenv_s takes as removing the variable.
void set_env(const char* name, const char* value) { ::_putenv_s(name, value ? value : ""); }

// n goes in as the buffer size in characters and comes back as the length written without the NUL,
// so narrow is given that exact length. A name that does not fit in 256 characters ends in the
// error that GetComputerNameExW reports.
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
  // An unset or empty USERPROFILE is an error; no other source is tried.
  if (const wchar_t* p = ::_wgetenv(L"USERPROFILE"); p && *p) return fs::path(p);
  return Error::make("%userprofile% is not defined");
}

Result<fs::path> user_config_dir() {
  if (const wchar_t* p = ::_wgetenv(L"AppData"); p && *p) return fs::path(p);
  return Error::make("%AppData% is not defined");
}

Result<std::vector<IfaceAddr>> interface_addresses() {
  // Starts at 16 KiB. On ERROR_BUFFER_OVERFLOW, GetAdaptersAddresses writes the needed size into
  // size, and the loop retries, up to 3 calls in all, in case the list grows between calls.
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
  // Any result other than success after the loop, a third overflow included, is returned as an
  // error.
  if (rc != ERROR_SUCCESS)
    return Error::system("route ip+net: " + errno_text(static_cast<int>(rc)), static_cast<int>(rc));
  std::vector<IfaceAddr> out;
  // Gives one IfaceAddr per IPv4 or IPv6 unicast address, so an adapter with two addresses gives
  // two entries sharing its name and flags.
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
        // IPv4 and IPv6 have separate interface indexes, so each family takes its own.
        a.index = ad->IfIndex;
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
      } else {
        a.family = IfaceAddr::kIPv6;
        a.index = ad->Ipv6IfIndex;
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
        // The scope id is set only for IPv6; an IPv4 entry keeps the default.
        a.scope_id = sin6->sin6_scope_id;
      }
      a.address = text;
      out.push_back(std::move(a));
    }
  }
  return out;
}

namespace {

// g_sig_mu guards g_sig_fn and g_sig_installed, since install_signal_handler may run while a
// console event thread reads the handler.
std::mutex g_sig_mu;
std::function<void(int)> g_sig_fn;
bool g_sig_installed = false;

// Runs on a thread that the system starts for each console event.
BOOL WINAPI on_console_event(DWORD type) {
  // Ctrl-C and Ctrl-Break map to SIGINT; close, logoff and shutdown map to SIGTERM. The handler is
  // copied under the lock and called outside it, so fn may itself call install_signal_handler
  // without deadlock. Returning FALSE when no handler is set passes the event to the next handler
  // in the chain.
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

bool is_link(const fs::path& path) {
  const DWORD a = ::GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  // The tag: symbolic links, junctions and mount points name another entry.
  WIN32_FIND_DATAW fd{};
  HANDLE h = ::FindFirstFileW(path.c_str(), &fd);
  // If the entry cannot be listed, its tag is unknown, and it is counted as a link.
  if (h == INVALID_HANDLE_VALUE) return true;
  ::FindClose(h);
  // dwReserved0 holds the reparse tag; a tag of zero or a name-surrogate tag counts as a link, and
  // any other tag does not.
  return fd.dwReserved0 == 0 || IsReparseTagNameSurrogate(fd.dwReserved0);
}

// fn may be replaced at any time, and an empty fn makes events fall through. The console hook is
// added only once; if SetConsoleCtrlHandler fails, fn is still stored but g_sig_installed stays
// false, so the next call tries again.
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
  // 0 is returned when the query fails.
  if (!::GlobalMemoryStatusEx(&st)) return 0;
  return static_cast<uint64_t>(st.ullTotalPhys);
}

// Reports no limit on this platform.
int64_t fd_limit() { return INT64_MAX; }

// tm_isdst is copied to the UTC reading so that mktime applies the same daylight rule to both.
// E.g. at UTC+2, local 14:00 and UTC 12:00, both read as local, differ by 7200 seconds, so
// utc_offset is 7200.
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

// tm is taken by value because mktime normalises the fields it is given; the caller's copy is
// untouched.
std::time_t local_mktime(std::tm tm) { return std::mktime(&tm); }

// The program is a window program without a console: nothing reads its
// standard error.
struct StderrCapture::Impl {};

StderrCapture::StderrCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StderrCapture::~StderrCapture() = default;

// Always fails, so no StderrCapture is made on this platform; the constructor and destructor only
// complete the class.
Result<std::unique_ptr<StderrCapture>> StderrCapture::start(std::function<void(std::string_view)>) {
  return Error::make("stderr capture: not on Windows");
}

}  // namespace os
