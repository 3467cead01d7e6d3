#pragma once
// The simulator's record of the employee that signInEmployee saves, so that the simulated POS
// devices accept that employee's account login.
#include "possim/scenario.hpp"

namespace tavo::testing {

inline possim::Employee signedInSimEmployee() {
  possim::Employee e;
  e.id = "e1";
  e.code = "E001";
  e.name = "Li Lei";
  e.zone = "+86";
  e.phone = "13800000000";
  e.loginId = "13800000000";
  e.password = "employee-secret";
  return e;
}

}  // namespace tavo::testing
