/*
 * Builds the query for a store's POS devices and turns the answer into devices to probe.
 * catalogueQuery asks for the bound store's enabled POS records, decodeCatalogue reads JSON
 * records into plain structs, and catalogueDevices checks those against the binding again and
 * fills in a port. The functions share no state; the caller carries the records from one to the
 * next.
 */
#include "devices/catalogue.hpp"

#include <boost/json.hpp>

#include "core/json.hpp"
#include "devices/netaddr.hpp"
#include "peer/pos_client.hpp"

namespace tavo {

namespace bj = boost::json;

// Records are appended to out as they are read, so after a failure it still holds those before the
// bad one.
Result<void> decodeCatalogue(const bj::array& records, std::vector<CatalogueRecord>& out) {
  for (const auto& v : records) {
    CatalogueRecord rec;
    if (v.is_null()) {
      // A null record becomes an empty one, which catalogueDevices drops for its empty id.
      out.push_back(rec);
      continue;
    }
    if (!v.is_object()) return unexpectedPlain("device record: not a JSON object");
    const bj::object& o = v.get_object();
    for (auto r : {peer::readText(o, "id", rec.id), peer::readText(o, "tenant", rec.tenant),
                   peer::readText(o, "type", rec.type), peer::readText(o, "state", rec.state),
                   peer::readText(o, "clientIp", rec.clientIp), peer::readText(o, "displayCode", rec.displayCode)})
      if (!r) return r;
    if (const bj::value* store = json::findMember(o, "store"); store && !store->is_null()) {
      if (!store->is_object()) return unexpectedPlain("device record: store is not a JSON object");
      if (auto r = peer::readText(store->get_object(), "id", rec.storeId); !r) return r;
    }
    out.push_back(std::move(rec));
  }
  return {};
}

std::string catalogueQuery(const Binding& b) {
  bj::array filters;
  auto filter = [](const char* property, const std::string& value) {
    bj::object f;
    f["property"] = property;
    f["value"] = value;
    return f;
  };
  filters.emplace_back(filter("store.id:=", b.store.id));
  filters.emplace_back(filter("type:=", "pos"));
  filters.emplace_back(filter("state:=", "enabled"));
  // Boost.JSON objects keep insertion order, so the order of these assignments fixes the bytes
  // sent.
  bj::object q;
  q["filters"] = std::move(filters);
  q["page"] = 0;
  q["pageSize"] = 512;
  q["probePages"] = -1;
  return json::compact(q);
}

std::vector<Device> catalogueDevices(const std::vector<CatalogueRecord>& records, const Binding& binding,
                                     const std::vector<Device>& registered) {
  std::vector<Device> devices;
  for (const auto& rec : records) {
    // A record without a tenant passes and takes the binding's; one that names another tenant is
    // dropped.
    if (rec.id.empty() || (!rec.tenant.empty() && rec.tenant != binding.tenant) || rec.storeId != binding.store.id ||
        rec.type != "pos" || rec.state != "enabled" || !localIP(rec.clientIp))
      continue;
    Device d;
    d.id = rec.id;
    d.ip = rec.clientIp;
    d.code = rec.displayCode;
    d.tenant = binding.tenant;
    d.storeId = binding.store.id;
    d.port = 7506;
    for (const auto& known : registered) {
      // Id and address must both match: a known id at a new address goes back to port 7506.
      if (known.id == rec.id && known.ip == rec.clientIp) {
        d.port = known.port;
        break;
      }
    }
    devices.push_back(std::move(d));
  }
  return devices;
}

}  // namespace tavo
