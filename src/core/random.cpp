#include "core/random.hpp"

#ifdef __linux__
#include <sys/random.h>

#include <cerrno>
#endif

#include <cstdio>
#include <cstdlib>

#include "core/crypto.hpp"
#include "core/crypto_backend.hpp"

namespace tavo {

namespace {

[[noreturn]] void randomFailed() {
  std::fputs("fatal: the system random source failed\n", stderr);
  std::abort();
}

}  // namespace

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
#ifdef __linux__
  // The kernel's generator, which also seeds OpenSSL's: setting up OpenSSL's own generator would
  // keep a few hundred kilobytes of the library resident for nothing.
  for (std::size_t done = 0; done < n;) {
    const ssize_t got = getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      randomFailed();
    }
    done += static_cast<std::size_t>(got);
  }
#else
  if (!crypto::backend::fillRandom(out.data(), n)) randomFailed();
#endif
  return out;
}

std::string randomID() { return crypto::hex(randomBytes(32)); }

}  // namespace tavo
