// The lock on POSIX systems: flock (instance_lock_windows.cpp has the Windows one).
#if !defined(_WIN32)
#include "state/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "state/store.hpp"

namespace tavo {

Result<std::unique_ptr<InstanceLock>> InstanceLock::acquire(const std::string& statePath) {
  if (auto r = makeStateFolder(statePath); !r) return std::unexpected(r.error());
  std::string lockPath = statePath + ".lock";
  // O_CLOEXEC keeps the descriptor out of programs started by exec, where it would hold the lock
  // after this process has ended.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return unexpectedPlain("open lock file " + lockPath + ": " + std::strerror(errno));
  // Without LOCK_NB a second start would wait here instead of failing with the message below.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return unexpectedPlain("another tavo-openapi process is using the state file " + statePath + "; stop it first");
    return unexpectedPlain("lock " + lockPath + ": " + std::strerror(err));
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

// The lock file stays: deleting it could let two processes lock two different files of the same
// name.
InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace tavo
#endif
