#pragma once

namespace tavo {

// The program entry: parses options and runs the service; returns the exit status.
int runMain(int argc, char** argv);

}  // namespace tavo
