#include "host/paths.hpp"

#include <filesystem>
#if defined(_WIN32)
#include <windows.h>
#endif

#include "core/os_text.hpp"

namespace tavo {

namespace {

// The running executable's folder, or empty when its path cannot be found.
std::filesystem::path programFolder() {
  std::error_code ec;
#if defined(_WIN32)
  std::wstring name(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
  if (n == 0 || n >= name.size()) return {};
  name.resize(n);
  std::filesystem::path exe(name);
#else
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
  if (ec || exe.empty()) return {};
  return exe.parent_path();
}

}  // namespace

std::string defaultStatePath() { return pathText(programFolder() / "data" / "state.json"); }

std::string besideProgram(const std::string& path) {
  if (path.empty()) return path;
  const std::filesystem::path p = pathFromUTF8(path);
  if (p.is_absolute()) return path;
  const std::filesystem::path folder = programFolder();
  return folder.empty() ? path : pathText(folder / p);
}

}  // namespace tavo
