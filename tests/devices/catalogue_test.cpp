/*
 * Checks both halves of the device lookup: the exact query sent for a bound store, and how the
 * records that come back turn into devices. decodeCatalogue first turns the JSON array into typed
 * records or refuses it as a whole. catalogueDevices then keeps the records that fit the binding
 * and takes the ports over from devices already known.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "devices/catalogue.hpp"

namespace tavo {
namespace {

Binding storeS1() { return Binding{"t1", Store{"s1", "S1", "Store"}, "", "r1"}; }

TEST(Catalogue, QueryBytes) {
  EXPECT_EQ(catalogueQuery(storeS1()),
            R"({"filters":[{"property":"store.id:=","value":"s1"},{"property":"type:=","value":"pos"},)"
            R"({"property":"state:=","value":"enabled"}],"page":0,"pageSize":512,"probePages":-1})");
}

TEST(Catalogue, RecordsFilteredAndPortsCarriedOver) {
  // Only a, b and c survive. The others differ in the case of type or state, have an empty id, a
  // link-local address, another tenant, another store or no store, or are null. A null entry is
  // skipped later and does not make decoding fail.
  auto records = boost::json::parse(R"([
    {"id":"a","tenant":"t1","type":"pos","state":"enabled","clientIp":"192.168.1.20","displayCode":"01","store":{"id":"s1"}},
    {"ID":"b","type":"pos","state":"enabled","clientIp":"192.168.1.21","displayCode":"02","store":{"id":"s1"},"x":1},
    {"id":"c","tenant":"t1","type":"pos","state":"enabled","clientIp":"192.168.1.30","displayCode":"03","store":{"id":"s1"}},
    {"id":"d","tenant":"t1","type":"POS","state":"enabled","clientIp":"192.168.1.22","store":{"id":"s1"}},
    {"id":"e","tenant":"t1","type":"pos","state":"Enabled","clientIp":"192.168.1.23","store":{"id":"s1"}},
    {"id":"","tenant":"t1","type":"pos","state":"enabled","clientIp":"192.168.1.24","store":{"id":"s1"}},
    {"id":"f","tenant":"t1","type":"pos","state":"enabled","clientIp":"169.254.3.4","store":{"id":"s1"}},
    {"id":"g","tenant":"t2","type":"pos","state":"enabled","clientIp":"192.168.1.25","store":{"id":"s1"}},
    {"id":"h","tenant":"t1","type":"pos","state":"enabled","clientIp":"192.168.1.26","store":{"id":"s2"}},
    {"id":"i","tenant":"t1","type":"pos","state":"enabled","clientIp":"192.168.1.27"},
    null
  ])")
                     .as_array();
  std::vector<CatalogueRecord> decoded;
  ASSERT_TRUE(decodeCatalogue(records, decoded));
  Device a, moved;
  a.id = "a";
  a.ip = "192.168.1.20";
  a.port = 8080;
  moved.id = "c";  // registered under another address
  moved.ip = "192.168.1.99";
  moved.port = 8081;
  // The known devices are given out of order, so they cannot be matched by position. Device a
  // agrees in id and address and keeps port 8080; c agrees in id only, so it gets the default 7506
  // and not 8081.
  auto devices = catalogueDevices(decoded, storeS1(), {moved, a});
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].key(), "192.168.1.20:8080");
  EXPECT_EQ(devices[0].code, "01");
  EXPECT_EQ(devices[0].tenant, "t1");
  EXPECT_EQ(devices[0].storeId, "s1");
  EXPECT_EQ(devices[1].key(), "192.168.1.21:7506") << "an empty tenant is accepted";
  EXPECT_EQ(devices[2].key(), "192.168.1.30:7506");
  EXPECT_FALSE(devices[2].online);

  std::vector<CatalogueRecord> out;
  // A member of the wrong type, or an element that is neither an object nor null, fails the whole
  // list.
  EXPECT_FALSE(decodeCatalogue(boost::json::parse(R"([{"id":5}])").as_array(), out));
  EXPECT_FALSE(decodeCatalogue(boost::json::parse(R"([{"store":"s1"}])").as_array(), out));
  EXPECT_FALSE(decodeCatalogue(boost::json::parse(R"([1])").as_array(), out));
}

}  // namespace
}  // namespace tavo
