#pragma once
// What the simulator plays: one store of one tenant, its POS devices, the cloud gateway and the
// employees both of them know, plus the size of the generated sample data.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::possim {

// How a device tells a caller that its bearer token is refused.
enum class TokenRefusal {
  Http401,    // HTTP 401 with {"success":false,"code":40100,...}
  Code40002,  // HTTP 200 with {"success":false,"code":40002,...}
};

struct Employee {
  std::string id;  // user id, e.g. "emp-1001"
  std::string code;
  std::string name;
  std::string zone;      // calling code with "+", e.g. "+86"
  std::string phone;     // digits only
  std::string loginId;   // account login id at the POS; empty: zone + "-" + phone
  std::string password;  // plain; compared with the opened password envelope
  std::string unionId;   // empty: "union-" + id
  std::string storeId;   // empty: the scenario's store; another store makes the POS refuse the login
  bool enabled = true;   // false: the cloud answers enabled=false, the POS refuses the login
};

struct DeviceSpec {
  std::string address;        // IP literal to listen on, e.g. "127.0.0.2"
  std::uint16_t port = 7506;  // 0: a free port chosen by the system
  std::string deviceId;
  std::string deviceCode;         // display code
  std::string state = "enabled";  // reported by the status call and the device catalogue
  bool ready = true;              // echo answers "already=true" (else "already=false")
  std::string storeId;            // empty: the scenario's store; reported by the status call
  TokenRefusal tokenRefusal = TokenRefusal::Http401;
  // Interface (name or IPv4 address) on which the device answers multicast discovery queries.
  // Empty: no multicast. Only allowed when `address` is a private, non-loopback IPv4 address.
  std::string multicastInterface;
};

struct CloudSpec {
  bool enabled = true;
  std::string address = "127.0.0.1";
  std::uint16_t port = 7580;  // 0: a free port
};

struct DataSize {
  int companies = 6;
  int keyAccounts = 8;
  int customers = 10;  // at least 8 are always made (the member scenarios need them)
  int orders = 24;     // per device
  int returns = 6;     // per device
};

struct Scenario {
  std::string tenant;
  std::string storeId;
  std::string storeCode;
  std::string storeName;
  std::vector<DeviceSpec> devices;
  CloudSpec cloud;
  std::vector<Employee> employees;
  DataSize data;
  std::int64_t tokenLifetimeSeconds = 7200;        // `expireInSeconds` of issued tokens (and their expiry)
  bool jwtTokens = false;                          // tokens shaped header.payload.sig with an `exp` claim
  std::int64_t maxClockSkewSeconds = 300;          // Timestamp header window; 0: not checked
  std::vector<std::string> callingCodes;           // raw JSON values of `zone` in the calling-code list
  std::vector<std::string> extraCatalogueRecords;  // raw JSON objects appended to the device list
};

// The built-in scenario (see usageText() for its values).
Scenario defaultScenario();
// Reads a scenario file's JSON text; members that are absent keep the defaults.
std::expected<Scenario, std::string> parseScenario(std::string_view jsonText);
std::expected<Scenario, std::string> loadScenario(const std::string& path);
// The scenario as a JSON document in the file format (passwords included: it is a test fixture).
std::string scenarioJson(const Scenario& scenario);
// The text of `pos-sim -h`.
std::string usageText();

// Fills derived defaults (login ids, union ids, store ids) and checks the scenario.
std::expected<Scenario, std::string> normalizeScenario(Scenario scenario);

}  // namespace tavo::possim
