/*
 * Builds the SDDL text for owner-only files by reading the process user's SID from its token and
 * placing it beside SYSTEM and Administrators; if the SID cannot be read, the error is returned
 * and no list is built.
 */
#if defined(_WIN32)
#include <windows.h>
#include <sddl.h>

#include <vector>

#include "core/os_text.hpp"
#include "state/owner_only.hpp"

namespace tavo {

namespace {

// The user this process runs as, as an SID string (S-1-5-18 for a service running as LocalSystem).
Result<std::string> processUserSID() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return unexpectedPlain("read this process's user: " + windowsErrorText(GetLastError()));
  // The first call has no buffer and only learns the size that the second call needs.
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  wchar_t* text = nullptr;
  std::string out;
  if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    out = utf8FromWide(text);
    LocalFree(text);
  }
  // Taken before CloseHandle, which may overwrite the thread's last error.
  const DWORD err = GetLastError();
  CloseHandle(token);
  if (out.empty()) return unexpectedPlain("read this process's user: " + windowsErrorText(err));
  return out;
}

}  // namespace

Result<std::string> ownerOnlySDDL(bool inherit) {
  auto user = processUserSID();
  if (!user) return std::unexpected(user.error());
  const std::string flags = inherit ? "OICI" : "";
  // With inherit and LocalSystem as the user, the last entry is (A;OICI;FA;;;S-1-5-18).
  return "D:P(A;" + flags + ";FA;;;SY)(A;" + flags + ";FA;;;BA)(A;" + flags + ";FA;;;" + *user + ")";
}

}  // namespace tavo
#endif
