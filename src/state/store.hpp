#pragma once
// The state store: the committed state in memory, independent copies for readers, and updates
// that replace the file atomically before they change the committed state.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/error.hpp"
#include "state/state.hpp"

namespace tavo {

class SecretProtector;

class StateStore {
 public:
  using Mutator = std::function<Result<void>(State&)>;

  // Opens the file, or writes a new one with a fresh deviceSN when it does not exist. Removes the
  // temporary files that updates cut off before their rename left beside it, so the caller must
  // hold the state file's InstanceLock.
  static Result<std::shared_ptr<StateStore>> open(const std::string& path, std::shared_ptr<SecretProtector> protector);

  // A deep copy of the committed state.
  State snapshot() const;
  // The committed state as an immutable shared value: as safe to keep as a Snapshot, and cheaper
  // for readers that never change it (the HTTP front takes one on every request).
  std::shared_ptr<const State> view() const;
  // Names the committed state: it changes with every commit and no two states share it, of this
  // store or of another (one count for the process), so that a reader can keep what it made from
  // a view and tell without the lock whether that still stands. Read before the view it goes with.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }
  // Runs the mutator on a private copy and, if it succeeds, writes the copy to the file (temporary
  // file, flush, rename, folder flush) and commits it. The state changes only if this succeeds.
  Result<void> update(const Mutator& mutator);

  const std::string& path() const { return path_; }

 private:
  StateStore(std::string path, std::shared_ptr<SecretProtector> protector)
      : path_(std::move(path)), protector_(std::move(protector)) {}
  Result<void> writeFile(const State& s);
  static std::uint64_t nextVersion();
  // With mu_ held for writing.
  void commit(std::shared_ptr<const State> next);

  mutable std::shared_mutex mu_;
  std::string path_;
  std::shared_ptr<SecretProtector> protector_;
  std::shared_ptr<const State> value_ = std::make_shared<const State>();
  std::atomic<std::uint64_t> version_{nextVersion()};
};

// openState: the store of the file at path, with this computer's secret protection.
Result<std::shared_ptr<StateStore>> openState(const std::string& path);

// Makes the folder that will hold the state file (0700) with any missing parents.
Result<void> makeStateFolder(const std::string& statePath);

}  // namespace tavo
