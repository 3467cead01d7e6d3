// The records answers of the devices: the members and records kept as the device's own text (the
// customer of a retail order detail) must be the ones the document reader picks, and the device
// catalogue read from the records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>

#include "core/json.hpp"
#include "devices/catalogue.hpp"
#include "peer/peer_raw.hpp"
#include "peer/pos_client.hpp"
#include "gateway/ticket_types.hpp"

using namespace tavo;
namespace bj = boost::json;

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// The text must read as the value the document holds. Compared as written out: this Boost.JSON
// reads 0e400 as NaN, which equals nothing, not even itself.
void same(std::string_view text, const bj::value& want, const char* what) {
  auto got = parsePeerJSON(text);
  if (!got || bj::serialize(*got) != bj::serialize(want)) fail(what, text);
}

// The member name of the document, and its text, agree.
const bj::value* member(std::string_view text, const bj::value& doc, std::string_view name) {
  const auto raw = peer::rawMember(text, name);
  const bj::value* v = doc.is_object() ? json::findMember(doc.get_object(), name) : nullptr;
  if (raw.has_value() != (v != nullptr)) fail("member found by one reader only", text);
  if (v) same(*raw, *v, "member text is not the member");
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto doc = parsePeerJSON(body);
  if (!doc) return 0;
  for (std::string_view name : {"success", "code", "id"}) (void)member(body, *doc, name);
  const bj::value* d = member(body, *doc, "data");
  if (!d) return 0;
  const std::string_view dataText = *peer::rawMember(body, "data");
  const bj::value* records = member(dataText, *d, "records");
  if (!records || !records->is_array()) return 0;
  const std::string_view recordsText = *peer::rawMember(dataText, "records");

  const auto elements = peer::rawElements(recordsText);
  const bj::array& a = records->get_array();
  if (!elements || elements->size() != a.size()) fail("records counted differently", recordsText);
  for (std::size_t i = 0; i < a.size(); ++i) same((*elements)[i], a[i], "record text is not the record");
  auto first = gateway::firstRecordText(recordsText);
  if (!first) fail("no first record", recordsText);
  same(*first, a.empty() ? bj::value() : a[0], "first record text is not the first record");

  std::vector<CatalogueRecord> catalogue;
  if (decodeCatalogue(a, catalogue)) {
    static const Binding binding{"t1", Store{"s1", "S1", "Store"}, "dev-1", "r1"};
    for (const auto& device : catalogueDevices(catalogue, binding, {}))
      if (device.port != 7506 || device.storeId != "s1") fail("catalogue device", recordsText);
  }
  return 0;
}
