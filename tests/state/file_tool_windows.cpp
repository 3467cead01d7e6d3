// tavo-test-files: what scripts/test-windows needs of Windows' file API that a Linux script cannot
// do under Wine.
//   tavo-test-files hold PATH SECONDS   keeps PATH open as a scanner does (others may read it, no
//                                       one may replace or delete it), prints "held", then closes
//   tavo-test-files access PATH         prints "protected yes|no", one "allow SID" line per
//                                       allow entry of PATH's access list, and "user SID" (this
//                                       process's user)
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = utf8(text);
  LocalFree(text);
  return out;
}

int hold(const wchar_t* path, int seconds) {
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "open %s: error %lu\n", utf8(path).c_str(), GetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(seconds) * 1000);
  CloseHandle(h);
  return 0;
}

int showAccess(const wchar_t* path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "read the access list of %s: error %lu\n", utf8(path).c_str(), rc);
    return 1;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  std::printf("protected %s\n", (control & SE_DACL_PROTECTED) ? "yes" : "no");
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (GetAce(dacl, i, reinterpret_cast<void**>(&ace)) && ace->AceType == ACCESS_ALLOWED_ACE_TYPE)
      std::printf("allow %s\n", sidText(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart).c_str());
  }
  LocalFree(sd);
  HANDLE token = nullptr;
  unsigned char buf[256];
  DWORD size = sizeof buf;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
      GetTokenInformation(token, TokenUser, buf, size, &size))
    std::printf("user %s\n", sidText(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid).c_str());
  if (token) CloseHandle(token);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && std::wcscmp(argv[1], L"hold") == 0) return hold(argv[2], _wtoi(argv[3]));
  if (argc == 3 && std::wcscmp(argv[1], L"access") == 0) return showAccess(argv[2]);
  std::fprintf(stderr, "usage: tavo-test-files hold PATH SECONDS | access PATH\n");
  return 2;
}
