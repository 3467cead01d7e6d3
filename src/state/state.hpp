#pragma once
// The persisted state record: what the service remembers across restarts.
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace tavo {

class SecretProtector;

struct Store {
  std::string id;
  std::string code;
  std::string name;
};

struct Binding {
  std::string tenant;
  Store store;
  std::string deviceId;
  std::string remoteDeviceId;
};

struct EmployeeUser {
  std::string id;
  std::string code;
  std::string name;
  std::string tenant;
  std::string unionId;  // written only when not empty, as are zone and phone
  std::string zone;
  std::string phone;
};

struct EmployeeCredential {
  std::string loginId;
  std::string password;  // plain in memory; protected in the file
  std::string id;
  std::string code;
  std::string name;
  std::string zone;   // written only when not empty
  std::string phone;  // written only when not empty
  EmployeeUser user;
};

struct State {
  std::string deviceSN;
  std::optional<Binding> binding;
  std::string password;  // the OpenAPI Basic password; plain in memory, protected in the file
  std::int64_t credentialVersion = 0;
  std::string basicUsername;
  std::optional<EmployeeCredential> employee;
  std::int64_t employeeVersion = 0;
};

// The answer a request needing the store binding gets while there is none.
Error notBoundError();

// What changed under a request that worked for the signed-in employee.
enum class CredentialChange {
  employee,          // another employee signed in while a query ran: the query may be retried
  employeeSettings,  // another employee signed in while the console saved its settings
  binding,           // the store binding changed while an employee signed in
};
// 409 CREDENTIALS_CHANGED, with the message that tells the caller what to do.
Error credentialsChangedError(CredentialChange what);

// The signed-in employee as the console shows it.
boost::json::object employeeSummary(const EmployeeCredential& e);

boost::json::object toJSON(const Store& s);
boost::json::object toJSON(const Binding& b);
boost::json::object toJSON(const EmployeeUser& u);

// The file's text (members in declared order, two-space indent, no final line feed), with both
// passwords protected by the protector.
Result<std::string> encodeStateFile(const State& s, SecretProtector& protector);
// Reads the file's text: unknown members are ignored, missing ones stay empty, member names match
// without regard to case; protected passwords are unprotected, plain ones accepted as they are.
Result<State> decodeStateFile(std::string_view text, SecretProtector& protector);

}  // namespace tavo
