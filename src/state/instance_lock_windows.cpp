// The lock on Windows: LockFileEx on the lock file, released when the file is closed (also when
// the process ends in any way).
#if defined(_WIN32)
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/os_text.hpp"
#include "state/instance_lock.hpp"
#include "state/store.hpp"

namespace tavo {

Result<std::unique_ptr<InstanceLock>> InstanceLock::acquire(const std::string& statePath) {
  if (auto r = makeStateFolder(statePath); !r) return std::unexpected(r.error());
  std::string lockPath = statePath + ".lock";
  int fd = -1;
  const std::filesystem::path p = pathFromUTF8(lockPath);
  if (_wsopen_s(&fd, p.c_str(), _O_RDWR | _O_CREAT | _O_NOINHERIT | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0)
    return unexpectedPlain("open lock file " + lockPath + ": " + std::strerror(errno));
  OVERLAPPED whole{};
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
    DWORD err = GetLastError();
    _close(fd);
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_SHARING_VIOLATION)
      return unexpectedPlain("another tavo-openapi process is using the state file " + statePath + "; stop it first");
    return unexpectedPlain("lock " + lockPath + ": " + windowsErrorText(err));
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

// Closes the system handle under the descriptor as well, so no CloseHandle belongs here.
InstanceLock::~InstanceLock() { _close(fd_); }

}  // namespace tavo
#endif
