#include "base/file_modes.h"

#include <memory>
#include <system_error>

#include <vector>
#include "base/paths.h"

#include <windows.h>

#include <aclapi.h>

namespace base {
namespace {

[[noreturn]] void fail(const std::filesystem::path& file) {
    const std::error_code ec(static_cast<int>(GetLastError()), std::system_category());
    throw std::system_error(path_failure(ec, file), path_text(file));
}

// The current user's SID, copied out of the process token.
std::vector<unsigned char> current_user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    const bool ok = size && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    CloseHandle(token);
    if (!ok) return {};
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
    const DWORD len = GetLengthSid(user->User.Sid);
    std::vector<unsigned char> sid(len);
    CopySid(len, sid.data(), user->User.Sid);
    return sid;
}

// One access rule, full control for the user; protected, so the folder's
// inherited rules (Users, Everyone on a shared drive) do not apply.
struct OwnerOnlyAcl {
    std::vector<unsigned char> sid = current_user_sid();
    PACL acl = nullptr;
    OwnerOnlyAcl() {
        if (sid.empty()) return;
        EXPLICIT_ACCESS_W ea{};
        ea.grfAccessPermissions = GENERIC_ALL;
        ea.grfAccessMode = SET_ACCESS;
        ea.grfInheritance = NO_INHERITANCE;
        ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        ea.Trustee.TrusteeType = TRUSTEE_IS_USER;
        ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.data());
        if (SetEntriesInAclW(1, &ea, nullptr, &acl) != ERROR_SUCCESS) acl = nullptr;
    }
    ~OwnerOnlyAcl() {
        if (acl) LocalFree(acl);
    }
    OwnerOnlyAcl(const OwnerOnlyAcl&) = delete;
    OwnerOnlyAcl& operator=(const OwnerOnlyAcl&) = delete;
};

}  // namespace

void make_owner_only(const std::filesystem::path& file) {
    OwnerOnlyAcl rule;
    if (!rule.acl) fail(file);
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, rule.acl, FALSE);
    SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    // A new file gets the rule at creation; an existing one keeps its old
    // rules on open, so they are replaced below.
    HANDLE h =
        CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail(file);
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    CloseHandle(h);
    if (!existed) return;
    // SetFileSecurityW rather than SetNamedSecurityInfoW: the same effect on
    // Windows, and the one Wine applies to an existing file.
    if (!SetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, &sd))
        fail(file);
}

void restrict_new_files() {}

// The data directory under APPDATA is the user's own by its inherited access
// list; the files there are not narrowed one by one.
std::vector<std::filesystem::path> narrow_to_owner(const std::filesystem::path&) {
    return {};
}

bool is_owner_only(const std::filesystem::path& file) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring name = file.wstring();
    if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS)
        return false;
    std::unique_ptr<void, decltype(&LocalFree)> hold(sd, &LocalFree);
    if (!dacl) return false;  // a null list lets everyone in
    const std::vector<unsigned char> me = current_user_sid();
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return false;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        const PSID who = reinterpret_cast<PSID>(&allowed->SidStart);
        const bool mine = !me.empty() && EqualSid(who, const_cast<unsigned char*>(me.data()));
        // The system account may appear beside the user: Windows itself (and
        // Wine, which reports it on every file) runs as it; no person does.
        if (!mine && !IsWellKnownSid(who, WinLocalSystemSid)) return false;
    }
    return true;
}

}  // namespace base
