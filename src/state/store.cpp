#include "state/store.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/log.hpp"
#include "core/os_text.hpp"
#include "core/random.hpp"
#include "state/owner_only.hpp"
#include "state/protect.hpp"

namespace tavo {

namespace fs = std::filesystem;

namespace {

// The temporary file an update writes before its rename: ".state-" and six random characters.
constexpr std::string_view kTempPrefix = ".state-";
constexpr std::size_t kTempRandom = 6;
bool isTempStateName(const std::string& name) {
  return name.size() == kTempPrefix.size() + kTempRandom && name.starts_with(kTempPrefix);
}

fs::path folderOf(const std::string& path) {
  fs::path dir = pathFromUTF8(path).parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

#if defined(_WIN32)

// A scanner, a backup agent or an editor that has the state file open makes the replacement fail
// with one of these for as long as it holds the file, usually a fraction of a second.
bool heldByAnother(DWORD err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
}
constexpr auto kReplaceRetryFor = std::chrono::seconds(3);

// Each folder made here gets an access list of its own (this user, SYSTEM and Administrators,
// inherited by the files inside) instead of its parent's: it holds the state's secrets.
Result<void> makeFolder(const fs::path& p) {
  auto sddl = ownerOnlySDDL(true);
  if (!sddl) return std::unexpected(sddl.error());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wideFromUTF8(*sddl).c_str(), SDDL_REVISION_1,
                                                            &attributes.lpSecurityDescriptor, nullptr))
    return unexpectedPlain(windowsErrorText(GetLastError()));
  const bool made = CreateDirectoryW(p.c_str(), &attributes);
  const DWORD err = GetLastError();
  LocalFree(attributes.lpSecurityDescriptor);
  if (!made && err != ERROR_ALREADY_EXISTS) return unexpectedPlain(windowsErrorText(err));
  return {};
}

Result<void> removeFile(const fs::path& p) {
  if (DeleteFileW(p.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) return {};
  return unexpectedPlain(windowsErrorText(GetLastError()));
}

// Writes the bytes to a new file with a random name in dir, flushed to the disk; returns its path.
Result<fs::path> writeTemporary(const fs::path& dir, std::string_view bytes) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  HANDLE h = INVALID_HANDLE_VALUE;
  fs::path tmp;
  DWORD err = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE && err == ERROR_FILE_EXISTS; ++attempt) {
    std::string name(kTempPrefix);
    for (unsigned char b : randomBytes(kTempRandom)) name += kChars[b % (sizeof kChars - 1)];
    tmp = dir / pathFromUTF8(name);
    // CREATE_NEW: never another file's, and no sharing while it is written.
    h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) err = GetLastError();
  }
  if (h == INVALID_HANDLE_VALUE)
    return unexpectedPlain("create temporary state file in " + pathText(dir) + ": " + windowsErrorText(err));
  const char* failed = nullptr;
  for (std::size_t off = 0; !failed && off < bytes.size();) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - off, 1 << 20));
    if (!WriteFile(h, bytes.data() + off, want, &n, nullptr) || n == 0) failed = "write";
    off += n;
  }
  if (!failed && !FlushFileBuffers(h)) failed = "flush";
  err = failed ? GetLastError() : 0;
  if (!CloseHandle(h) && !failed) {
    failed = "close";
    err = GetLastError();
  }
  if (failed) {
    (void)removeFile(tmp);
    return unexpectedPlain(std::string(failed) + " " + pathText(tmp) + ": " + windowsErrorText(err));
  }
  return tmp;
}

