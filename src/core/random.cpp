#include "core/random.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/crypto.hpp"
#include "core/crypto_backend.hpp"

namespace tavo {

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (!crypto::backend::fillRandom(out.data(), n)) {
    std::fputs("fatal: the system random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string randomID() { return crypto::hex(randomBytes(32)); }

}  // namespace tavo
