#pragma once
#include <cstddef>
#include <string>

namespace tavo {

// n bytes from the system's cryptographic random source; aborts the process if it fails.
std::string randomBytes(std::size_t n);
// 64 lower-case hexadecimal digits from 32 random bytes.
std::string randomID();

}  // namespace tavo