// Replaces to with from in one step, retrying for a while when another program holds to open.
Result<void> replaceFile(const fs::path& from, const fs::path& to) {
  const auto giveUp = std::chrono::steady_clock::now() + kReplaceRetryFor;
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD err = GetLastError();
    if (!heldByAnother(err) || std::chrono::steady_clock::now() >= giveUp) {
      std::string text = windowsErrorText(err);
      if (heldByAnother(err))
        text += "; another program kept the file open for " + std::to_string(kReplaceRetryFor.count()) + " s";
      return unexpectedPlain(text);
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

void flushFolder(const fs::path&) {}  // Windows has no flush of a folder

#else

std::string errnoText() { return std::strerror(errno); }

Result<void> makeFolder(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return unexpectedPlain(errnoText());
  return {};
}

Result<void> removeFile(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return unexpectedPlain(errnoText());
  return {};
}

Result<fs::path> writeTemporary(const fs::path& dir, std::string_view bytes) {
  std::string tmpl = (dir / (std::string(kTempPrefix) + "XXXXXX")).native();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return unexpectedPlain("create temporary state file in " + pathText(dir) + ": " + errnoText());
  const fs::path tmp = tmpl;
  auto fail = [&](const char* what) {
    auto e = unexpectedPlain(std::string(what) + " " + tmpl + ": " + errnoText());
    ::close(fd);
    ::unlink(tmpl.c_str());
    return e;
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("flush");
  if (::close(fd) != 0) {
    auto e = unexpectedPlain("close " + tmpl + ": " + errnoText());
    ::unlink(tmpl.c_str());
    return e;
  }
  return tmp;
}

Result<void> replaceFile(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return unexpectedPlain(errnoText());
  return {};
}

// Flushes the folder too, so that the rename itself survives a power cut.
void flushFolder(const fs::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

#endif

// An update killed between writing its temporary file and the rename leaves that file behind,
// holding a copy of the state with its protected passwords. No update can be running while the
// instance lock is held, so every such file found then is a leftover.
void removeLeftoverTempFiles(const std::string& statePath) {
  std::error_code ec;
  fs::directory_iterator it(folderOf(statePath), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (!isTempStateName(pathText(p.filename()))) continue;
    std::error_code typeError;
    if (!fs::is_regular_file(fs::symlink_status(p, typeError))) continue;
    if (auto r = removeFile(p); !r)
      logLine("remove leftover temporary state file " + pathText(p) + ": " + r.error().text());
  }
}

}  // namespace

Result<void> makeStateFolder(const std::string& statePath) {
  fs::path dir = folderOf(statePath);
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // Each folder we make is private; folders that already exist keep their access rules.
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (fs::is_directory(cur, ec)) continue;
    if (auto r = makeFolder(cur); !r)
      return unexpectedPlain("create state folder " + pathText(dir) + ": " + r.error().text());
  }
  if (!fs::is_directory(dir, ec)) return unexpectedPlain("create state folder " + pathText(dir) + ": not a folder");
  return {};
}

Result<std::shared_ptr<StateStore>> StateStore::open(const std::string& path,
                                                     std::shared_ptr<SecretProtector> protector) {
  std::shared_ptr<StateStore> store(new StateStore(path, std::move(protector)));
  removeLeftoverTempFiles(path);
  const fs::path file = pathFromUTF8(path);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    int err = errno;
    std::error_code ec;
    if (err == ENOENT || (!fs::exists(file, ec) && !ec)) {
      auto r = store->update([](State& s) -> Result<void> {
        s.deviceSN = randomID();
        return {};
      });
      if (!r) return std::unexpected(r.error());
      return store;
    }
    return unexpectedPlain("read state " + path + ": " + std::strerror(err));
  }
  std::error_code ec;
  if (fs::is_directory(file, ec)) return unexpectedPlain("read state " + path + ": is a folder");
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return unexpectedPlain("read state " + path + ": read failed");
  auto decoded = decodeStateFile(ss.str(), *store->protector_);
  if (!decoded) return std::unexpected(decoded.error().wrap("state file " + path));
  if (decoded->deviceSN.empty()) return unexpectedPlain("state has no device SN");
  store->commit(std::make_shared<const State>(std::move(*decoded)));
  return store;
}

State StateStore::snapshot() const {
  std::shared_lock lock(mu_);
  return *value_;
}

std::shared_ptr<const State> StateStore::view() const {
  std::shared_lock lock(mu_);
  return value_;
}

Result<void> StateStore::update(const Mutator& mutator) {
  std::unique_lock lock(mu_);
  State next = *value_;
  if (auto r = mutator(next); !r) return r;
  if (auto r = writeFile(next); !r) return r;
  commit(std::make_shared<const State>(std::move(next)));
  return {};
}

std::uint64_t StateStore::nextVersion() {
  static std::atomic<std::uint64_t> count{0};
  return ++count;
}

void StateStore::commit(std::shared_ptr<const State> next) {
  value_ = std::move(next);
  version_.store(nextVersion(), std::memory_order_release);
}

Result<void> StateStore::writeFile(const State& s) {
  auto text = encodeStateFile(s, *protector_);
  if (!text) return std::unexpected(text.error());
  if (auto r = makeStateFolder(path_); !r) return r;

  const fs::path dir = folderOf(path_);
  auto tmp = writeTemporary(dir, *text);
  if (!tmp) return std::unexpected(tmp.error());
  auto replaced = replaceFile(*tmp, pathFromUTF8(path_));
  // After a successful replacement there is nothing left to remove.
  (void)removeFile(*tmp);
  if (!replaced) return unexpectedPlain("replace state " + path_ + ": " + replaced.error().text());
  flushFolder(dir);
  return {};
}

Result<std::shared_ptr<StateStore>> openState(const std::string& path) {
  return StateStore::open(path, machineProtector());
}

}  // namespace tavo
