// The strict request body decoder, into a record of every member type and into a raw object.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/decode.hpp"

using namespace tavo::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  std::string text, innerText;
  std::int64_t number = 0;
  bool flag = false;
  RawJSON raw;
  Record inner{{"id", &innerText}, {"n", &number}};
  Record record{{"username", &text}, {"count", &number}, {"flag", &flag}, {"extra", &raw}, {"inner", std::move(inner)}};
  (void)decodeBody(body, record);

  std::optional<RawObject> object;
  if (decodeBody(body, object) && object) {
    for (const auto& [name, value] : object->members) (void)object->find(name);
    object->set("page", "0");
  }
  return 0;
}
