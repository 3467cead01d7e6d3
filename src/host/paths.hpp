#pragma once
#include <string>

namespace tavo {

// The default state file: data/state.json in the running executable's folder (or the current
// folder when the executable's path cannot be found). UTF-8, as every path the service keeps.
std::string defaultStatePath();

// A relative path taken relative to the running executable's folder; empty and absolute paths
// stay as they are.
std::string besideProgram(const std::string& path);

}  // namespace tavo
