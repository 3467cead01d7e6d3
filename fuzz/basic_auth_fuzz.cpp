// The Basic Authorization header and the Base64 decoder under it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "front/gates.hpp"

using namespace tavo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  http::Request r;
  r.headers.set("Authorization", text);
  if (auto c = front::basicCredentials(r)) {
    // What was read must be what a client would have sent.
    if (c->user.find(':') != std::string::npos) std::abort();
  }
  if (auto bytes = crypto::unbase64(text)) {
    if (crypto::base64(*bytes).size() != text.size()) std::abort();
  }
  (void)crypto::unbase64url(text);
  return 0;
}
