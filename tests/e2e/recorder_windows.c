/* A stand-in for a system tool (sc.exe, netsh.exe, icacls.exe) in a Wine prefix made for a test:
 * it appends its arguments, one line per call in UTF-8, to <tool>.calls.txt beside itself, then
 * runs the real tool, kept beside it as <tool>-wine.exe, and ends with its status. So a test sees
 * the exact command lines that an installer or a batch file ran, and the system still does what
 * they asked.
 *   - "sc failureflag": Wine's sc has no such command; it is recorded and answered with success.
 *   - TAVO_FAIL_CALL=<text>: a call whose arguments contain <text> is recorded and fails with
 *     status 5 (access denied) instead, to see a caller's error handling.
 * Built by scripts/test-msi with MinGW-w64. */
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

static const wchar_t *skipProgram(const wchar_t *cmd) {
  /* The arguments start after the program's name, which may be quoted. */
  if (*cmd == L'"') {
    cmd++;
    while (*cmd && *cmd != L'"') cmd++;
    if (*cmd) cmd++;
  } else {
    while (*cmd && *cmd != L' ' && *cmd != L'\t') cmd++;
  }
  while (*cmd == L' ' || *cmd == L'\t') cmd++;
  return cmd;
}

static void record(const wchar_t *path, const wchar_t *args) {
  int n = WideCharToMultiByte(CP_UTF8, 0, args, -1, NULL, 0, NULL, NULL);
  char *utf8 = malloc(n > 0 ? n : 1);
  if (!utf8) return;
  WideCharToMultiByte(CP_UTF8, 0, args, -1, utf8, n, NULL, NULL);
  FILE *f = _wfopen(path, L"ab");
  if (f) {
    fprintf(f, "%s\n", utf8);
    fclose(f);
  }
  free(utf8);
}

int wmain(void) {
  wchar_t self[MAX_PATH];
  DWORD len = GetModuleFileNameW(NULL, self, MAX_PATH);
  if (len == 0 || len >= MAX_PATH - 16) return 1;
  wchar_t *dot = wcsrchr(self, L'.');
  if (!dot) return 1;
  *dot = 0; /* self is now the tool's path without ".exe" */
  const wchar_t *base = wcsrchr(self, L'\\');
  base = base ? base + 1 : self;

  const wchar_t *args = skipProgram(GetCommandLineW());
  wchar_t log[MAX_PATH + 16];
  swprintf(log, MAX_PATH + 16, L"%ls.calls.txt", self);
  record(log, args);

  const wchar_t *fail = _wgetenv(L"TAVO_FAIL_CALL");
  if (fail && *fail && wcsstr(args, fail)) {
    fwprintf(stderr, L"%ls: refused for the test (%ls)\n", base, fail);
    return 5;
  }
  if (_wcsicmp(base, L"sc") == 0 && _wcsnicmp(args, L"failureflag ", 12) == 0) {
    wprintf(L"[SC] ChangeServiceConfig2 SUCCESS\n");
    return 0;
  }

  wchar_t real[MAX_PATH + 16];
  swprintf(real, MAX_PATH + 16, L"%ls-wine.exe", self);
  size_t size = wcslen(real) + wcslen(args) + 8;
  wchar_t *line = malloc(size * sizeof(wchar_t));
  if (!line) return 1;
  swprintf(line, size, L"\"%ls\" %ls", real, args);
  STARTUPINFOW si = {sizeof si};
  PROCESS_INFORMATION pi;
  if (!CreateProcessW(real, line, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
    fwprintf(stderr, L"%ls: cannot run %ls (%lu)\n", base, real, GetLastError());
    return 1;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  free(line);
  return (int)status;
}
