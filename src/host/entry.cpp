#include "host/entry.hpp"

namespace tavo {
int runMain(int, char**) { return 0; }
}  // namespace tavo
