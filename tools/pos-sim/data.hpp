#pragma once
// Deterministic sample data: the same scenario always gives the same records, so tests can name
// ids and expected values. Master data (companies, key accounts, customers, member links, invoice
// information) is the same on every device; orders, returns and transactions are each device's own.
#include <boost/json/object.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "possim/scenario.hpp"

namespace tavo::possim {

struct MasterData {
  std::vector<boost::json::object> companies;
  std::vector<boost::json::object> keyAccounts;
  std::vector<boost::json::object> customers;        // form MatCustomer
  std::vector<boost::json::object> customerMembers;  // form CustomerMember
  std::vector<boost::json::object> customerInfos;    // form CustomerInfo
};

struct DeviceData {
  std::vector<boost::json::object> orders;
  std::vector<boost::json::object> returns;
  std::vector<boost::json::object> transactions;
};

MasterData makeMasterData(const Scenario& scenario);
DeviceData makeDeviceData(const Scenario& scenario, std::size_t deviceIndex);

// Extension parts that are only attached when a query names them in `fetchParts`.
extern const std::vector<std::string> keyAccountParts;
extern const std::vector<std::string> retailOrderParts;
extern const std::vector<std::string> retailTransactionParts;

// Number of member scenarios; order n (1-based) of every device has member ((n-1) % 11), or no
// member when that is 10.
constexpr int memberScenarioCount = 10;

}  // namespace tavo::possim
