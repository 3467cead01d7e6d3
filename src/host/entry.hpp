#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavo {

// The -workers value: empty gives 0 (the server's default), otherwise a whole number from 1 to 64.
Result<unsigned> parseWorkers(std::string_view text);

// The -allow-host value: host names (or IP addresses) separated by commas, without ports, in lower
// case and without a final dot; empty items are skipped.
Result<std::vector<std::string>> parseAllowHosts(std::string_view text);

// The program entry: parses the arguments (UTF-8, program name first) and runs the service;
// returns the exit status.
int runMain(const std::vector<std::string>& arguments);

}  // namespace tavo
