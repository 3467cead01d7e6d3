#include "core/random.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "core/crypto.hpp"

namespace tavo {

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("fatal: the system random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string randomID() { return crypto::hex(randomBytes(32)); }

}  // namespace tavo
