/*
 * Derives the default state path from the running executable's own location, with a relative path
 * as the fallback.
 */
#include "host/paths.hpp"

#include <filesystem>
#if defined(_WIN32)
#include <windows.h>
#endif

namespace tavo {

std::string defaultStatePath() {
  std::error_code ec;
#if defined(_WIN32)
  std::wstring name(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
  // A result equal to the buffer size means the path was cut short, so it counts as a failure too.
  if (n == 0 || n >= name.size()) ec = std::make_error_code(std::errc::filename_too_long);
  name.resize(n);
  std::filesystem::path exe(name);
#else
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
  if (ec || exe.empty()) return (std::filesystem::path("data") / "state.json").string();
  return (exe.parent_path() / "data" / "state.json").string();
}

}  // namespace tavo
