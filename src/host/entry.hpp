#pragma once
#include <string_view>

#include "core/error.hpp"

namespace tavo {

// The -workers value: empty gives 0 (the server's default), otherwise a whole number from 1 to 64.
Result<unsigned> parseWorkers(std::string_view text);

// The program entry: parses options and runs the service; returns the exit status.
int runMain(int argc, char** argv);

}  // namespace tavo
