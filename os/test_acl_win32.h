// For tests on Windows: opening a file or folder's access list to others, as
// a state file left open by another program would be.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace os::test {

// Grants Everyone write access on path (on top of what it has).
inline void open_to_everyone(const std::filesystem::path& path) {
  PACL old = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &old, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPLICIT_ACCESSW ea{};
  ea.grfAccessPermissions = GENERIC_WRITE | GENERIC_READ;
  ea.grfAccessMode = GRANT_ACCESS;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  ea.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  wchar_t everyone[] = L"EVERYONE";
  ea.Trustee.ptstrName = everyone;
  PACL acl = nullptr;
  ASSERT_EQ(::SetEntriesInAclW(1, &ea, old, &acl), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.wstring().c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(acl);
  ::LocalFree(sd);
}

}  // namespace os::test

#endif
