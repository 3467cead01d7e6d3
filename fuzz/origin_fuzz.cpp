// The Origin check of writes: the first line of the input is the Origin, the rest the Host.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "front/gates.hpp"

using namespace tavo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  http::Request r;
  r.method = "POST";
  r.headers.set("Origin", text.substr(0, nl));
  if (nl != std::string_view::npos) r.headers.set("Host", text.substr(nl + 1));
  (void)front::crossSiteWrite(r);
  return 0;
}
