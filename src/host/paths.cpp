#include "host/paths.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#if defined(_WIN32)
#include <windows.h>
#else
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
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

std::string defaultStatePath() {
#if defined(TAVO_PACKAGED_STATE_DIR)
  // The installed package keeps its state where its unit does, whatever the program's folder.
  return pathText(std::filesystem::path(TAVO_PACKAGED_STATE_DIR) / "data" / "state.json");
#else
  return pathText(programFolder() / "data" / "state.json");
#endif
}

std::string besideProgram(const std::string& path) {
  if (path.empty()) return path;
  const std::filesystem::path p = pathFromUTF8(path);
  if (p.is_absolute()) return path;
  const std::filesystem::path folder = programFolder();
  return folder.empty() ? path : pathText(folder / p);
}

namespace {

#if !defined(_WIN32)
// A word as a POSIX shell reads it back: bare when it is plain, else in single quotes.
std::string shellWord(const std::string& w) {
  if (!w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./:=@,+%") ==
                        std::string::npos)
    return w;
  std::string out = "'";
  for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// This process's command line, as the kernel keeps it.
std::vector<std::string> ownCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> words;
  std::string text = ss.str(), word;
  for (char c : text) {
    if (c == '\0') {
      words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}
#endif

}  // namespace

std::string rootRunRefusal(const std::string& statePath, std::vector<std::string> command) {
#if defined(_WIN32)
  (void)statePath;
  (void)command;
  return {};
#else
  if (::geteuid() != 0) return {};
  std::error_code ec;
  auto dir = std::filesystem::absolute(statePath, ec).parent_path();
  // The nearest folder that exists is the one the run would create files in.
  while (!dir.empty() && !std::filesystem::exists(dir, ec) && dir != dir.root_path()) dir = dir.parent_path();
  struct stat st{};
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || st.st_uid == 0) return {};
  const passwd* pw = ::getpwuid(st.st_uid);
  if (!pw || !pw->pw_name) return {};
  if (command.empty()) command = ownCommandLine();
  std::string line = "runuser -u " + shellWord(pw->pw_name) + " --";
  for (std::size_t i = 0; i < command.size(); ++i)
    line += " " + shellWord(i == 0 ? std::filesystem::path(command[i]).filename().string() : command[i]);
  return dir.string() + " belongs to " + pw->pw_name +
         ": files that root makes there would be unreadable by the service running as that user. Run it as " +
         pw->pw_name + ":\n  " + line;
#endif
}

}  // namespace tavo
