// Cookie headers: each line of the input is one Cookie header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "front/sessions.hpp"

using namespace tavo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  http::Request r;
  while (!text.empty()) {
    // For "a=1\nb=2" this adds two headers; the last line has no newline and empties text, which
    // ends the loop.
    const auto nl = text.find('\n');
    r.headers.add("Cookie", text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  if (auto v = front::requestCookie(r, front::sessionCookieName)) {
    // A value handed out must hold no separator, quote or control character. The cast keeps bytes
    // from 0x80 up from comparing as negative.
    for (char ch : *v)
      if (ch == ';' || ch == '"' || static_cast<unsigned char>(ch) < 0x20) std::abort();
  }
  (void)front::requestCookie(r, "");
  return 0;
}
