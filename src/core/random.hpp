#pragma once
#include <cstddef>
#include <string>

namespace tavo {

// n bytes from the system's cryptographic random source; aborts the process if it fails.
std::string randomBytes(std::size_t n);
// 64 lower-case hexadecimal digits from 32 random bytes.
std::string randomID();
// 24 lower-case hexadecimal digits that no other call in this process returns: for telling log
// lines and answers apart, never for secrets. Each thread reads the system's random source once,
// for its seed, and counts from there.
std::string correlationID();

}  // namespace tavo
