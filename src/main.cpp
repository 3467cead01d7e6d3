#include "core/os_text.hpp"
#include "host/entry.hpp"

#if defined(_WIN32)
// A plain main would receive its arguments in the ANSI code page (built with -municode).
int wmain(int argc, wchar_t** argv) { return tavo::runMain(tavo::argumentsFromWide(argc, argv)); }
#else
int main(int argc, char** argv) { return tavo::runMain(std::vector<std::string>(argv, argv + argc)); }
#endif
