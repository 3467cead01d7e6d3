// The `data` of the cloud's and the devices' sign-in answers: the employee's login result (with
// the context check and the token's lapse) and the list of calling codes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "auth/login.hpp"
#include "auth/tokens.hpp"
#include "peer/pos_client.hpp"

using namespace tavo;

namespace {

void checkCallingCodes(const std::vector<std::string>& codes) {
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::string& c = codes[i];
    const bool digits = c.size() >= 2 && c.size() <= 6 && c[0] == '+' && c[1] != '0' &&
                        std::all_of(c.begin() + 1, c.end(), [](char d) { return d >= '0' && d <= '9'; });
    const bool ascending = i == 0 || std::stol(codes[i - 1].substr(1)) < std::stol(c.substr(1));
    if (!digits || !ascending) {
      std::fprintf(stderr, "calling code %s (at %zu) is not a kept code in order\n", c.c_str(), i);
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto envelope = readEnvelope(body);
  if (!envelope || !envelope->data) return 0;
  const boost::json::value& d = *envelope->data;

  if (auto result = readEmployeeLoginResult(d)) {
    static const Binding binding{"t1", Store{"s1", "S1", "Store"}, "dev-1", "r1"};
    (void)validateEmployeeResult(binding, *result);
    (void)validBearer(result->token);
    (void)tokenExpiration(*result, TimePoint{});
  }

  // The countries list: every element's zone, as the sign-in reads it.
  if (d.is_array()) {
    std::vector<boost::json::value> zones;
    for (const auto& e : d.get_array())
      if (e.is_object())
        if (const auto* z = e.get_object().if_contains("zone")) zones.push_back(*z);
    checkCallingCodes(callingCodesOf(zones));
  }
  return 0;
}
