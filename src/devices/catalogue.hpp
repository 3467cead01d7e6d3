#pragma once
// The store's device catalogue as a POS serves it: the query, its records, and the devices to
// probe that it gives.
#include <boost/json/array.hpp>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "devices/device.hpp"
#include "state/state.hpp"

namespace tavo {

// One record of the catalogue.
struct CatalogueRecord {
  std::string id, tenant, type, state, clientIp, displayCode, storeId;
};

// The body of the catalogue call, byte for byte what the POS devices expect.
std::string catalogueQuery(const Binding& b);
// Reads the records leniently (names without regard to case, unknown members ignored); a member
// of the wrong type fails.
Result<void> decodeCatalogue(const boost::json::array& records, std::vector<CatalogueRecord>& out);
// The enabled POS devices of the bound store with a LAN address, in record order. A device
// registered at the same id and address keeps its port; others get 7506.
std::vector<Device> catalogueDevices(const std::vector<CatalogueRecord>& records, const Binding& binding,
                                     const std::vector<Device>& registered);

}  // namespace tavo
