#pragma once
#include <string>

namespace tavo {

// The default state file: data/state.json in the running executable's folder (or the current
// folder when the executable's path cannot be found).
std::string defaultStatePath();

}  // namespace tavo
