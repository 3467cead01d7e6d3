#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavo {

// The -workers value: empty gives 0 (the server's default), otherwise a whole number from 1 to 64.
Result<unsigned> parseWorkers(std::string_view text);

// The program entry: parses the arguments (UTF-8, program name first) and runs the service;
// returns the exit status.
int runMain(const std::vector<std::string>& arguments);

}  // namespace tavo
