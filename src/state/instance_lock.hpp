#pragma once
// One process per state file: an exclusive lock on "<state file>.lock", held for the owner's life.
#include <memory>
#include <string>

#include "core/error.hpp"

namespace tavo {

class InstanceLock {
 public:
  // Takes the lock, creating the state folder and the lock file when needed. Fails with a message
  // naming the state file when another process (or another holder in this one) has it.
  static Result<std::unique_ptr<InstanceLock>> acquire(const std::string& statePath);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tavo
