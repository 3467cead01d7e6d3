#include "state/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <windows.h>
#include <direct.h>
#include <io.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log.hpp"
#include "core/random.hpp"
#include "state/protect.hpp"

namespace tavo {

namespace fs = std::filesystem;

namespace {

std::string errnoText() { return std::strerror(errno); }

#if defined(_WIN32)
// Windows has no permission bits (files take their folder's access rules), no fsync of a folder,
// and a rename that refuses to replace: these stand in for the POSIX calls used below.
int removeFile(const std::filesystem::path& p) { return ::_wunlink(p.c_str()); }
int makeFolder(const std::filesystem::path& p) { return ::_wmkdir(p.c_str()); }
int fchmod(int, int) { return 0; }
int fsync(int fd) { return ::_commit(fd); }
int replaceFile(const std::string& from, const std::string& to) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
  return -1;
}
#else
int removeFile(const std::filesystem::path& p) { return ::unlink(p.c_str()); }
int makeFolder(const std::filesystem::path& p) { return ::mkdir(p.c_str(), 0700); }
int replaceFile(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); }
#endif

fs::path folderOf(const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// The temporary file an update writes before its rename: ".state-" and mkstemp's six characters.
constexpr std::string_view kTempPrefix = ".state-";
bool isTempStateName(const std::string& name) {
  return name.size() == kTempPrefix.size() + 6 && name.starts_with(kTempPrefix);
}

// An update killed between writing its temporary file and the rename leaves that file behind,
// holding a copy of the state with its protected passwords. No update can be running while the
// instance lock is held, so every such file found then is a leftover.
void removeLeftoverTempFiles(const std::string& statePath) {
  std::error_code ec;
  fs::directory_iterator it(folderOf(statePath), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (!isTempStateName(p.filename().string())) continue;
    std::error_code typeError;
    if (!fs::is_regular_file(fs::symlink_status(p, typeError))) continue;
    if (removeFile(p) != 0 && errno != ENOENT)
      logLine("remove leftover temporary state file " + p.string() + ": " + errnoText());
  }
}

}  // namespace

Result<void> makeStateFolder(const std::string& statePath) {
  fs::path dir = folderOf(statePath);
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // Each folder we make is private; folders that already exist keep their modes.
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (fs::is_directory(cur, ec)) continue;
    if (makeFolder(cur) != 0 && errno != EEXIST)
      return unexpectedPlain("create state folder " + dir.string() + ": " + errnoText());
  }
  if (!fs::is_directory(dir, ec)) return unexpectedPlain("create state folder " + dir.string() + ": not a folder");
  return {};
}

Result<std::shared_ptr<StateStore>> StateStore::open(const std::string& path,
                                                     std::shared_ptr<SecretProtector> protector) {
  std::shared_ptr<StateStore> store(new StateStore(path, std::move(protector)));
  removeLeftoverTempFiles(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    std::error_code ec;
    if (err == ENOENT || (!fs::exists(path, ec) && !ec)) {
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
  if (fs::is_directory(path, ec)) return unexpectedPlain("read state " + path + ": is a folder");
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return unexpectedPlain("read state " + path + ": read failed");
  auto decoded = decodeStateFile(ss.str(), *store->protector_);
  if (!decoded) return std::unexpected(decoded.error().wrap("state file " + path));
  if (decoded->deviceSN.empty()) return unexpectedPlain("state has no device SN");
  store->value_ = std::make_shared<const State>(std::move(*decoded));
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
  value_ = std::make_shared<const State>(std::move(next));
  return {};
}

Result<void> StateStore::writeFile(const State& s) {
  auto text = encodeStateFile(s, *protector_);
  if (!text) return std::unexpected(text.error());
  if (auto r = makeStateFolder(path_); !r) return r;

  fs::path dir = folderOf(path_);
  std::string tmpl = (dir / ".state-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return unexpectedPlain("create temporary state file in " + dir.string() + ": " + errnoText());
  const std::string tmp = tmpl;
  // Whatever happens from here on, the temporary file does not outlive this call.
  struct Cleanup {
    const std::string& name;
    ~Cleanup() { ::unlink(name.c_str()); }
  } cleanup{tmp};

  auto fail = [&](const char* what) { return unexpectedPlain(std::string(what) + " " + tmp + ": " + errnoText()); };
  if (fchmod(fd, 0600) != 0) {
    auto e = fail("chmod");
    ::close(fd);
    return e;
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = fail("write");
      ::close(fd);
      return e;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fsync(fd) != 0) {
    auto e = fail("flush");
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return fail("close");
  if (replaceFile(tmp, path_) != 0) return unexpectedPlain("replace state " + path_ + ": " + errnoText());
    // Flush the folder too, so that the rename itself survives a power cut.
#if !defined(_WIN32)
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
#endif
  return {};
}

Result<std::shared_ptr<StateStore>> openState(const std::string& path) {
  return StateStore::open(path, machineProtector());
}

}  // namespace tavo
