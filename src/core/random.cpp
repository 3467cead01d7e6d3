#include "core/random.hpp"

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

namespace {

// SplitMix64's finaliser: a bijection on 64 bits, so distinct inputs give distinct outputs.
std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

struct IdSequence {
  std::uint64_t prefix = 0;  // random per thread
  std::uint64_t next = 0;    // random start, then counted
  IdSequence() {
    const std::string seed = randomBytes(16);
    std::memcpy(&prefix, seed.data(), 8);
    std::memcpy(&next, seed.data() + 8, 8);
  }
};

}  // namespace

std::string correlationID() {
  thread_local IdSequence seq;
  // 32 bits of the thread's prefix and 64 bits of a bijection of its counter: ids of one thread
  // never repeat, and two threads collide only if their random prefixes and counters both meet.
  const std::uint64_t high = seq.prefix, low = mix(seq.next++);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(24, '0');
  for (int i = 0; i < 8; ++i) out[i] = kDigits[(high >> (28 - 4 * i)) & 0xF];
  for (int i = 0; i < 16; ++i) out[8 + i] = kDigits[(low >> (60 - 4 * i)) & 0xF];
  return out;
}

}  // namespace tavo
