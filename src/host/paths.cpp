#include "host/paths.hpp"

#include <filesystem>

namespace tavo {

std::string defaultStatePath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return (std::filesystem::path("data") / "state.json").string();
  return (exe.parent_path() / "data" / "state.json").string();
}

}  // namespace tavo
