// This process's resource use, for the process_* metrics: /proc on Linux, the process calls on
// Windows.
#include "core/metrics.hpp"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#endif

namespace tavo {

#ifdef _WIN32

namespace {
// FILETIME as seconds since 1601.
double fileTimeSeconds(const FILETIME& t) {
  // The value counts units of 100 ns, hence 1e7 to the second. Kernel and user times are durations
  // in the same unit, so they go through here too.
  ULARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = t.dwHighDateTime;
  return static_cast<double>(v.QuadPart) / 1e7;
}
}  // namespace

ProcessStats processStats() {
  ProcessStats s;
  HANDLE self = GetCurrentProcess();
  PROCESS_MEMORY_COUNTERS memory{};
  if (K32GetProcessMemoryInfo(self, &memory, sizeof memory))
    s.residentBytes = static_cast<double>(memory.WorkingSetSize);
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    s.cpuSeconds = fileTimeSeconds(kernel) + fileTimeSeconds(user);
    constexpr double kUnixEpochIn1601 = 11644473600.0;
    s.startTimeSeconds = fileTimeSeconds(created) - kUnixEpochIn1601;
  }
  DWORD handles = 0;
  // Windows counts handles of every kind here, not just files. If the call fails, openFDs stays
  // -1.
  if (GetProcessHandleCount(self, &handles)) s.openFDs = static_cast<double>(handles);
  return s;
}

#else

ProcessStats processStats() {
  ProcessStats s;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  {
    std::ifstream statm("/proc/self/statm");
    double size = 0, resident = 0;
    // statm counts in pages, with the resident size as its second number; a failed read leaves 0.
    if (statm >> size >> resident) s.residentBytes = resident * page;
  }
  double startTicks = 0;
  {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    // The command name (field 2) is in parentheses and may hold spaces: fields count from the last ')'.
    const auto close = line.rfind(')');
    if (close != std::string::npos) {
      // Skips the parenthesis and the space after it, so the first word read is field 3.
      std::istringstream rest(line.substr(close + 2));
      std::string field;
      // Fields 3.. : state is the first here; utime is field 14, stime 15, starttime 22.
      for (int i = 3; rest >> field; ++i) {
        if (i == 14 || i == 15) s.cpuSeconds += std::stod(field) / ticks;
        if (i == 22) {
          startTicks = std::stod(field);
          break;
        }
      }
    }
  }
  {
    std::ifstream stat("/proc/stat");
    std::string key;
    double bootTime = 0;
    while (stat >> key) {
      if (key == "btime") {
        stat >> bootTime;
        break;
      }
      // Drops the rest of the line, so the next key is again the first word of a line.
      stat.ignore(1 << 20, '\n');
    }
    // The start is given in ticks since boot: with a boot time of 1000 and 100 ticks per second,
    // 500 ticks give 1005.
    s.startTimeSeconds = bootTime + startTicks / ticks;
  }
  std::error_code ec;
  double fds = 0;
  // The error_code forms end the loop on failure instead of throwing, and openFDs then stays -1.
  // The count includes the descriptor opened for this walk.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++fds;
  if (!ec) s.openFDs = fds;
  return s;
}

#endif

}  // namespace tavo
