#pragma once
// Included before every test source of the Windows build (tests/CMakeLists.txt): the few POSIX
// calls the portable tests use, in their Windows form.
#if defined(_WIN32)
#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name)) return 0;
  return _putenv_s(name, value);
}
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif
