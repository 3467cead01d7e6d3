#pragma once
#include <string>
#include <vector>

namespace tavo {

// The default state file: data/state.json in the running executable's folder (or the current
// folder when the executable's path cannot be found). UTF-8, as every path the service keeps.
std::string defaultStatePath();

// A relative path taken relative to the running executable's folder; empty and absolute paths
// stay as they are.
std::string besideProgram(const std::string& path);

// Empty, or why root must not run this program on statePath: its folder (or the nearest one that
// exists) belongs to another user, who would then find root's files there unreadable. The text
// ends with the runuser line that runs command (default: this process's own command line) as that
// user. Always empty on Windows and for other users than root.
std::string rootRunRefusal(const std::string& statePath, std::vector<std::string> command = {});

}  // namespace tavo
