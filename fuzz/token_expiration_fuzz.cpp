// When a device's bearer token stops being handed out: the answer's lifetime and the token's own
// middle piece. The first byte chooses the form of the token: odd, the rest after the lifetime is
// the middle piece's JSON, encoded here so that the fuzzer reaches the JSON reader; even, the rest
// is the token as a device sent it. Bytes 1 to 8 are the lifetime in seconds (any value).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "auth/tokens.hpp"
#include "core/crypto.hpp"

using namespace tavo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  EmployeeLoginResult result;
  std::memcpy(&result.expireInSeconds, data + 1, sizeof result.expireInSeconds);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 9, size - 9);
  if (data[0] & 1) {
    std::string middle = crypto::base64url(rest);
    while (!middle.empty() && middle.back() == '=') middle.pop_back();
    result.token = "Bearer h." + middle + ".s";
  } else {
    result.token = std::string(rest);
  }

  using namespace std::chrono;
  for (const TimePoint now : {TimePoint(duration_cast<Duration>(seconds(1'765'800'000))), TimePoint{}}) {
    const TimePoint at = tokenExpiration(result, now);
    // Never an instant before the epoch, and never later than a lifetime the device gave (one the
    // clock can hold: longer ones are cut to a century).
    const std::int64_t lifetime = result.expireInSeconds;
    const bool later =
        lifetime > 0 && lifetime < 3'000'000'000 && at > now + duration_cast<Duration>(seconds(lifetime));
    if (at < TimePoint{} || later) {
      std::fprintf(stderr, "token %s for %lld s lapses at %lld ns\n", result.token.c_str(),
                   static_cast<long long>(result.expireInSeconds),
                   static_cast<long long>(at.time_since_epoch().count()));
      std::abort();
    }
  }
  return 0;
}
